// Sends one file with YModem from one control to another over the virtual
// null-modem cable, through nothing but the installed public API, and checks
// that the copy is byte-identical. Exit status 0 when it is.
#include <stdlib.h>
#include <talvex/talvex.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

struct Outcome : talvex::TalvexEvents {
  explicit Outcome(std::string side) : side(std::move(side)) {}
  void HasError(std::string& message) override { std::cerr << side << ": " << message << "\n"; }
  void DoInit() override {
    if (!began) started.set_value();
    began = true;
  }
  void FinishTransfer() override { finished = true; }
  std::string side;
  std::promise<void> started;
  bool began = false;
  bool finished = false;
};

// One end of the cable: the port opened, one transfer run, the port closed.
void RunEnd(const std::string& port, talvex::ActionType mode, const std::string& dir, Outcome& outcome) {
  talvex::TalvexCtrl ctrl;
  ctrl.Advise(&outcome);
  ctrl.put_Port(port);
  ctrl.put_BaudRate(115200);
  ctrl.put_XferProtocol(talvex::YModem);
  ctrl.put_XferMode(mode);
  ctrl.put_XferWorkDir(dir);
  if (mode == talvex::FileUpload) ctrl.XferAddFile("payload.bin");
  ctrl.put_PortOpen(talvex::kTrue);
  if (ctrl.get_Connected() != talvex::kFalse) ctrl.put_XferStart(talvex::kTrue);
  ctrl.put_PortOpen(talvex::kFalse);
  ctrl.Advise(nullptr);
}

std::vector<char> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main() {
  char base_template[] = "/tmp/talvex-consumer-XXXXXX";
  const char* base = mkdtemp(base_template);
  if (base == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string outgoing = std::string(base) + "/out";
  const std::string incoming = std::string(base) + "/in";
  std::vector<char> payload(40000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = char((i * 7919u) >> 3);
  std::filesystem::create_directory(outgoing);
  std::filesystem::create_directory(incoming);
  std::ofstream(outgoing + "/payload.bin", std::ios::binary).write(payload.data(), std::streamsize(payload.size()));

  talvex::platform::NullModemCable cable;
  Outcome sender("sender");
  Outcome receiver("receiver");
  std::thread sending([&] { RunEnd(cable.EndA(), talvex::FileUpload, outgoing, sender); });
  // Opening a port discards what waits in it, so the receiver's first call
  // for the file must come after the sender has opened its end.
  sender.started.get_future().wait_for(std::chrono::seconds(10));
  RunEnd(cable.EndB(), talvex::FileDownload, incoming, receiver);
  sending.join();

  const bool identical = ReadAll(incoming + "/payload.bin") == payload;
  std::filesystem::remove_all(base);
  if (!sender.finished || !receiver.finished || !identical) {
    std::cerr << "consumer: the YModem copy failed (sender " << (sender.finished ? "finished" : "did not finish")
              << ", receiver " << (receiver.finished ? "finished" : "did not finish") << ", copy "
              << (identical ? "identical" : "differs") << ")\n";
    return 1;
  }
  std::cout << "consumer: " << payload.size() << " bytes sent with YModem and received intact\n";
  return 0;
}
