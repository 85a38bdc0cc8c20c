/*
 * Writes and reads the octal modification-time and mode words that follow the size. Unknown values
 * are written as 0, and on reading, any word that is missing, zero, not octal or over its limit is
 * left unset.
 */
#include "transfer/file_stamp_fields.h"

#include <cstdint>
#include <limits>
#include <optional>

namespace talvex::transfer {

namespace {

std::string Octal(uint64_t value) {
  std::string digits;
  // do/while, so 0 still yields "0"; 8 yields "10".
  do {
    digits.insert(digits.begin(), char('0' + (value & 7)));
    value >>= 3;
  } while (value != 0);
  return digits;
}

/// The next space-separated word of `text`, which loses it.
std::string_view NextWord(std::string_view& text) {
  const auto begin = text.find_first_not_of(' ');
  // Empty or all-space text yields an empty word and leaves `text` empty.
  if (begin == std::string_view::npos) {
    text = {};
    return {};
  }
  text.remove_prefix(begin);
  const auto end = std::min(text.find(' '), text.size());
  const std::string_view word = text.substr(0, end);
  text.remove_prefix(end);
  return word;
}

/// A positive octal number no larger than `limit`; empty otherwise.
std::optional<uint64_t> PositiveOctal(std::string_view word, uint64_t limit) {
  if (word.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char ch : word) {
    if (ch < '0' || ch > '7') return std::nullopt;
    // Rejects before multiplying, so value * 8 + digit never exceeds `limit` and never wraps.
    if (value > (limit - uint64_t(ch - '0')) / 8) return std::nullopt;
    value = value * 8 + uint64_t(ch - '0');
  }
  // Zero means "unknown" on the line, so it is not taken as a value.
  if (value == 0) return std::nullopt;
  return value;
}

}  // namespace

std::string StampFields(const platform::FileStamp& stamp) {
  // A missing or negative time goes out as 0, the "unknown" value.
  const uint64_t mtime = stamp.mtime && *stamp.mtime > 0 ? uint64_t(*stamp.mtime) : 0;
  return " " + Octal(mtime) + " " + Octal(stamp.mode.value_or(0));
}

platform::FileStamp ParseStampFields(std::string_view fields) {
  platform::FileStamp stamp;
  // Times past the year 9999 are no file's.
  constexpr uint64_t kLatestTime = 253402300799;
  if (const auto mtime = PositiveOctal(NextWord(fields), kLatestTime)) stamp.mtime = int64_t(*mtime);
  // The mode is limited to 16 bits.
  if (const auto mode = PositiveOctal(NextWord(fields), 0177777)) stamp.mode = uint32_t(*mode);
  return stamp;
}

}  // namespace talvex::transfer
