#pragma once
// The transfer's choices where the command's users expect otherwise than the
// library's start values: event-driven pacing, 1K YModem blocks, no request
// to escape every control character, ZModem subpackets that grow to 8K, a
// Kermit window of 30, and a Kermit sender that prefixes only the control
// characters a path acts on. They are not among the saved settings.
#include <cstdint>

#include "control/talvex_ctrl.h"

namespace talvex::cli {

struct TransferChoices {
  PacingType pacing = PacingType::kEventDriven;
  int16_t block_size = 1024;        // YModem and YModem-G uploads
  bool escape_controls = false;     // ZModem downloads
  int32_t zmodem_buffer = 8192;     // ZModem downloads: the receive buffer announced (0: a stream)
  int16_t zmodem_subpacket = 8192;  // ZModem uploads to a streaming receiver
  int16_t kermit_window = 30;       // Kermit sliding window offered, in packets (1: none)
  bool prefix_all = false;          // Kermit uploads
};

inline void ApplyTransferChoices(TalvexCtrl& ctrl, const TransferChoices& choices) {
  ctrl.put_XferPacing(choices.pacing);
  ctrl.put_XferBlockLength(choices.block_size);
  ctrl.put_XferEscapeControls(choices.escape_controls ? kTrue : kFalse);
  ctrl.put_XferZModemReceiveBuffer(choices.zmodem_buffer);
  ctrl.put_XferZModemSubpacket(choices.zmodem_subpacket);
  ctrl.put_XferKermitWindow(choices.kermit_window);
  ctrl.put_XferKermitPrefixing(choices.prefix_all ? KermitPrefixing::kAll : KermitPrefixing::kCautious);
}

}  // namespace talvex::cli
