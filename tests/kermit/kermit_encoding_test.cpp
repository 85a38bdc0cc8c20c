// Kermit data encoding both ways and the Send-Init negotiation, on the
// Kermit object alone with a scripted line and real files.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kermit/kermit.h"
#include "platform/file.h"
#include "tests/fakes/loopback.h"
#include "tests/fakes/scripted_port.h"
#include "tests/fakes/temp_dir.h"
#include "tests/fakes/virtual_clock.h"

namespace talvex::kermit {
namespace {

using Bytes = std::vector<uint8_t>;
using transfer::kFalse;
using transfer::kTrue;

// Converts text to bytes, with no terminating zero.
Bytes B(const std::string& text) { return Bytes(text.begin(), text.end()); }
// `a` is taken by value, so the caller's vector is left unchanged.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each member is built from members declared above it: the line from the clock, the state from the
// line's opener, the Kermit object from the state and its calls. Their order must stay as it is.
class KermitEncodingTest : public ::testing::Test {
 protected:
  testing::VirtualClock clock;
  testing::ScriptedLine line{&clock};
  transfer::SharedState s{platform::Environment{&clock, line.Opener()}};
  transfer::CommCalls comm{s};
  Kermit k{s, comm};
  testing::TempDir dir;

  void SetUp() override {
    s.WorkDir = dir.path();
    // After LocalPrefs, the tests pin a field limit of 94 and no capabilities.
    k.LocalPrefs();
    k.MaxLen = 94;
    k.Capas = 0;
  }
  // Switches repeat counts and 8-bit prefixing together with their prefix characters; a feature
  // that is off gets a space as its prefix.
  void Flags(bool repeat, bool eight) {
    k.RepeatOn = repeat ? kTrue : kFalse;
    k.EightBitOn = eight ? kTrue : kFalse;
    k.RepPrefix = repeat ? '~' : ' ';
    k.BinPrefix = eight ? '&' : ' ';
  }
  // The data fields the sender builds for a file of `content`.
  std::vector<Bytes> Encode(const Bytes& content) {
    // Every call reuses the file "in" and the first list slot, so an earlier call leaves nothing
    // behind.
    dir.Write("in", content);
    s.FileList[0] = "in";
    EXPECT_TRUE(k.CreateFileInfo(0));
    // The buffer position and end flag are reset here so one Encode on the shared object cannot
    // carry into the next.
    k.FileBufIndex = 0;
    k.FileBufLen = 0;
    k.EndOfFile = kFalse;
    std::vector<Bytes> fields;
    // Each ReadData builds one field at the start of DataBuffer, EncodedLen long. The loop stops
    // after the call that sets EndOfFile, so the last field is kept.
    while (k.EndOfFile != kTrue) {
      k.ReadData();
      fields.emplace_back(s.DataBuffer.Run(0, k.EncodedLen), s.DataBuffer.Run(0, k.EncodedLen) + k.EncodedLen);
    }
    s.FileHandle.reset();
    return fields;
  }
  // What the receiver writes for one received data field.
  Bytes Decode(const Bytes& field) {
    // The field goes in from index 4, where DataStart says data begins, followed by a zero byte.
    k.DataStart = 4;
    for (size_t i = 0; i < field.size(); ++i) s.DataBuffer[4 + int(i)] = field[i];
    s.DataBuffer[4 + int(field.size())] = 0;
    s.RxDataLen = int16_t(field.size());
    // Creating "out" afresh means each Decode returns only this field's bytes.
    s.FileHandle = platform::File::Create(dir / "out");
    k.SaveData();
    s.FileHandle.reset();
    return dir.Read("out");
  }
};

// One file byte (or run) and its unit, under each combination of flags.
struct UnitCase {
  const char* name;
  bool repeat, eight;
  Bytes bytes;
  Bytes unit;
};

TEST_F(KermitEncodingTest, PrefixAndRepeatTableBothWays) {
  // A prefixed control byte is '#' and the byte XOR 64, so CR 13 gives 77, 'M'. A run count is its
  // length plus 32, so ten gives '*' (42) and 94 gives '~' (126). Runs under four stay literal,
  // and a run over 94 splits: 95 As give a count of 94 and one plain A.
  const UnitCase cases[] = {
      {"CR", false, false, {13}, B("#M")},
      {"DEL", false, false, {127}, B("#?")},
      {"the control prefix", false, false, B("#"), B("##")},
      {"tilde without repeats", false, false, B("~"), B("~")},
      {"tilde with repeats", true, false, B("~"), B("#~")},
      {"ten A", true, false, Bytes(10, 'A'), B("~*A")},
      {"three A go singly", true, false, Bytes(3, 'A'), B("AAA")},
      {"four A", true, false, Bytes(4, 'A'), B("~$A")},
      {"94 A", true, false, Bytes(94, 'A'), B("~~A")},
      {"95 A: one count and a single", true, false, Bytes(95, 'A'), B("~~AA")},
      {"run of CR", true, false, Bytes(5, 13), B("~%#M")},
      {"141 raw", false, false, {141}, {'#', 205}},
      {"141 with 8-bit", false, true, {141}, B("&#M")},
      {"193 with 8-bit", false, true, {193}, B("&A")},
      {"ampersand with 8-bit", false, true, B("&"), B("#&")},
      {"166 with 8-bit", false, true, {166}, B("&#&")},
      {"160 gets a control prefix", false, false, {160}, {'#', 160}},
      {"254 with repeats", true, false, {254}, {'#', 254}},
      {"run of 255 with both", true, true, Bytes(6, 255), B("~&&#?")},
  };
  // Each case is encoded and then decoded, so the table pins both directions.
  for (const auto& c : cases) {
    Flags(c.repeat, c.eight);
    const std::vector<Bytes> fields = Encode(c.bytes);
    // A short file ends inside its first field, which carries the end.
    EXPECT_EQ(fields, std::vector<Bytes>{c.unit}) << c.name;
    // The expected unit is decoded, not the encoded one, so the decoder is checked even when the
    // encoder fails.
    EXPECT_EQ(Decode(c.unit), c.bytes) << c.name;
  }
}

TEST_F(KermitEncodingTest, DecodesOddFields) {
  struct OddCase {
    const char* name;
    bool repeat, eight;
    Bytes field;
    Bytes written;
  };
  // A prefix left dangling at a field's end still writes a byte: zero after the control or repeat
  // prefix, 128 after the 8-bit prefix. A count below 32 still writes the character once.
  const OddCase cases[] = {
      {"prefix then a character outside 63..95", false, false, B("#a"), B("a")},
      {"field ends with the control prefix", false, false, B("x#"), {'x', 0}},
      {"field ends with the 8-bit prefix", false, true, B("x&"), {'x', 128}},
      {"field ends with the repeat prefix", true, false, B("x~"), {'x', 0}},
      {"repeat count below 32", true, false, {'~', 5, 'A'}, B("A")},
  };
  for (const auto& c : cases) {
    Flags(c.repeat, c.eight);
    EXPECT_EQ(Decode(c.field), c.written) << c.name;
  }
}

TEST_F(KermitEncodingTest, FieldsFillToTheLimitAndRoundTripAnyContent) {
  Bytes every_value;
  for (int b = 0; b < 256; ++b) every_value.push_back(uint8_t(b));
  // Every byte value, 9000 random bytes, then a 5000-byte run of '~', the repeat prefix itself,
  // long enough that the run must split over many counts and fields.
  const Bytes content = Cat(Cat(every_value, testing::RandomBytes(9000, 5)), Bytes(5000, 0x7E));
  // Two prefixing modes times four flag combinations: eight encodings, each checked against the
  // whole content.
  for (const auto prefixing : {transfer::KermitPrefixing::kAll, transfer::KermitPrefixing::kCautious}) {
    s.KermitPrefix = prefixing;
    for (bool repeat : {false, true}) {
      for (bool eight : {false, true}) {
        Flags(repeat, eight);
        Bytes decoded;
        for (const Bytes& field : Encode(content)) {
          // Each field must fit MaxLen less the check and one more byte; with a check length of 1
          // that is at most 92.
          EXPECT_LE(int(field.size()), k.MaxLen - k.GetCheckLen() - 1);
          const Bytes part = Decode(field);
          decoded.insert(decoded.end(), part.begin(), part.end());
        }
        EXPECT_EQ(decoded, content) << "cautious " << (prefixing == transfer::KermitPrefixing::kCautious) << " repeat "
                                    << repeat << " eight " << eight;
      }
    }
  }
}

// Which control bytes (low seven bits below 32, or 127) go with the control
// prefix under each prefixing. A control byte left alone goes as itself, or
// as its low seven bits after the 8-bit prefix.
TEST_F(KermitEncodingTest, PrefixingChoosesTheControlBytesThatArePrefixed) {
  // Every byte whose low seven bits are below 32 or equal 127, with and without the top bit: 66
  // values.
  std::set<int> every_control;
  for (int b = 0; b < 256; ++b) {
    if ((b & 127) < 32 || (b & 127) == 127) every_control.insert(b);
  }
  // The second half repeats the first with the top bit set, each value plus 128.
  const std::set<int> cautious = {0,   1,   3,   10,  13,  16,  17,  19,  24,  26,  28,  29,  30,  127,
                                  128, 129, 131, 138, 141, 144, 145, 147, 152, 154, 156, 157, 158, 255};
  std::set<int> cautious_eol_4 = cautious;
  // An end-of-line of 4 adds 4 and 132, so the peer's end-of-line byte is prefixed in both halves.
  cautious_eol_4.insert({4, 132});
  const struct {
    const char* name;
    transfer::KermitPrefixing prefixing;
    bool eight;
    uint8_t eol;
    std::set<int> prefixed;
  } cases[] = {
      {"all", transfer::KermitPrefixing::kAll, false, 13, every_control},
      {"all, 8-bit prefixing", transfer::KermitPrefixing::kAll, true, 13, every_control},
      {"cautious", transfer::KermitPrefixing::kCautious, false, 13, cautious},
      {"cautious, 8-bit prefixing", transfer::KermitPrefixing::kCautious, true, 13, cautious},
      {"cautious, the peer's end-of-line Ctrl-D", transfer::KermitPrefixing::kCautious, false, 4, cautious_eol_4},
  };
  for (const auto& c : cases) {
    s.KermitPrefix = c.prefixing;
    k.EolChar = c.eol;
    // Repeats are on in every case, yet no control byte is a prefix character, so only the control
    // and 8-bit prefixes can appear.
    Flags(true, c.eight);
    std::set<int> prefixed;
    for (int b : every_control) {
      int16_t length = 0;
      // The unit is read back from the start of DataBuffer, `length` bytes long.
      k.PutEncoded(uint8_t(b), &length);
      const Bytes unit(s.DataBuffer.Run(0, length), s.DataBuffer.Run(0, length) + length);
      // With 8-bit prefixing, the top bit moves into a leading '&', so 141 goes as '&' then 13
      // encoded; without it, the byte goes whole.
      const uint8_t sent = c.eight ? uint8_t(b & 127) : uint8_t(b);
      Bytes expected;
      if (c.eight && b >= 128) expected.push_back('&');
      if (c.prefixed.count(b) > 0) {
        expected.push_back('#');
        // XOR 64 maps a control byte to a printable one: 13 to 77 'M', 127 to 63 '?'.
        expected.push_back(uint8_t(sent ^ 64));
      } else {
        expected.push_back(sent);
      }
      EXPECT_EQ(unit, expected) << c.name << ", byte " << b;
    }
  }
}

TEST_F(KermitEncodingTest, EmptyFileIsOneEmptyField) {
  Flags(true, false);
  // Even an empty file yields one field, empty, because Encode's loop keeps the field of the call
  // that sets EndOfFile.
  EXPECT_EQ(Encode({}), std::vector<Bytes>{Bytes{}});
}

TEST_F(KermitEncodingTest, FileNameFieldIsLowerCaseWithSlashes) {
  dir.Write("Report.TXT", B("x"));
  std::filesystem::create_directory(dir / "Docs");
  dir.Write("Docs/Report.TXT", B("x"));
  // The list entry uses a backslash while the file sits in a real subdirectory. A CurrFileSize of
  // 1 shows it was found. The sent name gets slashes and lower case, while CurrFileName keeps the
  // entry as given.
  s.FileList[0] = "Docs\\Report.TXT";
  ASSERT_TRUE(k.CreateFileInfo(0));
  EXPECT_EQ(Bytes(s.DataBuffer.Run(0, s.TxDataLen), s.DataBuffer.Run(0, s.TxDataLen) + s.TxDataLen),
            B("docs/report.txt"));
  EXPECT_EQ(s.CurrFileName, "Docs\\Report.TXT");
  EXPECT_EQ(s.CurrFileSize, 1);
  // A prefix character in a name is prefixed, as in data.
  dir.Write("a#b.txt", B("x"));
  s.FileList[1] = "a#b.txt";
  ASSERT_TRUE(k.CreateFileInfo(1));
  EXPECT_EQ(Bytes(s.DataBuffer.Run(0, s.TxDataLen), s.DataBuffer.Run(0, s.TxDataLen) + s.TxDataLen), B("a##b.txt"));
}

TEST_F(KermitEncodingTest, ReceivedNamesStayInTheWorkDirectory) {
  struct NameCase {
    std::string field;
    std::string name;
  };
  const NameCase cases[] = {
      // The name runs to the end of the field, spaces and all.
      {"a b.txt", "a b.txt"},
      {"x.bin 512", "x.bin 512"},
      // A name all in upper case is the common form of a name whose case
      // was lost; one in mixed case is kept as it came.
      {"NOTES.TXT", "notes.txt"},
      {"README", "readme"},
      {"X11.CONF-2", "x11.conf-2"},
      {"Notes.TXT", "Notes.TXT"},
      {"notes.txt", "notes.txt"},
      {"2024.12", "2024.12"},
      {"C:\\TMP\\A.TXT", "a.txt"},
      // Names are encoded as data is.
      {"a##b#~c#&d.txt", "a#b~c&d.txt"},
      {"line#Jend", "line_end"},
      {"../../etc/passwd", "passwd"},
      {"/abs/path/f", "f"},
      {"dir/..", ""},
      {".", ""},
      {std::string("nul\0"
                   "7",
                   5),
       "nul"},
  };
  // Only the last path component survives, with either separator, and '.' or '..' leaves an empty
  // name. A zero byte ends the name. A decoded control byte, such as '#J' giving 10, becomes '_'.
  for (const auto& c : cases) {
    k.DataStart = 4;
    for (size_t i = 0; i < c.field.size(); ++i) s.DataBuffer[4 + int(i)] = uint8_t(c.field[i]);
    // Only RxDataLen marks the field's end here; no zero byte is placed after it.
    s.RxDataLen = int16_t(c.field.size());
    k.GetFileInfo();
    EXPECT_EQ(s.WorkFileName, c.name) << c.field;
    // These fields carry no size, so InfoFileSize stays 0, even for "x.bin 512", whose digits
    // remain part of the name.
    EXPECT_EQ(s.InfoFileSize, 0) << c.field;
  }
}

// The Send-Init negotiation: the peer's field as it arrives, and what each
// side then uses.
struct NegoCase {
  const char* name;
  Side side;
  std::string field;
  // bin and rep are the prefixes each side ends with, while eight and repeat say whether those
  // features are on. check is the check type character, capas the surviving capability bits, and
  // max_len_x is compared only when capas is non-zero.
  uint8_t bin;
  bool eight;
  uint8_t rep;
  bool repeat;
  uint8_t check;
  uint8_t capas;
  int16_t max_len_x;
  int16_t max_len;
};

TEST_F(KermitEncodingTest, NegotiationCases) {
  // The peer's repeat prefix is adopted, so a double quote there gives RepPrefix '"'. An offered
  // check type that is not shared falls back to '1'. Offers of three or six fields leave repeats
  // off with a space prefix.
  const NegoCase cases[] = {
      // C-Kermit's offer: check 3, long packets of 3999, windows of 30.
      // An 8-bit line: a peer that is merely willing ("Y") gets no prefixing.
      {"C-Kermit offer", Side::kReceiver, "~* @-#Y3~^>J)0___F\"U1@", ' ', false, '~', true, '3', 10, 3999, 94},
      {"nine fields, QBIN Y", Side::kReceiver, "p% @-#Y1~", ' ', false, '~', true, '1', 0, 0, 80},
      {"REPT double quote", Side::kSender, "p% @-#N1\"", ' ', false, '"', true, '1', 0, 0, 80},
      {"six fields", Side::kReceiver, "p% @-#", ' ', false, ' ', false, '1', 0, 0, 80},
      {"three fields", Side::kReceiver, "p% ", ' ', false, ' ', false, '1', 0, 0, 80},
      {"CHKT 2 is not shared", Side::kSender, "p% @-#N2~", ' ', false, '~', true, '1', 0, 0, 80},
      {"our own 8-bit prefix answered", Side::kSender, "p% @-#&1~", '&', true, '~', true, '1', 0, 0, 80},
      {"a sender that insists on prefixing", Side::kReceiver, "p% @-#&1~", '&', true, '~', true, '1', 0, 0, 80},
      {"CAPAS 10: long packets and attributes", Side::kReceiver, "p% @-#N1~* 5%", ' ', false, '~', true, '1', 10,
       2000, 80},
      {"CAPAS 14 loses windows", Side::kReceiver, "p% @-#N1~.>z~", ' ', false, '~', true, '1', 10, 3999, 80},
      {"long packets, no MAXLX", Side::kReceiver, "p% @-#N1~\"", ' ', false, '~', true, '1', 2, 500, 80},
      {"control characters", Side::kReceiver, std::string("\x05\x01 @\x01#N1~\x02", 10), ' ', false, '~', true, '1', 0,
       0, 80},
  };
  for (const auto& c : cases) {
    // LocalPrefs runs per case so no negotiated value reaches the next case; repeats and 8-bit are
    // then forced off before the offer is parsed.
    k.LocalPrefs();
    k.RepeatOn = kFalse;
    k.EightBitOn = kFalse;
    k.DataStart = 4;
    for (size_t i = 0; i < c.field.size(); ++i) s.DataBuffer[4 + int(i)] = uint8_t(c.field[i]);
    s.DataBuffer[4 + int(c.field.size())] = 0;
    // GetInitPara takes the offer's length from PacketDataLen, not RxDataLen.
    k.PacketDataLen = int16_t(c.field.size());
    k.GetInitPara();
    k.NegoPara(c.side);
    EXPECT_EQ(k.BinPrefix, c.bin) << c.name;
    EXPECT_EQ(k.EightBitOn, c.eight ? kTrue : kFalse) << c.name;
    EXPECT_EQ(k.RepPrefix, c.rep) << c.name;
    EXPECT_EQ(k.RepeatOn, c.repeat ? kTrue : kFalse) << c.name;
    EXPECT_EQ(k.CheckType, c.check) << c.name;
    EXPECT_EQ(k.Capas, c.capas) << c.name;
    EXPECT_EQ(k.WindowSize, 0) << c.name;
    // MaxLenX is compared only when a capability survives; MaxLen, WindowSize and EolChar are
    // checked in every case.
    if (c.capas) {
      EXPECT_EQ(k.MaxLenX, c.max_len_x) << c.name;
    }
    EXPECT_EQ(k.MaxLen, c.max_len) << c.name;
    EXPECT_GE(k.EolChar, 0) << c.name;
    EXPECT_LT(k.EolChar, 32) << c.name;
  }
}

TEST_F(KermitEncodingTest, AnswerToALongOfferCarriesOnlyOurFields) {
  // C-Kermit's 22-character offer: the answer has 13 fields, declines
  // windows and takes its long packets and attribute packets.
  const std::string offer = "~* @-#Y3~^>J)0___F\"U1@";
  k.DataStart = 4;
  for (size_t i = 0; i < offer.size(); ++i) s.DataBuffer[4 + int(i)] = uint8_t(offer[i]);
  k.PacketDataLen = int16_t(offer.size());
  k.GetInitPara();
  k.NegoPara(Side::kReceiver);
  // Prefilling with 'Z' exposes any byte PrepInitPara leaves unwritten; the 14th staying 'Z' shows
  // the answer stops after 13 fields.
  for (int i = 0; i < 30; ++i) s.DataBuffer[i] = 'Z';
  // The answer is bounded by the smaller of the offer's length and kInitFields, and is written
  // from index 0.
  k.PrepInitPara(std::min<int16_t>(k.PacketDataLen, kInitFields));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.DataBuffer.Run(0, 14)), 14), std::string("~* @-# 3~* J)Z"));
}

// Where the line cannot carry the top bit, this side asks for prefixing and
// takes it from any peer that does not refuse; on an 8-bit line it only says
// it is willing.
TEST_F(KermitEncodingTest, EightBitPrefixingFollowsTheLine) {
  const struct {
    bool eight_bit_line;
    Side side;
    char peer_qbin;
    uint8_t offered;  // our QBIN in the Send-Init
    uint8_t bin;
    bool eight;
  } cases[] = {
      {true, Side::kSender, 'Y', 'Y', ' ', false},      {true, Side::kSender, '&', 'Y', '&', true},
      {true, Side::kSender, 'N', 'Y', ' ', false},      {true, Side::kReceiver, 'Y', 'Y', ' ', false},
      {false, Side::kSender, 'Y', '&', '&', true},      {false, Side::kSender, 'N', '&', ' ', false},
      {false, Side::kReceiver, 'Y', '&', '&', true},    {false, Side::kReceiver, '&', '&', '&', true},
      {false, Side::kReceiver, '#', '&', ' ', false},  // the control prefix cannot double as it
  };
  for (const auto& c : cases) {
    // EightBitLine decides our QBIN at index 6 of the Send-Init: 'Y' on an 8-bit line, '&'
    // otherwise.
    s.EightBitLine = c.eight_bit_line;
    k.LocalPrefs();
    k.PrepInitPara(10);
    EXPECT_EQ(s.DataBuffer[6], c.offered);
    // Only the QBIN character varies; the rest of the peer's nine-character offer is fixed.
    const std::string field = std::string("p% @-#") + c.peer_qbin + "1~";
    k.DataStart = 4;
    for (size_t i = 0; i < field.size(); ++i) s.DataBuffer[4 + int(i)] = uint8_t(field[i]);
    k.PacketDataLen = int16_t(field.size());
    k.GetInitPara();
    // On an 8-bit line prefixing starts only when the peer asks with '&'. On a 7-bit line a peer's
    // 'Y' is enough, 'N' refuses, and '#' is rejected because it is already the control prefix.
    k.NegoPara(c.side);
    EXPECT_EQ(k.BinPrefix, c.bin) << c.eight_bit_line << " " << c.peer_qbin;
    EXPECT_EQ(k.EightBitOn, c.eight ? kTrue : kFalse) << c.eight_bit_line << " " << c.peer_qbin;
  }
}

}  // namespace
}  // namespace talvex::kermit
