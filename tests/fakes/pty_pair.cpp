/*
 * Opens a pseudo-terminal pair and lets a test talk to whatever uses the slave end, through the
 * master. The master is non-blocking, so Send and Receive wait with poll instead of blocking. Both
 * close methods can be called more than once, and the destructor calls them.
 */
#include "tests/fakes/pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>

namespace talvex::testing {

PtyPair::PtyPair() {
  // O_NOCTTY keeps the test process from gaining this pty as its controlling terminal.
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  std::array<char, 128> name{};
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
      ::ptsname_r(master_, name.data(), name.size()) != 0) {
    if (master_ >= 0) ::close(master_);
    throw std::runtime_error("cannot open a pseudo-terminal");
  }
  slave_path_ = name.data();
  slave_ = ::open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) {
    ::close(master_);
    throw std::runtime_error("cannot open " + slave_path_);
  }
}

PtyPair::~PtyPair() {
  CloseMaster();
  CloseSlave();
}

void PtyPair::CloseMaster() {
  if (master_ >= 0) ::close(master_);
  // Resetting to -1 means a later close, such as the destructor's, does nothing.
  master_ = -1;
}

void PtyPair::CloseSlave() {
  if (slave_ >= 0) ::close(slave_);
  slave_ = -1;
}

void PtyPair::Send(const std::vector<uint8_t>& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::write(master_, bytes.data() + sent, bytes.size() - sent);
    if (n > 0) {
      sent += size_t(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      // When the master is full, this waits up to 100 ms for room and retries, with no overall
      // limit.
      pollfd entry{master_, POLLOUT, 0};
      ::poll(&entry, 1, 100);
    } else {
      throw std::runtime_error("write to the pty master failed");
    }
  }
}

std::vector<uint8_t> PtyPair::Receive(size_t count, std::chrono::milliseconds timeout) {
  std::vector<uint8_t> got;
  std::array<uint8_t, 4096> chunk{};
  while (got.size() < count) {
    pollfd entry{master_, POLLIN, 0};
    // The timeout applies to each wait, not to the whole call. For example, asking for 10 bytes
    // when only 3 arrive returns those 3 after one silent timeout.
    if (::poll(&entry, 1, int(timeout.count())) <= 0) break;
    // The read is capped at what is still missing, so bytes beyond `count` stay unread.
    ssize_t n = ::read(master_, chunk.data(), std::min(chunk.size(), count - got.size()));
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      break;
    }
    got.insert(got.end(), chunk.begin(), chunk.begin() + n);
  }
  return got;
}

}  // namespace talvex::testing
