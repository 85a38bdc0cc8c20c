// Only this file includes <asm/termbits.h>; see linux_termios2.h for why.
#include "platform/linux_termios2.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstring>

#include "platform/posix_call.h"

namespace talvex::platform {

bool SetArbitraryLineRate(int fd, uint32_t rate) {
  struct termios2 tio {};
  if (RetryOnEintr([&] { return ::ioctl(fd, TCGETS2, &tio); }) != 0) return false;
  // Clearing the output rate code and the input one (shifted by IBSHIFT) and setting BOTHER in
  // both makes the driver read c_ispeed and c_ospeed as plain bits per second.
  tio.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  tio.c_ispeed = rate;
  tio.c_ospeed = rate;
  return RetryOnEintr([&] { return ::ioctl(fd, TCSETS2, &tio); }) == 0;
}

bool GetLineRate(int fd, uint32_t* rate) {
  struct termios2 tio {};
  if (RetryOnEintr([&] { return ::ioctl(fd, TCGETS2, &tio); }) != 0) return false;
  *rate = tio.c_ospeed;
  return true;
}

bool SaveLineSettings(int fd, std::vector<uint8_t>* snapshot) {
  struct termios2 tio {};
  if (RetryOnEintr([&] { return ::ioctl(fd, TCGETS2, &tio); }) != 0) return false;
  // The snapshot is the structure's raw bytes; RestoreLineSettings rejects one of any other size.
  snapshot->resize(sizeof tio);
  std::memcpy(snapshot->data(), &tio, sizeof tio);
  return true;
}

bool RestoreLineSettings(int fd, const std::vector<uint8_t>& snapshot) {
  struct termios2 tio {};
  if (snapshot.size() != sizeof tio) return false;
  std::memcpy(&tio, snapshot.data(), sizeof tio);
  return RetryOnEintr([&] { return ::ioctl(fd, TCSETS2, &tio); }) == 0;
}

}  // namespace talvex::platform
