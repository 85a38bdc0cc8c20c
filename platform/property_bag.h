#pragma once
// The container's property bag: named values kept in the order written, with
// a plain "Key=Value" text form, one value a line.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvex {

class PropertyBag {
 public:
  /// Sets `key` to `value`; a new key goes to the end of the order.
  void Write(const std::string& key, const std::string& value);
  /// The value stored under `key`, if any.
  std::optional<std::string> Read(const std::string& key) const;
  /// Keys in the order they were first written.
  std::vector<std::string> Keys() const;
  /// The line of the file LoadFromFile read `key` from; 0 when it did not.
  int LineOf(const std::string& key) const;

  /// Writes the bag as "Key=Value" lines. Throws std::runtime_error when the
  /// file cannot be written or a value holds a line break.
  void SaveToFile(const std::string& path) const;
  /// Reads a bag written by SaveToFile. Blank lines and lines starting with
  /// "#" are skipped. Throws std::runtime_error when the file cannot be read
  /// or a line has no "=".
  static PropertyBag LoadFromFile(const std::string& path);

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
  std::vector<std::pair<std::string, int>> lines_;  // key, line it was loaded from
};

}  // namespace talvex
