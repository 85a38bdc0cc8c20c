#pragma once
// The fixture of the interop tests: our control on one end of a virtual
// null-modem cable, a real peer program on the other with the tty as its
// stdin and stdout, each in a directory of its own; and the checks that
// both ends succeeded and that the copies are identical.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/null_modem.h"
#include "tests/fakes/loopback.h"
#include "tests/fakes/peer_process.h"
#include "tests/fakes/temp_dir.h"
#include "tests/fakes/transfer_run.h"

namespace talvex::testing {

/// A file of an interop test: its name and its content.
struct PeerFile {
  std::string name;
  std::vector<uint8_t> content;
};

class PeerInterop : public ::testing::Test {
 protected:
  using seconds = std::chrono::seconds;

  /// `line_baud` paces the cable as NullModemCable does; 0 relays at once.
  explicit PeerInterop(int32_t line_baud = 0) : cable_(line_baud) {}

  struct Outcome {
    ControlResult ours;
    PeerExit peer;
    std::string peer_log;
    std::chrono::steady_clock::duration peer_outlived{};  // how long the peer ran on after our side ended
    std::string setup_error;
    std::string Trace() const {
      return (setup_error.empty() ? "" : "\n" + setup_error) + "\nour events:\n" + ours.Events() +
             "peer: " + peer.Describe() + "\npeer log:\n" + peer_log;
    }
  };

  /// Our job on end A, `program` `args` on end B in the peer's directory.
  /// The sender starts first. After `limit` our control is stopped, and the
  /// peer is killed peer_grace_ later; with `stop_after` our control is
  /// stopped as soon as it has raised that event.
  Outcome Run(const ControlJob& job, const std::string& program, const std::vector<std::string>& args,
              seconds limit = seconds(60), const std::string& stop_after = "") {
    PeerOptions peer;
    peer.program = program;
    peer.args = args;
    peer.tty = cable_.EndB();
    peer.cwd = theirs_.path();
    peer.log_path = logs_ / "peer.log";
    peer.drain_shim = true;
    peer.limit = limit + peer_grace_;
    TransferOptions options;
    options.limit = limit;
    options.peer_grace = peer_grace_;
    options.stop_after = stop_after;
    options.late_start = late_start_;
    const bool upload = job.mode == FileUpload;
    const TransferEnd ours = TransferEnd::Ours(job, setup_);
    const TransferEnd theirs = TransferEnd::Peer(peer);
    const TransferResult r = upload ? RunTransfer(ours, theirs, options) : RunTransfer(theirs, ours, options);
    const EndResult& our_end = upload ? r.sender : r.receiver;
    const EndResult& their_end = upload ? r.receiver : r.sender;
    EXPECT_EQ(r.setup_error, "");
    return Outcome{our_end.control, their_end.peer, their_end.peer_log, their_end.ended - our_end.ended, r.setup_error};
  }

  ControlJob Job(ProtocolType protocol, ActionType mode) {
    return ControlJob{cable_.EndA(), protocol, mode, ours_.path(), {}, "", 115200};
  }

  /// Our control sends `files`; `program` `args` receives them.
  Outcome Send(ProtocolType protocol, const std::vector<PeerFile>& files, const std::string& program,
               const std::vector<std::string>& args, seconds limit = seconds(60), const std::string& stop_after = "") {
    ControlJob job = Job(protocol, FileUpload);
    for (const auto& f : files) {
      ours_.Write(f.name, f.content);
      job.files.push_back(f.name);
    }
    return Run(job, program, args, limit, stop_after);
  }

  /// `program` `args` sends `files`, their names appended to `args`; our
  /// control receives them, an XModem file under `dst`.
  Outcome Receive(ProtocolType protocol, const std::vector<PeerFile>& files, const std::string& program,
                  std::vector<std::string> args, const std::string& dst = "", seconds limit = seconds(60)) {
    ControlJob job = Job(protocol, FileDownload);
    job.dst_file = dst;
    for (const auto& f : files) {
      theirs_.Write(f.name, f.content);
      args.push_back(f.name);
    }
    return Run(job, program, args, limit);
  }

  static void ExpectBothSucceeded(const Outcome& o) {
    EXPECT_TRUE(o.ours.Finished() && o.peer.Succeeded())
        << "our side " << (o.ours.Finished() ? "finished" : "did not finish") << ", the peer "
        << (o.peer.Succeeded() ? "succeeded" : "failed") << o.Trace();
  }

  static void ExpectCopy(const TempDir& dir, const std::string& name, const std::vector<uint8_t>& expected,
                         const Outcome& o) {
    const bool exists = std::filesystem::exists(dir / name);
    const std::vector<uint8_t> got = dir.Read(name);
    EXPECT_TRUE(exists && got == expected)
        << name << ": " << (exists ? FirstDifference(expected, got) : "missing") << o.Trace();
  }

  /// Both ends succeeded and each of `files` arrived identical in `dir`.
  static void ExpectCopies(const TempDir& dir, const std::vector<PeerFile>& files, const Outcome& o) {
    ExpectBothSucceeded(o);
    for (const auto& f : files) ExpectCopy(dir, f.name, f.content, o);
  }

  platform::NullModemCable cable_;
  TempDir ours_;    // our control's work directory
  TempDir theirs_;  // the peer's working directory
  TempDir logs_;
  seconds peer_grace_{10};
  /// The end started second (the peer, when our control sends) starts this
  /// much later than it would.
  std::chrono::milliseconds late_start_{0};
  /// Runs on our control before its transfer (the additions a test turns on).
  std::function<void(TalvexCtrl&)> setup_;
};

}  // namespace talvex::testing
