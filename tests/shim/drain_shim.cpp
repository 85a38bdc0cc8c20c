// Preloaded into real peers (sz, rz, kermit) that run on a pseudo-terminal.
//
// Those programs finish with tcdrain() and then tcflush(). On a real port the
// drain waits until the last bytes have left the UART; on a pty it returns at
// once, so the flush that follows can discard a final ACK or EOT before our
// side has read it (on a pty, flushing the slave's output empties the
// master's input). Making tcdrain() wait models a real port's drain; the
// wait is generous so that a loaded machine still reads those last bytes
// before the flush.
#include <dlfcn.h>
#include <termios.h>
#include <time.h>

extern "C" int tcdrain(int fd) {
  using Fn = int (*)(int);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "tcdrain"));
  int rc = real ? real(fd) : 0;
  struct timespec wait = {0, 100 * 1000 * 1000};
  nanosleep(&wait, nullptr);
  return rc;
}
