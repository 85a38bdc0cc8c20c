// Preloaded into real peers (sz, rz, kermit) that run on a pseudo-terminal.
//
// Those programs finish with tcdrain() and then tcflush(). On a real port the
// drain waits until the last bytes have left the UART; on a pty it returns at
// once, so the flush that follows can discard a final ACK or EOT before our
// side has read it. Making tcdrain() wait a little models a real port's drain.
#include <dlfcn.h>
#include <termios.h>
#include <time.h>

extern "C" int tcdrain(int fd) {
  using Fn = int (*)(int);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "tcdrain"));
  int rc = real ? real(fd) : 0;
  struct timespec wait = {0, 20 * 1000 * 1000};
  nanosleep(&wait, nullptr);
  return rc;
}
