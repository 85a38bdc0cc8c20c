#include "zmodem/zmodem.h"

namespace talvex::zmodem {

void ZModem::SendAbort() {
  // Eight ZDLE (CAN) make any receiver give up, even one that has swallowed
  // a few as escapes; the backspaces erase them from a terminal.
  for (int i = 0; i < 8; ++i) s_.TxBuffer[i] = kZDLE;
  for (int i = 8; i < 16; ++i) s_.TxBuffer[i] = 8;
  comm_.TxData(0, 16);
}

}  // namespace talvex::zmodem
