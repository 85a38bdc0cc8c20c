// Our Kermit sender against our Kermit receiver: two controls on two threads
// over a virtual null-modem cable, real clock, real ptys; clean and noisy.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/null_modem.h"
#include "tests/fakes/loopback.h"
#include "tests/fakes/temp_dir.h"
#include "tests/fakes/transfer_run.h"
#include "tests/kermit/kermit_files.h"

namespace talvex::testing {
namespace {

using std::chrono::seconds;

struct LoopbackCase {
  const char* name;
  uint32_t noise_per_million;
  uint32_t seed;
  int16_t window = 1;  // offered by both ends
  uint32_t drops_per_million = 0;
};

void PrintTo(const LoopbackCase& c, std::ostream* out) { *out << c.name; }

class KermitLoopback : public ::testing::TestWithParam<LoopbackCase> {};

TEST_P(KermitLoopback, BatchArrivesIdentical) {
  const LoopbackCase& param = GetParam();
  platform::NullModemCable cable;
  cable.SetNoise(param.seed, param.noise_per_million);
  cable.SetDrops(param.seed, param.drops_per_million);
  TempDir from, to;
  ControlJob sender{cable.EndA(), Kermit, FileUpload, from.path(), {}, "", 115200};
  ControlJob receiver{cable.EndB(), Kermit, FileDownload, to.path(), {}, "", 115200};
  const std::vector<KermitFile> files = KermitBatch();
  for (const auto& f : files) {
    from.Write(f.name, f.content);
    sender.files.push_back(f.name);
  }
  const auto window = [&param](TalvexCtrl& ctrl) { ctrl.put_XferKermitWindow(param.window); };
  TransferOptions options;
  options.limit = seconds(240);
  const TransferResult t = RunTransfer(TransferEnd::Ours(sender, window), TransferEnd::Ours(receiver, window), options);
  const LoopbackResult r{t.sender.control, t.receiver.control};
  ASSERT_TRUE(r.sender.Finished()) << "sender:\n" << r.sender.Events() << "receiver:\n" << r.receiver.Events();
  ASSERT_TRUE(r.receiver.Finished()) << "receiver:\n" << r.receiver.Events();
  for (const auto& f : files) {
    EXPECT_EQ(FirstDifference(f.content, to.Read(f.name)), "identical") << f.name;
  }
  // Each side reports every file once in order, with data packets between.
  std::vector<std::string> expected;
  for (const auto& f : files) {
    expected.push_back("StartFile:" + f.name);
    expected.push_back("FinishFile:" + f.name);
  }
  std::vector<std::string> got;
  for (const auto& e : r.receiver.log.WithoutBlocks()) {
    if (e.rfind("StartFile:", 0) == 0 || e.rfind("FinishFile:", 0) == 0) got.push_back(e);
  }
  EXPECT_EQ(got, expected);
  // On a clean line nothing is damaged. (The receiver starts once the
  // sender waits, so the first Send-Init may be lost to a closed port.)
  if (param.noise_per_million == 0) {
    EXPECT_EQ(r.sender.log.Count("HasError:Data error, try again..."), 0) << r.sender.Events();
    EXPECT_EQ(r.receiver.log.Count("HasError:Data error, try again..."), 0) << r.receiver.Events();
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, KermitLoopback,
                         ::testing::Values(LoopbackCase{"Clean", 0, 1}, LoopbackCase{"Noise1e4Seed3", 100, 3},
                                           LoopbackCase{"Noise1e3Seed5", 1000, 5},
                                           LoopbackCase{"Window30Clean", 0, 1, 30},
                                           LoopbackCase{"Window30Noise1e3Drops1e4Seed5", 1000, 5, 30, 100},
                                           LoopbackCase{"Window8Noise1e3Drops1e4Seed7", 1000, 7, 8, 100}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace talvex::testing
