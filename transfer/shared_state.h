#pragma once
// The state every part of a transfer shares: the port handle, the raw I/O
// arrays, the three buffers, the file list and the transfer's progress. Each
// control owns one, so two controls in a process never disturb each other.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/file.h"
#include "platform/message_loop.h"
#include "platform/serial_device.h"
#include "transfer/transfer_buffer.h"

namespace talvex::transfer {

constexpr int16_t kTrue = -1;
constexpr int16_t kFalse = 0;
constexpr int kFileListSize = 1001;

struct SharedState {
  explicit SharedState(platform::Environment environment) : env(std::move(environment)) {}

  /// Yields to the message loop of the calling thread once.
  void Yield() {
    env.clock->OnYield();
    platform::MessageLoop::Current().DoEvents();
  }
  void Sleep(uint32_t ms) { env.clock->Sleep(ms); }

  platform::Environment env;

  // Serial port and raw I/O.
  std::unique_ptr<platform::SerialDevice> PortHandle;
  std::vector<uint8_t> InputArray;
  std::vector<int32_t> OutputArray;  // elements as handed over; each must fit a byte when sent

  // Transfer buffers.
  TransferBuffer RxBuffer;
  TransferBuffer TxBuffer;
  TransferBuffer DataBuffer;

  // Transfer state.
  int16_t StopFlag = kFalse;
  std::vector<std::string> FileList = std::vector<std::string>(kFileListSize);
  int16_t FileCount = 0;
  int16_t FileIndex = 0;
  std::string TransferFileName;
  std::string CurrFileName;
  int32_t CurrFileSize = 0;
  int32_t CurrBytes = 0;
  int32_t InfoFileSize = 0;
  int32_t PaddingTrimmed = 0;  // trailing 0x1A bytes the XModem receiver removed from the last file as padding
  int16_t BlockSize = 128;
  int16_t TimeoutCount = 0;
  int16_t ErrorCount = 0;
  std::string WorkDir;
  std::unique_ptr<platform::File> FileHandle;
  bool EngineRunning = false;  // an engine runs and has not returned yet
  // Each file's modification time and mode travel with it: a sender
  // announces its own, a receiver gives them to the file it stores.
  bool FileStamps = false;
  platform::FileStamp ReceivedStamp;  // what the sender announced for the file being received
  // A download goes on from what an earlier one kept of a file instead of
  // receiving it again from its start.
  bool Resume = false;
  // Kermit sends its files as text: CR LF line ends on the line, and a
  // type attribute that tells the receiver so.
  bool TextFiles = false;

  // Shared by the ZModem and Kermit layers.
  int16_t TxDataLen = 0;
  int16_t RxDataLen = 0;
  std::string WorkFileName;

  // Block check results.
  int32_t CrcValue = 0;
  uint8_t CrcHigh = 0;
  uint8_t CrcLow = 0;
  std::array<int32_t, 256> Crc32Table{};
};

}  // namespace talvex::transfer
