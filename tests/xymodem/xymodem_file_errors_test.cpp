// A receiver whose disk refuses the data must end the transfer loudly, never
// report a file with a hole in it as received.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

#include "control/talvex_ctrl.h"
#include "tests/fakes/file_size_limit.h"
#include "tests/fakes/event_log.h"
#include "tests/fakes/scripted_port.h"
#include "tests/fakes/temp_dir.h"
#include "tests/fakes/virtual_clock.h"
#include "tests/fakes/xy_frames.h"

namespace talvex {
namespace {

std::vector<uint8_t> CrcBlock(uint8_t number, uint8_t fill) {
  return testing::XYFrame(1, number, std::vector<uint8_t>(128, fill));
}

TEST(XYModemFileErrorsTest, AFullDiskEndsAnXModemDownloadWithItsCause) {
  testing::VirtualClock clock;
  testing::ScriptedLine line{&clock};
  testing::EventLog log;
  testing::TempDir dir;
  // A download goes to a temporary file beside its name, so a full disk is
  // modelled by a file-size limit that refuses the first block's write.
  const testing::FileSizeLimit full_disk(64);

  // A sender of two blocks: the first is written when the second arrives.
  int acks = 0;
  line.peer = [&](testing::ScriptedLine& l, const std::vector<uint8_t>& written) {
    if (written == std::vector<uint8_t>{'C'} && acks == 0) l.Queue(CrcBlock(1, 0x11));
    if (written == std::vector<uint8_t>{6}) {
      ++acks;
      l.Queue(acks == 1 ? CrcBlock(2, 0x22) : std::vector<uint8_t>{4});
    }
  };
  TalvexCtrl ctrl{platform::Environment{&clock, line.Opener()}};
  ctrl.Advise(&log);
  ctrl.put_Port("/dev/scripted");
  ctrl.put_PortOpen(kTrue);
  ctrl.put_XferWorkDir(dir.path());
  ctrl.put_XferMode(FileDownload);
  ctrl.put_XferProtocol(XModemCRC);
  ctrl.XferSetDstFile("image.bin");
  ctrl.put_XferStart(kTrue);

  EXPECT_EQ(log.Count("HasError:Can not write file image.bin."), 1);
  EXPECT_EQ(log.Count("AbortTransfer"), 1);
  EXPECT_EQ(log.Count("FinishTransfer"), 0);
  EXPECT_EQ(log.Count("FinishFile:image.bin"), 0);
  EXPECT_EQ(ctrl.get_Transferring(), kFalse);
  const auto sent = line.Sent();
  const std::vector<uint8_t> abort = {24, 24, 24, 24, 24, 24, 24, 24, 8, 8, 8, 8, 8, 8, 8, 8};
  EXPECT_NE(std::search(sent.begin(), sent.end(), abort.begin(), abort.end()), sent.end())
      << "the sender is told to stop";
  EXPECT_FALSE(std::filesystem::exists(dir / "image.bin")) << "nothing is left under the name";
  ctrl.put_PortOpen(kFalse);
  ctrl.Advise(nullptr);
}

}  // namespace
}  // namespace talvex
