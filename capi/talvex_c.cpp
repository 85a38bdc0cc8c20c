// The C interface over TalvexCtrl. Every entry point catches what the C++
// side may throw and turns it into a status with a message: nothing but
// plain values crosses to the caller.
#include "talvex/talvex_c.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "control/talvex_ctrl.h"
#include "platform/null_modem.h"
#include "platform/serial_device.h"

#ifndef TALVEX_VERSION
// The string talvex_version returns when the build defines no TALVEX_VERSION of its own.
#define TALVEX_VERSION "0"
#endif

namespace {

using talvex::TalvexCtrl;
using Clock = std::chrono::steady_clock;

// One record per file a transfer announced, in the order StartFile saw them; events fill it and
// talvex_file_result_at hands its fields out.
struct FileRecord {
  std::string name;
  std::string stored;
  int64_t bytes = 0;
  int64_t size = 0;
  double seconds = 0;
  bool complete = false;
  // Set at StartFile; `seconds` is measured from it at FinishFile, or at the end of Run for a file
  // that was cut off.
  Clock::time_point start;
};

}  // namespace

// The handle is also the event sink of its own control: OpenControl advises the control of it, and
// CloseLine detaches it before the control is destroyed.
struct talvex_handle final : talvex::TalvexEvents {
  // Settings kept here, so that they survive a new control for a new line.
  talvex::ProtocolType protocol = talvex::XModemChecksum;
  // Applied to the control only by talvex_receive, just before each transfer.
  talvex::CollisionType collision = talvex::CollisionType::kOverwrite;
  bool keep_partial = false;
  // `user` is passed back untouched as the first argument of every callback.
  talvex_event_fn callback = nullptr;
  void* user = nullptr;

  // One control per line: the fd line is handed to the control through its
  // environment, which is fixed when the control is made.
  // Held in place: the control is neither movable nor meant to be deleted
  // through a pointer.
  std::optional<TalvexCtrl> ctrl;

  // Of the last call.
  std::string message;
  // The control's error reason at the last HasError; talvex_os_reason returns it.
  std::string reason;
  // Cleared at the start of each Run, so it describes the latest transfer only.
  std::vector<FileRecord> files;

  // Of the transfer under way.
  bool finished = false;
  // Set by the FinishTransfer and AbortTransfer events; Run chooses its status from them.
  bool aborted = false;
  // True from StartFile until FinishFile or the end of Run; it lets a repeated announcement be
  // merged and marks a file that never finished.
  bool file_open = false;

  // The stop reaches the transfer's thread through its message loop; the
  // task checks `stop_target` again there, so one that arrives after the
  // transfer has ended does nothing.
  std::mutex stop_mutex;
  // Non-null only while Run is in progress; talvex_stop posts its task here.
  talvex::platform::MessageLoop* running_loop = nullptr;
  std::shared_ptr<bool> stop_target;  // true while the transfer may be stopped
  // Written on the transfer's thread under stop_mutex and read by Run under the same mutex once
  // the transfer is over.
  bool stopped = false;

  // Fail({}) clears both message and reason, which Call does before every entry point.
  void Fail(std::string msg, std::string why = {}) {
    message = std::move(msg);
    reason = std::move(why);
  }

  // The event's strings point into `text`, `why` and `current`, so they are valid only for the
  // duration of the callback; without a control, the file is empty and both counts are 0.
  void Emit(int kind, const std::string& text = {}, const std::string& why = {}) {
    if (!callback) return;
    talvex_event event{};
    event.kind = kind;
    event.text = text.c_str();
    event.reason = why.c_str();
    const std::string current = ctrl ? ctrl->get_XferCurrFileName() : std::string();
    event.file = current.c_str();
    event.bytes_done = ctrl ? ctrl->get_XferCurrBytes() : 0;
    event.bytes_expected = ctrl ? ctrl->get_XferCurrFileSize() : 0;
    // An exception must not unwind through the caller's C frames; a callback
    // written in C++ that throws has a fault of its own, and the transfer
    // goes on.
    try {
      // The callback runs on the transfer's thread, inside the control's event.
      callback(user, &event);
    } catch (...) {
    }
  }

  // Events.
  void HasError(std::string& text) override {
    // The last error text becomes the call's message, and Run then keeps it in place of its
    // default sentence.
    message = text;
    reason = ctrl ? ctrl->get_ErrorReason() : std::string();
    Emit(TALVEX_EVENT_HAS_ERROR, text, reason);
  }
  void DoInit() override { Emit(TALVEX_EVENT_DO_INIT); }
  void StartFile(std::string& name) override {
    // Kermit and ZModem may announce the same file again after a restart.
    if (!(file_open && !files.empty() && files.back().name == name)) {
      // A new record is made unless a file is open under the same name: with "a" open,
      // StartFile("a") again reuses the record and keeps its first start time.
      FileRecord record;
      record.name = name;
      record.start = Clock::now();
      files.push_back(std::move(record));
    }
    file_open = true;
    Emit(TALVEX_EVENT_START_FILE, name);
  }
  // Progress is copied only while a file is open.
  void OneBlockDone() override {
    if (!files.empty() && file_open) {
      files.back().bytes = ctrl->get_XferCurrBytes();
      files.back().size = ctrl->get_XferCurrFileSize();
    }
    Emit(TALVEX_EVENT_ONE_BLOCK_DONE);
  }
  void FinishFile(std::string& name) override {
    if (!files.empty()) {
      FileRecord& record = files.back();
      // The count never goes back; once the control reports a size above 0, bytes is set equal to
      // it, so a finished file of size 4000 reports 4000 bytes, while a size of 0 keeps the larger
      // count.
      record.bytes = std::max<int64_t>(record.bytes, ctrl->get_XferCurrBytes());
      record.size = ctrl->get_XferCurrFileSize();
      if (record.size > 0) record.bytes = record.size;
      record.seconds = std::chrono::duration<double>(Clock::now() - record.start).count();
      record.complete = true;
      // Only downloads store a file, so `stored` stays empty for uploads.
      if (ctrl->get_XferMode() == talvex::FileDownload) record.stored = ctrl->get_XferStoredFile().kept_as;
    }
    file_open = false;
    Emit(TALVEX_EVENT_FINISH_FILE, name);
  }
  void FinishTransfer() override {
    finished = true;
    Emit(TALVEX_EVENT_FINISH_TRANSFER);
  }
  void AbortTransfer() override {
    aborted = true;
    Emit(TALVEX_EVENT_ABORT_TRANSFER);
  }

  int Run();
};

namespace {

// The one try block of the interface: the body arrives as a plain function pointer plus its
// argument, and any exception becomes TALVEX_E_INTERNAL with a message set on the handle.
int Guarded(talvex_handle* handle, int (*body)(talvex_handle*, const void*), const void* args) {
  try {
    return body(handle, args);
  } catch (const std::bad_alloc&) {
    handle->Fail("Out of memory.");
  } catch (const std::exception& error) {
    handle->Fail(std::string("Internal error: ") + error.what());
  } catch (...) {
    handle->Fail("Internal error.");
  }
  return TALVEX_E_INTERNAL;
}

// A null handle returns TALVEX_E_ARGUMENT without touching anything; otherwise the previous
// message is cleared first, so each call's message is its own.
template <typename Body>
int Call(talvex_handle* handle, Body body) {
  if (!handle) return TALVEX_E_ARGUMENT;
  handle->Fail({});
  // The capture-free lambda converts to the function pointer Guarded takes, and it gets the body
  // back through the address passed as `args`.
  return Guarded(
      handle, [](talvex_handle* h, const void* b) { return (*static_cast<const Body*>(b))(*h); }, &body);
}

// Sets the message and gives the status for a rejected argument, in one return.
int Argument(talvex_handle& handle, const std::string& message) {
  handle.Fail(message);
  return TALVEX_E_ARGUMENT;
}

// True only when a control exists and reports a transfer under way.
bool Busy(talvex_handle& handle) {
  return handle.ctrl && handle.ctrl->get_Transferring() != talvex::kFalse;
}

// Closes the port, detaches the events, then destroys the control; afterwards send and receive
// answer TALVEX_E_NO_LINE.
void CloseLine(talvex_handle& handle) {
  if (!handle.ctrl) return;
  handle.ctrl->put_PortOpen(talvex::kFalse);
  handle.ctrl->Advise(nullptr);
  handle.ctrl.reset();
}

/// Opens the control's port, reporting the control's own sentence.
int OpenControl(talvex_handle& handle) {
  // Advised before opening, so errors reported while the port opens reach the handle's message.
  handle.ctrl->Advise(&handle);
  try {
    handle.ctrl->put_PortOpen(talvex::kTrue);
  } catch (const talvex::AutomationError& error) {
    handle.Fail(std::string("The line settings cannot be used: ") + error.what() + ".");
  }
  // Success is judged by get_Connected, not by the absence of an exception.
  if (handle.ctrl->get_Connected() == talvex::kTrue) {
    handle.Fail({});
    return TALVEX_OK;
  }
  // Used when neither an exception nor HasError gave a sentence; the control is then dropped, so
  // the handle is left with no line.
  if (handle.message.empty()) handle.Fail("Can not open port " + handle.ctrl->get_Port() + ".");
  handle.ctrl->Advise(nullptr);
  handle.ctrl.reset();
  return TALVEX_E_PORT;
}

// The C interface writes 1.5 stop bits as 15; any value other than 1, 15 or 2 is rejected.
bool ToStopBits(int stop_bits, talvex::StopBitType* out) {
  switch (stop_bits) {
    case 1:
      *out = talvex::OneBit;
      return true;
    case 15:
      *out = talvex::OnePointFiveBits;
      return true;
    case 2:
      *out = talvex::TwoBits;
      return true;
    default:
      return false;
  }
}

}  // namespace

// Runs the transfer on the calling thread and maps its outcome to a status in this order: stopped,
// then finished without an abort, then aborted, else refused.
int talvex_handle::Run() {
  files.clear();
  finished = aborted = file_open = stopped = false;
  {
    std::lock_guard lock(stop_mutex);
    running_loop = &talvex::platform::MessageLoop::Current();
    // A fresh flag for each run: a stop task posted during an earlier run holds the old flag,
    // which Unregister has set false, so it does nothing.
    stop_target = std::make_shared<bool>(true);
  }
  // Unregister runs even when put_XferStart throws, so talvex_stop never posts to a loop once its
  // transfer is over.
  struct Unregister {
    talvex_handle& h;
    ~Unregister() {
      std::lock_guard lock(h.stop_mutex);
      *h.stop_target = false;
      h.running_loop = nullptr;
    }
  } unregister{*this};

  // The outcome below is read from what the events set during this call.
  ctrl->put_XferStart(talvex::kTrue);
  // A file that began and did not finish keeps what it got that far.
  if (file_open && !files.empty()) {
    FileRecord& record = files.back();
    record.seconds = std::chrono::duration<double>(Clock::now() - record.start).count();
    if (ctrl->get_XferMode() == talvex::FileDownload) record.stored = ctrl->get_XferStoredFile().partial;
  }
  file_open = false;

  bool was_stopped;
  {
    std::lock_guard lock(stop_mutex);
    was_stopped = stopped;
  }
  // A stop wins even if the transfer also reported that it finished.
  if (was_stopped) {
    if (message.empty()) message = "Transfer stopped.";
    return TALVEX_E_STOPPED;
  }
  // On success both message and reason are cleared, dropping errors reported along the way.
  if (finished && !aborted) {
    message.clear();
    reason.clear();
    return TALVEX_OK;
  }
  if (aborted) {
    if (message.empty()) message = "Transfer aborted.";
    return TALVEX_E_ABORTED;
  }
  // Neither finished nor aborted: the transfer never got going.
  if (message.empty()) message = "Transfer not started.";
  return TALVEX_E_REFUSED;
}

extern "C" {

const char* talvex_version(void) { return TALVEX_VERSION; }

const char* talvex_status_text(int status) {
  switch (status) {
    case TALVEX_OK:
      return "ok";
    case TALVEX_E_ARGUMENT:
      return "invalid argument";
    case TALVEX_E_NO_LINE:
      return "no line open";
    case TALVEX_E_PORT:
      return "port error";
    case TALVEX_E_REFUSED:
      return "transfer refused";
    case TALVEX_E_ABORTED:
      return "transfer aborted";
    case TALVEX_E_STOPPED:
      return "transfer stopped";
    case TALVEX_E_BUSY:
      return "transfer under way";
    case TALVEX_E_INTERNAL:
      return "internal error";
    default:
      return "unknown status";
  }
}

// Returns null when memory runs out.
talvex_handle* talvex_new(void) { return new (std::nothrow) talvex_handle(); }

void talvex_free(talvex_handle* handle) {
  if (!handle) return;
  try {
    // Exceptions are swallowed, so freeing cannot throw into C.
    CloseLine(*handle);
  } catch (...) {
  }
  delete handle;
}

void talvex_line_init(talvex_line* line) {
  if (!line) return;
  // The defaults: 9600 baud, 8 data bits, no parity, 1 stop bit, no flow control.
  line->baud = 9600;
  line->data_bits = 8;
  line->parity = TALVEX_PARITY_NONE;
  line->stop_bits = 1;
  line->flow = TALVEX_FLOW_NONE;
}

int talvex_open_port(talvex_handle* handle, const char* path, const talvex_line* line) {
  return Call(handle, [&](talvex_handle& h) {
    // Every check comes before CloseLine, so a rejected call leaves the current line open.
    if (!path || !*path) return Argument(h, "No port was given.");
    if (Busy(h)) return int(TALVEX_E_BUSY);
    talvex_line settings;
    talvex_line_init(&settings);
    // A null `line` means the defaults.
    if (line) settings = *line;
    talvex::StopBitType stop_bits;
    if (settings.baud <= 0) return Argument(h, "The baud rate must be positive.");
    if (settings.data_bits < 5 || settings.data_bits > 8) return Argument(h, "Data bits must be 5 to 8.");
    if (settings.parity < TALVEX_PARITY_NONE || settings.parity > TALVEX_PARITY_SPACE) {
      return Argument(h, "Unknown parity.");
    }
    if (!ToStopBits(settings.stop_bits, &stop_bits)) return Argument(h, "Stop bits must be 1, 2 or 15 (1.5).");
    if (settings.flow < TALVEX_FLOW_NONE || settings.flow > TALVEX_FLOW_HARDWARE) {
      return Argument(h, "Unknown flow control.");
    }
    CloseLine(h);
    // The line settings are set on a new control before its port is opened.
    h.ctrl.emplace();
    h.ctrl->put_Port(path);
    h.ctrl->put_BaudRate(settings.baud);
    // Data bits 5 to 8 map to the enum's 1 to 4; parity and flow pass their C values unchanged.
    h.ctrl->put_DataBits(talvex::DataBitType(settings.data_bits - 4));
    h.ctrl->put_Parity(talvex::ParityType(settings.parity));
    h.ctrl->put_StopBit(stop_bits);
    h.ctrl->put_FlowControl(talvex::FlowControlType(settings.flow));
    return OpenControl(h);
  });
}

int talvex_use_fds(talvex_handle* handle, int in_fd, int out_fd, const char* name) {
  return Call(handle, [&](talvex_handle& h) {
    if (in_fd < 0 || out_fd < 0) return Argument(h, "A descriptor is negative.");
    if (Busy(h)) return int(TALVEX_E_BUSY);
    CloseLine(h);
    // With no name, the label is "descriptor " and the input fd, e.g. "descriptor 3".
    const std::string label = name && *name ? name : "descriptor " + std::to_string(in_fd);
    std::string error;
    auto device = talvex::platform::OpenFdLine(in_fd, out_fd, label, &error);
    if (!device) {
      h.Fail("Can not use " + label + ": " + error + ".");
      return int(TALVEX_E_PORT);
    }
    talvex::platform::Environment environment;
    // The shared pointer lets the copyable function hold the device: the first call hands it over,
    // and any later call gets a null pointer.
    auto held = std::make_shared<std::unique_ptr<talvex::platform::SerialDevice>>(std::move(device));
    environment.open_device = [held](const std::string&) { return std::move(*held); };
    // The environment is fixed when the control is made, hence a new control for each line.
    h.ctrl.emplace(std::move(environment));
    // The port name appears only in messages.
    h.ctrl->put_Port(label);
    return OpenControl(h);
  });
}

int talvex_close(talvex_handle* handle) {
  return Call(handle, [](talvex_handle& h) {
    if (Busy(h)) return int(TALVEX_E_BUSY);
    CloseLine(h);
    return int(TALVEX_OK);
  });
}

// Stored on the handle only; the next send or receive applies it.
int talvex_set_protocol(talvex_handle* handle, int protocol) {
  return Call(handle, [&](talvex_handle& h) {
    if (protocol < TALVEX_XMODEM || protocol > TALVEX_KERMIT) return Argument(h, "Unknown protocol.");
    h.protocol = talvex::ProtocolType(protocol);
    return int(TALVEX_OK);
  });
}

int talvex_set_collision(talvex_handle* handle, int collision) {
  return Call(handle, [&](talvex_handle& h) {
    if (collision < TALVEX_COLLISION_OVERWRITE || collision > TALVEX_COLLISION_SKIP) {
      return Argument(h, "Unknown collision policy.");
    }
    h.collision = talvex::CollisionType(collision);
    return int(TALVEX_OK);
  });
}

int talvex_set_keep_partial(talvex_handle* handle, int keep) {
  return Call(handle, [&](talvex_handle& h) {
    // Any nonzero value keeps partial files.
    h.keep_partial = keep != 0;
    return int(TALVEX_OK);
  });
}

int talvex_set_callback(talvex_handle* handle, talvex_event_fn fn, void* user) {
  return Call(handle, [&](talvex_handle& h) {
    // A null fn stops events; Emit checks for it.
    h.callback = fn;
    h.user = user;
    return int(TALVEX_OK);
  });
}

int talvex_send(talvex_handle* handle, const char* dir, const char* const* names, size_t count) {
  return Call(handle, [&](talvex_handle& h) {
    // Checked in this order: no line, busy, then the names.
    if (!h.ctrl) {
      h.Fail("No port is open.");
      return int(TALVEX_E_NO_LINE);
    }
    if (Busy(h)) return int(TALVEX_E_BUSY);
    if (count == 0 || !names) return Argument(h, "No file to send.");
    // 1001 files at most; a count of 1001 is still accepted.
    if (count > 1001) return Argument(h, "At most 1001 files go in one transfer.");
    for (size_t i = 0; i < count; ++i) {
      if (!names[i] || !*names[i]) return Argument(h, "A file name is empty.");
    }
    if (talvex::IsXModem(h.protocol) && count > 1) return Argument(h, "XModem sends one file.");
    TalvexCtrl& ctrl = *h.ctrl;
    ctrl.put_XferProtocol(h.protocol);
    ctrl.put_XferMode(talvex::FileUpload);
    // A null or empty directory means the current one.
    ctrl.put_XferWorkDir(dir && *dir ? dir : ".");
    // The list is rebuilt for each send, so files from an earlier call never go again.
    ctrl.XferClearAllFiles();
    for (size_t i = 0; i < count; ++i) ctrl.XferAddFile(names[i]);
    return h.Run();
  });
}

int talvex_receive(talvex_handle* handle, const char* dir, const char* xmodem_name) {
  return Call(handle, [&](talvex_handle& h) {
    if (!h.ctrl) {
      h.Fail("No port is open.");
      return int(TALVEX_E_NO_LINE);
    }
    if (Busy(h)) return int(TALVEX_E_BUSY);
    // XModem carries no name, so receiving needs one; other protocols ignore `xmodem_name`.
    if (talvex::IsXModem(h.protocol) && (!xmodem_name || !*xmodem_name)) {
      return Argument(h, "XModem carries no file name: give the name to store the file under.");
    }
    TalvexCtrl& ctrl = *h.ctrl;
    ctrl.put_XferProtocol(h.protocol);
    ctrl.put_XferMode(talvex::FileDownload);
    ctrl.put_XferWorkDir(dir && *dir ? dir : ".");
    ctrl.XferClearAllFiles();
    ctrl.put_XferCollision(h.collision);
    ctrl.put_XferKeepPartial(h.keep_partial ? talvex::kTrue : talvex::kFalse);
    if (talvex::IsXModem(h.protocol)) ctrl.XferSetDstFile(xmodem_name);
    return h.Run();
  });
}

// Meant to be called from another thread while a transfer runs; it skips Call, so it leaves the
// message alone, and with no transfer under way it returns TALVEX_OK and does nothing.
int talvex_stop(talvex_handle* handle) {
  if (!handle) return TALVEX_E_ARGUMENT;
  try {
    std::lock_guard lock(handle->stop_mutex);
    if (!handle->running_loop) return TALVEX_OK;
    // The task keeps its own copy of the shared flag, so it can tell whether the run it was meant
    // for is still going.
    handle->running_loop->Post([handle, target = handle->stop_target] {
      // On the transfer's own thread, inside one of its yields.
      if (!*target) return;
      {
        // Marked under the mutex, so Run reads a value written before it looks.
        std::lock_guard inner(handle->stop_mutex);
        handle->stopped = true;
      }
      // Asks the control to end the transfer; Run then returns TALVEX_E_STOPPED.
      handle->ctrl->put_XferStop(talvex::kTrue);
    });
    return TALVEX_OK;
  } catch (...) {
    return TALVEX_E_INTERNAL;
  }
}

// 0 for a null handle.
size_t talvex_file_count(const talvex_handle* handle) { return handle ? handle->files.size() : 0; }

// The strings point into the handle's records and last until the next transfer clears them or the
// handle is freed.
int talvex_file_result_at(const talvex_handle* handle, size_t index, talvex_file_result* out) {
  if (!handle || !out || index >= handle->files.size()) return TALVEX_E_ARGUMENT;
  const FileRecord& record = handle->files[index];
  out->name = record.name.c_str();
  out->stored = record.stored.c_str();
  out->bytes = record.bytes;
  out->size = record.size;
  out->seconds = record.seconds;
  out->complete = record.complete ? 1 : 0;
  return TALVEX_OK;
}

// Never null: a null handle gives an empty string.
const char* talvex_message(const talvex_handle* handle) { return handle ? handle->message.c_str() : ""; }

const char* talvex_os_reason(const talvex_handle* handle) { return handle ? handle->reason.c_str() : ""; }

// Wraps the cable in an opaque type that C can hold.
struct talvex_cable {
  talvex::platform::NullModemCable cable;
  explicit talvex_cable(int32_t line_baud) : cable(line_baud) {}
};

talvex_cable* talvex_cable_new(int32_t line_baud) {
  // Negative rates are rejected; 0 gives an unpaced cable, as the benches use it.
  if (line_baud < 0) return nullptr;
  try {
    return new talvex_cable(line_baud);
  } catch (...) {
    return nullptr;
  }
}

// End 0 is A and end 1 is B; the strings belong to the cable, and any other end gives null.
const char* talvex_cable_end(const talvex_cable* cable, int end) {
  if (!cable) return nullptr;
  if (end == 0) return cable->cable.EndA().c_str();
  if (end == 1) return cable->cable.EndB().c_str();
  return nullptr;
}

// Deleting a null cable does nothing.
void talvex_cable_free(talvex_cable* cable) { delete cable; }

}  // extern "C"
