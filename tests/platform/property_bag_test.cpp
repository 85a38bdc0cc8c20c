/*
 * Checks PropertyBag, a key/value store that keeps keys in the order of their first write and
 * saves one "key=value" line each. Values go out as they are, and loading or saving throws
 * std::runtime_error on anything that format cannot hold.
 */
#include "platform/property_bag.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tests/fakes/temp_dir.h"

namespace talvex {
namespace {

// Turns text into raw bytes so it can be compared with what TempDir reads back from a file.
std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

TEST(PropertyBagTest, KeepsTheOrderOfFirstWrites) {
  PropertyBag bag;
  bag.Write("Port", "COM1");
  bag.Write("BaudRate", "9600");
  bag.Write("Port", "COM2");  // a new value keeps its place
  EXPECT_EQ(bag.Keys(), (std::vector<std::string>{"Port", "BaudRate"}));
  EXPECT_EQ(bag.Read("Port"), "COM2");
  // An absent key reads as std::nullopt, which is not the same as a key whose value is empty.
  EXPECT_EQ(bag.Read("Parity"), std::nullopt);
}

TEST(PropertyBagTest, RoundTripsThroughItsTextForm) {
  testing::TempDir dir;
  PropertyBag bag;
  bag.Write("Port", "/dev/ttyUSB0");
  bag.Write("XferWorkDir", "C:\\Transfers\\in=out");  // '=' and '\' inside a value
  bag.Write("XonChar", "");
  bag.Write("Note", "  spaced  ");
  bag.SaveToFile(dir / "bag.txt");
  EXPECT_EQ(dir.Read("bag.txt"),
            Bytes("Port=/dev/ttyUSB0\nXferWorkDir=C:\\Transfers\\in=out\nXonChar=\nNote=  spaced  \n"));

  // Loading must split each line at its first '=' only, or the '=' inside XferWorkDir's value
  // would be lost.
  const PropertyBag back = PropertyBag::LoadFromFile(dir / "bag.txt");
  EXPECT_EQ(back.Keys(), bag.Keys());
  for (const auto& key : bag.Keys()) EXPECT_EQ(back.Read(key), bag.Read(key)) << key;
}

TEST(PropertyBagTest, LoadSkipsCommentsAndBlankLinesAndTakesCrLf) {
  testing::TempDir dir;
  // CRLF and LF line ends, a '#' line and empty lines are mixed here; only the two settings may
  // come back.
  dir.Write("bag.txt", Bytes("# saved settings\r\n\r\nBaudRate=19200\r\n\nParity=2\n"));
  const PropertyBag bag = PropertyBag::LoadFromFile(dir / "bag.txt");
  EXPECT_EQ(bag.Keys(), (std::vector<std::string>{"BaudRate", "Parity"}));
  EXPECT_EQ(bag.Read("BaudRate"), "19200");
}

TEST(PropertyBagTest, RefusesWhatItCannotReadOrWriteFaithfully) {
  testing::TempDir dir;
  dir.Write("no-equals.txt", Bytes("BaudRate=9600\nParity\n"));
  dir.Write("no-key.txt", Bytes("=9600\n"));
  EXPECT_THROW(PropertyBag::LoadFromFile(dir / "no-equals.txt"), std::runtime_error);
  EXPECT_THROW(PropertyBag::LoadFromFile(dir / "no-key.txt"), std::runtime_error);
  EXPECT_THROW(PropertyBag::LoadFromFile(dir / "missing.txt"), std::runtime_error);

  // A CR or LF inside a value would split its line on load, so saving refuses it.
  for (const char* value : {"two\nlines", "carriage\rreturn"}) {
    PropertyBag bag;
    bag.Write("Port", "COM1");
    bag.Write("Bad", value);
    EXPECT_THROW(bag.SaveToFile(dir / "bad.txt"), std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(dir / "bad.txt"));  // nothing half-written
  }
  PropertyBag bag;
  bag.Write("Port", "COM1");
  // Saving does not create a missing directory.
  EXPECT_THROW(bag.SaveToFile(dir / "missing-dir/bag.txt"), std::runtime_error);
}

}  // namespace
}  // namespace talvex
