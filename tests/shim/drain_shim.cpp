// Preloaded into real peers (sz, rz, kermit) that run on a pseudo-terminal.
//
// Those programs finish with tcdrain() and then tcflush(). On a real port the
// drain waits until the last bytes have left the UART; on a pty it returns at
// once, so the flush that follows can discard a final ACK or EOT before our
// side has read it (on a pty, flushing the slave's output empties the
// master's input). Making tcdrain() wait models a real port's drain: about
// 20 ms, a full FIFO and then some at 115200 baud, which the cable's relay,
// reading eagerly, needs to take the last bytes. TALVEX_DRAIN_MS sets another
// wait, for a machine loaded enough to need longer.
#include <dlfcn.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>

namespace {

long DrainMilliseconds() {
  const char* text = getenv("TALVEX_DRAIN_MS");
  if (text == nullptr || *text == '\0') return 20;
  char* end = nullptr;
  const long ms = strtol(text, &end, 10);
  return (*end == '\0' && ms >= 0 && ms <= 10'000) ? ms : 20;
}

}  // namespace

extern "C" int tcdrain(int fd) {
  using Fn = int (*)(int);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "tcdrain"));
  static const long wait_ms = DrainMilliseconds();
  int rc = real ? real(fd) : 0;
  struct timespec wait = {wait_ms / 1000, (wait_ms % 1000) * 1000 * 1000};
  nanosleep(&wait, nullptr);
  return rc;
}
