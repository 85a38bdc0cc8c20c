#pragma once
// The error a host call fails with, where a value cannot be converted or an
// index leaves its table. Inside a transfer the engine catches it and ends
// the transfer through CancelTransfer.
#include <stdexcept>
#include <string>

namespace talvex {

class AutomationError : public std::runtime_error {
 public:
  enum Code {
    kOverflow = 6,
    kSubscriptOutOfRange = 9,
    kTypeMismatch = 13,
  };

  explicit AutomationError(Code code) : std::runtime_error(Describe(code)), code_(code) {}
  AutomationError(Code code, const std::string& what) : std::runtime_error(what), code_(code) {}

  Code code() const { return code_; }

  static const char* Describe(Code code) {
    switch (code) {
      case kOverflow:
        return "Overflow";
      case kSubscriptOutOfRange:
        return "Subscript out of range";
      case kTypeMismatch:
        return "Type mismatch";
    }
    return "Automation error";
  }

 private:
  Code code_;
};

}  // namespace talvex
