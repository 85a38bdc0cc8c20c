#pragma once
// The seven events a host receives. They are raised synchronously on the
// thread that runs the control; a string passed by reference may be changed
// by the host, and the change is ignored.
#include <string>

namespace talvex {

class TalvexEvents {
 public:
  virtual ~TalvexEvents() = default;
  /// Any error, warning or retry notice; the text is the whole report.
  virtual void HasError(std::string& ErrorMsg) { (void)ErrorMsg; }
  /// A protocol engine begins its opening handshake.
  virtual void DoInit() {}
  /// A file begins to be sent or received.
  virtual void StartFile(std::string& FileName) { (void)FileName; }
  /// A block or packet of file data has been sent or stored.
  virtual void OneBlockDone() {}
  /// A file has been sent or received completely.
  virtual void FinishFile(std::string& FileName) { (void)FileName; }
  /// The whole transfer ended normally.
  virtual void FinishTransfer() {}
  /// The transfer ended abnormally.
  virtual void AbortTransfer() {}
};

}  // namespace talvex
