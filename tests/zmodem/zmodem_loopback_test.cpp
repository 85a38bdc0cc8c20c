// Our ZModem sender against our receiver: two controls on two threads over a
// virtual null-modem cable, real clock, real ptys. ZModem announces every
// file's size and carries every byte, so each copy must be byte-identical,
// on a clean line and on a noisy one.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "platform/null_modem.h"
#include "tests/fakes/loopback.h"
#include "tests/fakes/temp_dir.h"

namespace talvex::testing {
namespace {

using std::chrono::seconds;

struct File {
  std::string name;
  std::vector<uint8_t> content;
};

class ZModemLoopback : public ::testing::Test {
 protected:
  LoopbackResult Run(const std::vector<File>& files, seconds limit = seconds(60)) {
    ControlJob sender{cable_.EndA(), ZModem, FileUpload, from_.path(), {}, "", 115200};
    ControlJob receiver{cable_.EndB(), ZModem, FileDownload, to_.path(), {}, "", 115200};
    for (const auto& f : files) {
      from_.Write(f.name, f.content);
      sender.files.push_back(f.name);
    }
    return RunLoopback(sender, receiver, limit);
  }

  void ExpectCopies(const std::vector<File>& files, const LoopbackResult& r) {
    EXPECT_TRUE(r.sender.Finished()) << "sender:\n" << r.sender.Events();
    EXPECT_TRUE(r.receiver.Finished()) << "receiver:\n" << r.receiver.Events();
    for (const auto& f : files) EXPECT_EQ(FirstDifference(f.content, to_.Read(f.name)), "identical") << f.name;
  }

  platform::NullModemCable cable_;
  TempDir from_;
  TempDir to_;
};

class ZModemLoopbackSize : public ZModemLoopback, public ::testing::WithParamInterface<size_t> {};

// Sizes around the 1024-byte subpacket and the receiver's 8192-byte window.
TEST_P(ZModemLoopbackSize, CopyIsIdenticalAndEveryBlockIsCounted) {
  const size_t size = GetParam();
  const std::vector<File> files = {{"data.bin", RandomBytes(size, uint32_t(size))}};
  const LoopbackResult r = Run(files);
  ExpectCopies(files, r);
  const int blocks = int((size + 1023) / 1024);
  EXPECT_EQ(r.sender.log.Count("OneBlockDone"), blocks) << r.sender.Events();
  EXPECT_EQ(r.receiver.log.Count("OneBlockDone"), blocks) << r.receiver.Events();
  EXPECT_EQ(r.receiver.log.WithoutBlocks(),
            (std::vector<std::string>{"DoInit", "StartFile:data.bin", "FinishFile:data.bin", "FinishTransfer"}));
}

INSTANTIATE_TEST_SUITE_P(Sizes, ZModemLoopbackSize,
                         ::testing::Values(1, 1023, 1024, 1025, 3000, 5000, 8192, 9217, 300 * 1024));

TEST_F(ZModemLoopback, BatchArrivesInOrder) {
  const std::vector<File> files = {
      {"one.bin", RandomBytes(2500, 1)}, {"two.txt", RandomBytes(1, 2)}, {"three.bin", RandomBytes(20000, 3)}};
  const LoopbackResult r = Run(files);
  ExpectCopies(files, r);
  EXPECT_EQ(r.receiver.log.WithoutBlocks(),
            (std::vector<std::string>{"DoInit", "StartFile:one.bin", "FinishFile:one.bin", "StartFile:two.txt",
                                      "FinishFile:two.txt", "StartFile:three.bin", "FinishFile:three.bin",
                                      "FinishTransfer"}));
}

// Seeded noise on both directions: every damaged header or subpacket is
// asked for again, and the copy is still identical. At one byte in a
// thousand most 1024-byte subpackets are hit.
struct NoiseCase {
  uint32_t seed;
  uint32_t per_million;
};

void PrintTo(const NoiseCase& c, std::ostream* out) { *out << "seed " << c.seed << ", " << c.per_million << " ppm"; }

class ZModemNoisyLoopback : public ZModemLoopback, public ::testing::WithParamInterface<NoiseCase> {};

TEST_P(ZModemNoisyLoopback, DamageIsRepairedNeverStored) {
  cable_.SetNoise(GetParam().seed, GetParam().per_million);
  const std::vector<File> files = {{"a.bin", RandomBytes(40000, GetParam().seed)}, {"b.bin", RandomBytes(3000, 7)}};
  const LoopbackResult r = Run(files, seconds(120));
  ExpectCopies(files, r);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ZModemNoisyLoopback,
                         ::testing::Values(NoiseCase{1, 100}, NoiseCase{2, 300}, NoiseCase{3, 300}, NoiseCase{4, 1000},
                                           NoiseCase{5, 1000}));

// Resume between two of ours: the receiver keeps the start of the file under
// one name or another; our sender answers its ZCRC, so a start that is the
// sender's is kept and one that is not is noticed and replaced.
struct ResumeCase {
  const char* name;
  const char* kept_as;  // the kept start in the receiver's directory
  bool same;            // those bytes are the start of the file sent
  size_t most_sent;     // the line carries at most this from the sender
};

void PrintTo(const ResumeCase& c, std::ostream* out) { *out << c.name; }

class ZModemLoopbackResume : public ZModemLoopback, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(ZModemLoopbackResume, KeptStartIsCheckedBeforeItIsTrusted) {
  const ResumeCase& c = GetParam();
  const std::vector<uint8_t> content = RandomBytes(20000, 7);
  std::vector<uint8_t> kept(content.begin(), content.begin() + 12000);
  if (!c.same) kept[5] ^= 1;
  from_.Write("data.bin", content);
  to_.Write(c.kept_as, kept);
  ControlThread receiver({cable_.EndB(), ZModem, FileDownload, to_.path(), {}, "", 115200});
  receiver.Setup([](TalvexCtrl& ctrl) { ctrl.put_XferResume(kTrue); });
  ControlThread sender({cable_.EndA(), ZModem, FileUpload, from_.path(), {"data.bin"}, "", 115200});
  sender.Start();
  ASSERT_TRUE(sender.WaitForDoInit(seconds(10)));
  receiver.Start();
  const ControlResult& s = sender.Join(seconds(60));
  const ControlResult& r = receiver.Join(seconds(60));
  EXPECT_TRUE(s.Finished() && r.Finished()) << "sender:\n" << s.Events() << "receiver:\n" << r.Events();
  EXPECT_EQ(FirstDifference(content, to_.Read("data.bin")), "identical");
  // A part that was not the file's start is left as it was found.
  if (c.same) {
    EXPECT_FALSE(std::filesystem::exists(to_ / "data.bin.part"));
  }
  const bool noticed = r.Events().find("are not the start of the file sent") != std::string::npos;
  EXPECT_EQ(noticed, !c.same) << r.Events();
  EXPECT_LE(cable_.BytesCarried(true), c.most_sent);
}

// 8000 bytes left cost at most 12000 on the line with every control
// character escaped; 20000 sent whole cost at least that.
INSTANTIATE_TEST_SUITE_P(Kept, ZModemLoopbackResume,
                         ::testing::Values(ResumeCase{"PartOfTheSameFile", "data.bin.part", true, 12000},
                                           ResumeCase{"ShorterFileOfTheName", "data.bin", true, 12000},
                                           ResumeCase{"PartOfAnotherFile", "data.bin.part", false, 40000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace talvex::testing
