/*
 * Keeps key/value pairs in a vector in first-write order, finds them by linear search, and
 * converts them to and from "Key=Value" lines. LoadFromFile passes each parsed line through Write,
 * so a repeated key keeps its first position but takes the last value. It also records each key's
 * line in lines_, which LineOf scans. SaveToFile checks every entry before opening the file, so a
 * rejected bag leaves an existing file untouched.
 */
#include "platform/property_bag.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace talvex {

namespace {

bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

}  // namespace

void PropertyBag::Write(const std::string& key, const std::string& value) {
  // A key already present is overwritten in place, so its position in Keys does not move.
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& entry) { return entry.first == key; });
  if (it != entries_.end()) {
    it->second = value;
  } else {
    entries_.emplace_back(key, value);
  }
}

std::optional<std::string> PropertyBag::Read(const std::string& key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::vector<std::string> PropertyBag::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(entries_.size());
  for (const auto& entry : entries_) keys.push_back(entry.first);
  return keys;
}

int PropertyBag::LineOf(const std::string& key) const {
  int line = 0;
  for (const auto& [k, number] : lines_) {
    if (k == key) line = number;  // the last line wins, as it does for the value
  }
  return line;
}

void PropertyBag::SaveToFile(const std::string& path) const {
  // Refuse anything that would not read back as the same key and value,
  // before the file is touched.
  for (const auto& [key, value] : entries_) {
    if (HasLineBreak(value)) throw std::runtime_error("The value of " + key + " holds a line break.");
    // Each refused key would read back differently: an empty key or a '#' first character makes
    // the line a rejected or a comment line, an '=' moves the split.
    if (key.empty() || HasLineBreak(key) || key.find('=') != std::string::npos || key.front() == '#') {
      throw std::runtime_error("The key \"" + key + "\" cannot be saved.");
    }
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("Cannot write " + path + ".");
  for (const auto& [key, value] : entries_) out << key << '=' << value << '\n';
  out.close();
  // Closing flushes the buffer, so a write error that only shows up at the flush is caught here.
  if (!out) throw std::runtime_error("Cannot write " + path + ".");
}

PropertyBag PropertyBag::LoadFromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read " + path + ".");
  PropertyBag bag;
  std::string line;
  int line_number = 0;
  while (std::getline(in, line)) {
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.pop_back();  // written on another system
    if (line.empty() || line.front() == '#') continue;
    size_t equals = line.find('=');
    // "=x" is refused for its empty key, while "a=" loads as key "a" with an empty value.
    if (equals == std::string::npos || equals == 0) {
      throw std::runtime_error(path + ":" + std::to_string(line_number) + ": expected Key=Value, found \"" + line +
                               "\".");
    }
    // The split is at the first '=', so "a=b=c" gives key "a" and value "b=c".
    bag.Write(line.substr(0, equals), line.substr(equals + 1));
    bag.lines_.emplace_back(line.substr(0, equals), line_number);
  }
  // getline also stops at a normal end of file; only bad() marks a real read error.
  if (in.bad()) throw std::runtime_error("Cannot read " + path + ".");
  return bag;
}

}  // namespace talvex
