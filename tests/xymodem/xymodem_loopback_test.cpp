// Our XModem/YModem sender against our receiver: two controls on two threads
// over a virtual null-modem cable, real clock, real ptys.
//
// What each variant can promise decides what the copy must be:
// - XModem carries no file size. The sender pads the last block with SUB and
//   the receiver trims trailing SUB from the last block it writes, so a file
//   whose own last bytes are SUB comes back without them (but never loses
//   bytes of an earlier block).
// - YModem announces the size in its header block, so its copies must be
//   byte-identical even when the file ends in SUB.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "platform/null_modem.h"
#include "tests/fakes/loopback.h"
#include "tests/fakes/temp_dir.h"

namespace talvex::testing {
namespace {

using std::chrono::seconds;

constexpr uint8_t kSUB = 26;

struct VariantInfo {
  ProtocolType protocol;
  const char* name;
  size_t block;  // data bytes of a full block as our sender sends them
  bool ymodem;
};

constexpr VariantInfo kVariants[] = {
    {XModemChecksum, "XModemChecksum", 128, false},
    {XModemCRC, "XModemCRC", 128, false},
    {XModem1K, "XModem1K", 1024, false},
    // Our YModem sender sends 128-byte blocks.
    {YModem, "YModem", 128, true},
    {YModemG, "YModemG", 128, true},
};

const VariantInfo& Info(ProtocolType protocol) {
  for (const auto& v : kVariants) {
    if (v.protocol == protocol) return v;
  }
  throw std::logic_error("unknown variant");
}

/// Random bytes whose last `sub_tail` bytes are SUB.
std::vector<uint8_t> Content(size_t size, uint32_t seed, size_t sub_tail) {
  std::vector<uint8_t> bytes = RandomBytes(size, seed);
  // Random content must not end in SUB by chance where the case says it does not.
  if (sub_tail == 0 && !bytes.empty() && bytes.back() == kSUB) bytes.back() = 'x';
  for (size_t i = size - std::min(size, sub_tail); i < size; ++i) bytes[i] = kSUB;
  return bytes;
}

/// Data blocks our sender sends for a file of `size` bytes. XModem 1K sends
/// a last block of 128 bytes or less as a 128-byte block, still one block.
size_t BlocksFor(const VariantInfo& v, size_t size) { return (size + v.block - 1) / v.block; }

/// What an XModem receiver can give back: the file without the trailing SUB
/// bytes of its last block.
std::vector<uint8_t> XModemCopyOf(const std::vector<uint8_t>& content, size_t block) {
  if (content.empty()) return content;
  const size_t last_block_start = (content.size() - 1) / block * block;
  size_t end = content.size();
  while (end > last_block_start && content[end - 1] == kSUB) --end;
  return std::vector<uint8_t>(content.begin(), content.begin() + std::ptrdiff_t(end));
}

struct FileCase {
  std::string name;
  std::vector<uint8_t> content;
};

/// The events one side raises for a clean run over `files` (names as that
/// side reports them, block counts as the sender sends them).
std::vector<std::string> CleanEvents(const std::vector<std::pair<std::string, size_t>>& files) {
  std::vector<std::string> events = {"DoInit"};
  for (const auto& [name, blocks] : files) {
    events.push_back("StartFile:" + name);
    events.insert(events.end(), blocks, "OneBlockDone");
    events.push_back("FinishFile:" + name);
  }
  events.push_back("FinishTransfer");
  return events;
}

std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

class XYModemLoopback : public ::testing::Test {
 protected:
  /// Sends `files` with `protocol` from one control to the other and checks
  /// both sides' events, the copies and that the receiver made no other file.
  void Transfer(ProtocolType protocol, const std::vector<FileCase>& files, seconds limit = seconds(60)) {
    const VariantInfo& v = Info(protocol);
    ASSERT_TRUE(v.ymodem || files.size() == 1) << "XModem sends one file";
    platform::NullModemCable cable;
    TempDir send_dir;
    TempDir receive_dir;
    ControlJob sender{cable.EndA(), protocol, FileUpload, send_dir.path(), {}, "", 115200};
    ControlJob receiver{cable.EndB(), protocol, FileDownload, receive_dir.path(), {}, "", 115200};
    std::vector<std::pair<std::string, size_t>> sent_events;
    std::vector<std::pair<std::string, size_t>> received_events;
    for (const auto& f : files) {
      send_dir.Write(f.name, f.content);
      sender.files.push_back(f.name);
      sent_events.emplace_back(f.name, BlocksFor(v, f.content.size()));
    }
    // An XModem receiver is told where to store the file; a YModem one
    // learns the names from the header blocks.
    const std::string xmodem_copy = "copy-of-" + files[0].name;
    if (!v.ymodem) receiver.dst_file = xmodem_copy;
    for (const auto& f : files) {
      received_events.emplace_back(v.ymodem ? f.name : xmodem_copy, BlocksFor(v, f.content.size()));
    }

    LoopbackResult r = RunLoopback(sender, receiver, limit);

    ASSERT_TRUE(r.sender.connected && r.receiver.connected) << "cannot open the cable's ends";
    EXPECT_TRUE(r.sender.Finished()) << "sender events:\n" << r.sender.Events();
    EXPECT_TRUE(r.receiver.Finished()) << "receiver events:\n" << r.receiver.Events();
    EXPECT_EQ(r.sender.log.events, CleanEvents(sent_events)) << "sender events:\n" << r.sender.Events();
    EXPECT_EQ(r.receiver.log.events, CleanEvents(received_events)) << "receiver events:\n" << r.receiver.Events();
    EXPECT_EQ(r.sender.transferring_after, kFalse);
    EXPECT_EQ(r.receiver.transferring_after, kFalse);
    EXPECT_EQ(r.sender.protocol_after, protocol) << "a clean line never changes the variant";

    std::set<std::string> expected_names;
    for (const auto& f : files) {
      const std::string stored = v.ymodem ? f.name : xmodem_copy;
      expected_names.insert(stored);
      const std::vector<uint8_t> expected = v.ymodem ? f.content : XModemCopyOf(f.content, v.block);
      const std::vector<uint8_t> got = receive_dir.Read(stored);
      EXPECT_TRUE(got == expected) << v.name << " " << f.name << " (" << f.content.size()
                                   << " bytes): " << FirstDifference(expected, got);
    }
    EXPECT_EQ(Listing(receive_dir.path()), expected_names);
  }
};

struct SizeCase {
  ProtocolType protocol;
  size_t size;
  size_t sub_tail;  // the file's own last bytes that are SUB
};

void PrintTo(const SizeCase& c, std::ostream* out) {
  *out << Info(c.protocol).name << ", " << c.size << " bytes, " << c.sub_tail << " of them SUB at the end";
}

std::string CaseName(const ::testing::TestParamInfo<SizeCase>& info) {
  std::string name = std::string(Info(info.param.protocol).name) + "_" + std::to_string(info.param.size);
  if (info.param.sub_tail > 0) name += "_Sub" + std::to_string(info.param.sub_tail);
  return name;
}

std::vector<SizeCase> SizeCases() {
  std::vector<SizeCase> cases;
  for (const auto& v : kVariants) {
    // Around the 128- and 1024-byte block edges.
    for (size_t size : {1, 127, 128, 129, 1023, 1024, 1025}) cases.push_back({v.protocol, size, 0});
    // Files that end in SUB: within the last block; a last block made of one
    // SUB byte (the block before ends in SUB too); a file of SUB only.
    cases.push_back({v.protocol, 300, 5});
    cases.push_back({v.protocol, 129, 3});
    cases.push_back({v.protocol, 1025, 2});
    cases.push_back({v.protocol, 200, 200});
  }
  return cases;
}

class XYModemLoopbackSizes : public XYModemLoopback, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(XYModemLoopbackSizes, CopiesWhatTheVariantCanPromise) {
  const SizeCase& c = GetParam();
  const uint32_t seed = uint32_t(c.size * 31 + c.sub_tail * 7 + uint32_t(c.protocol));
  Transfer(c.protocol, {{"data.bin", Content(c.size, seed, c.sub_tail)}});
}

INSTANTIATE_TEST_SUITE_P(Variants, XYModemLoopbackSizes, ::testing::ValuesIn(SizeCases()), CaseName);

// One large file per variant family: the 1K blocks, and YModem-G, where
// blocks stream without acknowledgement and a read can hold more than one.
class XYModemLoopbackLarge : public XYModemLoopback, public ::testing::WithParamInterface<ProtocolType> {};

TEST_P(XYModemLoopbackLarge, CopiesAboutThreeHundredKilobytes) {
  Transfer(GetParam(), {{"large.bin", Content(300 * 1024 + 17, 4242, 0)}}, seconds(300));
}

INSTANTIATE_TEST_SUITE_P(Variants, XYModemLoopbackLarge, ::testing::Values(XModem1K, YModemG),
                         [](const ::testing::TestParamInfo<ProtocolType>& info) {
                           return std::string(Info(info.param).name);
                         });

// A batch of three: each file is announced, created and closed in turn, and
// the middle one, ending in SUB, still comes back whole.
class XYModemLoopbackBatch : public XYModemLoopback, public ::testing::WithParamInterface<ProtocolType> {};

TEST_P(XYModemLoopbackBatch, CopiesThreeFiles) {
  Transfer(GetParam(),
           {{"first.bin", Content(1000, 1, 0)}, {"second.dat", Content(2049, 2, 4)}, {"third", Content(1, 3, 0)}});
}

INSTANTIATE_TEST_SUITE_P(Variants, XYModemLoopbackBatch, ::testing::Values(YModem, YModemG),
                         [](const ::testing::TestParamInfo<ProtocolType>& info) {
                           return std::string(Info(info.param).name);
                         });

// A host that stops our sender halfway: its abort sequence ends our receiver
// at once with AbortTransfer, instead of leaving it to its time-outs.
TEST(XYModemLoopbackStop, OurReceiverRecognisesOurAbortSequence) {
  platform::NullModemCable cable(115200);
  TempDir send_dir;
  TempDir receive_dir;
  send_dir.Write("stopped.bin", RandomBytes(200 * 1024, 31));
  ControlThread sender({cable.EndA(), XModemCRC, FileUpload, send_dir.path(), {"stopped.bin"}, "", 115200});
  ControlThread receiver({cable.EndB(), XModemCRC, FileDownload, receive_dir.path(), {}, "stopped.bin", 115200});
  sender.Start();
  ASSERT_TRUE(sender.WaitForDoInit(seconds(10)));
  receiver.Start();
  const ControlResult& sent = sender.Join(std::chrono::milliseconds(1500));
  EXPECT_TRUE(sent.stopped);
  const ControlResult& received = receiver.Join(seconds(5));
  EXPECT_FALSE(received.stopped) << "the receiver did not see the cancel";
  EXPECT_EQ(received.log.Count("AbortTransfer"), 1) << received.Events();
  EXPECT_EQ(received.log.Count("FinishTransfer"), 0) << received.Events();
}

// A noisy line: the cable corrupts bytes in both directions from a fixed
// seed. Damaged blocks must be retried (YModem-G cannot retry and must give
// up), and whatever happens, neither side reports success over a file that
// differs from the original; a transfer that cannot finish ends loudly with
// AbortTransfer.
struct NoiseCase {
  ProtocolType protocol;
  uint32_t seed;
  uint32_t per_million;
  size_t size;
};

void PrintTo(const NoiseCase& c, std::ostream* out) {
  *out << Info(c.protocol).name << ", seed " << c.seed << ", " << c.per_million << " per million, " << c.size
       << " bytes";
}

class XYModemNoisyLine : public ::testing::TestWithParam<NoiseCase> {};

TEST_P(XYModemNoisyLine, FinishesIdenticalOrFailsLoudly) {
  const NoiseCase& c = GetParam();
  const VariantInfo& v = Info(c.protocol);
  platform::NullModemCable cable;
  TempDir send_dir;
  TempDir receive_dir;
  // Content that does not end in SUB, so that XModem too can promise a whole copy.
  const std::vector<uint8_t> content = Content(c.size, c.seed, 0);
  send_dir.Write("noisy.bin", content);
  ControlJob sender{cable.EndA(), c.protocol, FileUpload, send_dir.path(), {"noisy.bin"}, "", 115200};
  ControlJob receiver{cable.EndB(), c.protocol, FileDownload, receive_dir.path(), {}, "", 115200};
  if (!v.ymodem) receiver.dst_file = "noisy.bin";
  cable.SetNoise(c.seed, c.per_million);

  LoopbackResult r = RunLoopback(sender, receiver, seconds(240));

  ASSERT_TRUE(r.sender.connected && r.receiver.connected);
  EXPECT_FALSE(r.sender.stopped || r.receiver.stopped) << "a noisy line must not hang a transfer";
  const std::vector<uint8_t> got = receive_dir.Read("noisy.bin");
  const std::string trace = "\nsender events:\n" + r.sender.Events() + "receiver events:\n" + r.receiver.Events();
  if (r.receiver.log.Count("FinishTransfer") > 0) {
    EXPECT_TRUE(got == content) << "the receiver reported success over a wrong file: " << FirstDifference(content, got)
                                << trace;
    EXPECT_EQ(r.receiver.log.Count("AbortTransfer"), 0) << trace;
  } else {
    EXPECT_GT(r.receiver.log.Count("AbortTransfer") + r.sender.log.Count("AbortTransfer"), 0)
        << "the transfer neither finished nor failed loudly" << trace;
  }
  // Nor does the sender report success over a copy that is not whole.
  if (r.sender.log.Count("FinishTransfer") > 0) {
    EXPECT_TRUE(got == content) << "the sender reported success over a wrong copy: " << FirstDifference(content, got)
                                << trace;
  }
  RecordProperty("outcome", r.receiver.log.Count("FinishTransfer") > 0 ? "finished" : "aborted");
  RecordProperty("data_errors", r.sender.log.Count("HasError:Data error, try again..."));
  if (c.protocol == YModemG) {
    // Nothing is acknowledged, so nothing can be retried: damage ends it.
    EXPECT_EQ(r.receiver.log.Count("FinishTransfer"), 0) << trace;
  } else {
    // The noise did reach the data (else this case proves nothing).
    EXPECT_GT(r.sender.log.Count("HasError:Data error, try again..."), 0) << trace;
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, XYModemNoisyLine,
                         ::testing::Values(NoiseCase{XModemCRC, 7, 300, 32 * 1024},
                                           NoiseCase{YModem, 11, 300, 32 * 1024},
                                           NoiseCase{YModemG, 13, 300, 32 * 1024}),
                         [](const ::testing::TestParamInfo<NoiseCase>& info) {
                           return std::string(Info(info.param.protocol).name) + "_Seed" +
                                  std::to_string(info.param.seed);
                         });

}  // namespace
}  // namespace talvex::testing
