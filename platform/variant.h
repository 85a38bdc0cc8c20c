#pragma once
// The automation value that InputData returns and OutputData takes.
//
// A byte array carries one element more than the bytes it stands for:
// InputData returns n bytes and a trailing 0, and OutputData sends the
// elements from the lower bound up to, not including, the upper bound.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace talvex {

class Variant {
 public:
  Variant() : value_(int32_t{0}) {}
  Variant(std::vector<uint8_t> bytes) : value_(std::move(bytes)) {}  // NOLINT: implicit on purpose
  /// An array of numbers, each of which must fit a byte when sent.
  Variant(std::vector<int32_t> numbers) : value_(std::move(numbers)) {}  // NOLINT
  Variant(int32_t number) : value_(number) {}                            // NOLINT
  Variant(std::string text) : value_(std::move(text)) {}                 // NOLINT
  Variant(const char* text) : value_(std::string(text)) {}               // NOLINT

  bool IsByteArray() const { return std::holds_alternative<std::vector<uint8_t>>(value_); }
  bool IsNumberArray() const { return std::holds_alternative<std::vector<int32_t>>(value_); }
  bool IsArray() const { return IsByteArray() || IsNumberArray(); }

  /// The elements of a byte array (empty for any other kind of value).
  const std::vector<uint8_t>& Bytes() const {
    static const std::vector<uint8_t> kNone;
    const auto* bytes = std::get_if<std::vector<uint8_t>>(&value_);
    return bytes ? *bytes : kNone;
  }
  const std::vector<int32_t>& Numbers() const {
    static const std::vector<int32_t> kNone;
    const auto* numbers = std::get_if<std::vector<int32_t>>(&value_);
    return numbers ? *numbers : kNone;
  }
  /// Number of elements of an array; 0 for a scalar.
  size_t ArraySize() const { return IsByteArray() ? Bytes().size() : Numbers().size(); }

 private:
  std::variant<int32_t, std::string, std::vector<uint8_t>, std::vector<int32_t>> value_;
};

}  // namespace talvex
