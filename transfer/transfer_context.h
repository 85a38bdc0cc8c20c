#pragma once
// TransferContext: everything a protocol engine may touch while it runs. An
// engine gets the shared state and the comm calls, raises the seven events,
// arms the time-out timer, counts data errors and ends through the cancel
// path; it never sees the control that runs it, so the protocol folders
// depend on transfer/ alone.
#include <cstdint>
#include <exception>
#include <string>

#include "transfer/comm_calls.h"
#include "transfer/protocol_type.h"
#include "transfer/received_file.h"
#include "transfer/shared_state.h"

namespace talvex::transfer {

/// What became of a download's request to store a file.
enum class FileAccept {
  kOpened,   // FileHandle is open for the file's data
  kSkipped,  // the host does not want this file; nothing was created
  kFailed,   // the file cannot be created
};

class TransferContext {
 public:
  virtual SharedState& State() = 0;
  virtual CommCalls& Comm() = 0;
  /// The protocol variant the host chose for this transfer.
  virtual ProtocolType Protocol() const = 0;
  /// Switches the variant when the peer asks for another one (an XModem
  /// receiver that wants 1K blocks, a YModem-G sender meeting a plain
  /// YModem receiver); the host sees the switch in XferProtocol.
  virtual void SetProtocol(ProtocolType protocol) = 0;

  // Events.
  virtual void FireHasError(const std::string& message) = 0;
  virtual void FireDoInit() = 0;
  virtual void FireStartFile(const std::string& name) = 0;
  virtual void FireOneBlockDone() = 0;
  virtual void FireFinishFile(const std::string& name) = 0;
  virtual void FireFinishTransfer() = 0;
  virtual void FireAbortTransfer() = 0;

  // The time-out timer: 5000 ms, firing only inside a yield. Its expiry sets
  // TimedOut, counts TimeoutCount and raises the retry notice.
  virtual void StartTimerOut() = 0;
  virtual void StopTimerOut() = 0;
  virtual bool TimedOut() const = 0;
  virtual void ClearTimedOut() = 0;
  /// The rule for a wait that finds TimedOut set: true to give up (the
  /// sixth expiry), otherwise the timer is started again.
  virtual bool TimeoutGivesUp() = 0;

  // Files a download stores. The data goes to FileHandle; the name in the
  // work directory holds the file only once it has been received whole.

  /// Opens the file that will be stored under `name` in the work directory.
  virtual FileAccept OpenReceivedFile(const std::string& name) = 0;
  /// With Resume on, what the work directory keeps of `name` (announced as
  /// `offered` bytes) from a download that did not finish; nothing otherwise.
  virtual KeptStart FindKeptStart(const std::string& name, int64_t offered) = 0;
  /// After OpenReceivedFile: the file goes on from `kept`, whose bytes it
  /// now holds. Throws TransferError when they cannot be copied.
  virtual void ResumeReceivedFile(const KeptStart& kept) = 0;
  /// Closes FileHandle and stores the file under its name. Throws
  /// TransferError when it cannot be stored.
  virtual void KeepReceivedFile() = 0;
  /// Closes FileHandle on a file that did not finish.
  virtual void DropReceivedFile() = 0;

  /// Marks the transfer as over; every way out of an engine does this.
  virtual void EndTransferring() = 0;
  /// The protocol's abort sequence, AbortTransfer unless the host stopped
  /// the transfer, the timer off and the file closed.
  virtual void CancelTransfer() = 0;
  /// The stop check after a yield: when StopFlag is set, runs CancelTransfer
  /// and returns true, and the engine returns.
  virtual bool StopRequested() = 0;
  /// An engine's one way out on an exception: the failure's sentence through
  /// HasError when it has one for the host, then CancelTransfer.
  virtual void EndOnError(const std::exception& error) = 0;
  /// Counts a data error: "Data error, try again..." and True, or from the
  /// sixth "Too many errors, action terminated." and False.
  virtual int16_t CountDataError() = 0;

  /// Yields to the message loop of the calling thread once.
  void Yield() { State().Yield(); }
  /// The head of an engine's wait: a stop check, a yield (the host's stop
  /// may arrive in it) and a stop check again. False when the run has
  /// stopped; CancelTransfer has then run and the engine returns.
  bool YieldAndGoOn() {
    if (StopRequested()) return false;
    Yield();
    return !StopRequested();
  }
  /// A restart point: the head above, then a new wait with no time-outs or
  /// data errors counted yet and the timer started. False as above.
  bool RestartWait() {
    if (!YieldAndGoOn()) return false;
    State().TimeoutCount = 0;
    State().ErrorCount = 0;
    StartTimerOut();
    return true;
  }
  bool IsXModemProtocol() const { return IsXModem(Protocol()); }
  /// Path of a file in the work directory, as engines open it.
  std::string WorkPath(const std::string& name) { return State().WorkDir + "\\" + name; }

 protected:
  ~TransferContext() = default;
};

}  // namespace talvex::transfer
