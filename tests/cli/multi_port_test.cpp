// `talvex send` and `talvex receive` on several ports at once, against real
// lrzsz peers, each behind a socat pty pair; and the --json report.
#include <signal.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/peer_process.h"
#include "tests/fakes/temp_dir.h"
#include "gtest/gtest.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::PeerOptions;
using testing::PeerProcess;
using testing::TempDir;

std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(size);
  for (auto& b : bytes) b = uint8_t(random());
  return bytes;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class MultiPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* binary = std::getenv("TALVEX_BINARY");
    ASSERT_TRUE(binary != nullptr && *binary != '\0') << "TALVEX_BINARY is not set";
    binary_ = binary;
  }

  /// Two ptys joined by socat: ours at dir/aN, the peer's at dir/bN. When
  /// the peer dies, socat ends and our end hangs up, as a cable pulled out.
  void Link(const std::string& socat, int n) {
    PeerOptions options;
    options.program = socat;
    options.args = {"pty,raw,echo=0,link=" + dir_ / ("a" + std::to_string(n)),
                    "pty,raw,echo=0,link=" + dir_ / ("b" + std::to_string(n))};
    options.tty = "/dev/null";
    options.limit = milliseconds(120000);
    links_.push_back(std::make_unique<PeerProcess>(options));
    std::string error;
    ASSERT_TRUE(links_.back()->Start(&error)) << error;
    for (int i = 0; i < 200 && !(fs::exists(dir_ / ("a" + std::to_string(n))) &&
                                 fs::exists(dir_ / ("b" + std::to_string(n))));
         ++i) {
      std::this_thread::sleep_for(milliseconds(20));
    }
  }

  std::unique_ptr<PeerProcess> Peer(const std::string& program, std::vector<std::string> args, int n,
                                    const std::string& cwd) {
    PeerOptions options;
    options.program = program;
    options.args = std::move(args);
    options.tty = dir_ / ("b" + std::to_string(n));
    options.cwd = cwd;
    options.log_path = cwd + "/peer.log";
    options.drain_shim = true;
    auto peer = std::make_unique<PeerProcess>(options);
    std::string error;
    EXPECT_TRUE(peer->Start(&error)) << error;
    return peer;
  }

  /// The command, with its stdout in dir/out.json and stderr in dir/err.txt.
  std::unique_ptr<PeerProcess> Talvex(std::vector<std::string> args) {
    std::ofstream(dir_ / "out.json").close();
    PeerOptions options;
    options.program = binary_;
    options.args = std::move(args);
    options.tty = dir_ / "out.json";
    options.log_path = dir_ / "err.txt";
    options.limit = milliseconds(120000);
    auto talvex = std::make_unique<PeerProcess>(options);
    std::string error;
    EXPECT_TRUE(talvex->Start(&error)) << error;
    return talvex;
  }

  TempDir dir_;
  std::string binary_;
  std::vector<std::unique_ptr<PeerProcess>> links_;
};

// Three boards at once, the third pulled away in the middle of its file: the
// other two still get identical copies, the exit status is 1 and names the
// port that failed, and the report says which port did what.
TEST_F(MultiPortTest, ThreeReceiversAtOnceOneKilledMidway) {
  TALVEX_FIND_PEER(rb, "rb");
  TALVEX_FIND_PEER(socat, "socat");
  const auto data = RandomBytes(300000, 7);
  const std::string file = dir_ / "image.bin";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));

  std::vector<std::unique_ptr<PeerProcess>> peers;
  for (int n = 0; n < 3; ++n) {
    Link(socat, n);
    fs::create_directories(dir_ / ("r" + std::to_string(n)));
    peers.push_back(Peer(rb, {}, n, dir_ / ("r" + std::to_string(n))));
  }
  auto talvex = Talvex({"send", "-p", "ymodem", "-b", "115200", "--port", dir_ / "a0", "--port", dir_ / "a1", "--port",
                        dir_ / "a2", "--json", file});

  // Kill the third receiver once part of the file has arrived.
  const std::string victim = dir_ / "r2/image.bin";
  bool midway = false;
  for (int i = 0; i < 3000 && !midway; ++i) {
    struct stat info {};
    midway = ::stat(victim.c_str(), &info) == 0 && info.st_size > 8192 && info.st_size < off_t(data.size());
    if (!midway) std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(midway) << "the third receiver never got part of the file";
  peers[2]->Kill();

  const testing::PeerExit exit = talvex->Wait(seconds(90));
  const std::string out = Slurp(dir_ / "out.json");
  const std::string err = Slurp(dir_ / "err.txt");
  EXPECT_EQ(exit.exit_code, 1) << exit.Describe() << "\n" << out << err;
  for (int n = 0; n < 2; ++n) {
    EXPECT_TRUE(peers[n]->Wait(seconds(20)).Succeeded()) << peers[n]->Log();
    EXPECT_TRUE(Slurp(dir_ / ("r" + std::to_string(n)) + "/image.bin") == std::string(data.begin(), data.end()))
        << "receiver " << n;
  }
  const std::string a0 = dir_ / "a0";
  const std::string a2 = dir_ / "a2";
  EXPECT_NE(out.find("{\"port\":\"" + a0 + "\",\"outcome\":\"finished\",\"ok\":true,\"bytes\":300000"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("{\"port\":\"" + a2 + "\",\"outcome\":\"aborted\",\"ok\":false"), std::string::npos) << out;
  EXPECT_NE(out.find("\"ok\":false,\"ports\""), std::string::npos) << out;
  EXPECT_EQ(out.find("\"message\":\"\""), std::string::npos) << "a failure without a reason: " << out;
  EXPECT_NE(err.find("talvex: failed on 1 of 3 ports: " + a2), std::string::npos) << err;
  // With --json the table goes to stderr, so that stdout is the document alone.
  EXPECT_NE(err.find("PORT"), std::string::npos) << err;
  EXPECT_EQ(out.find("PORT"), std::string::npos) << out;
}

// Received on two ports, files of the same name from two boards land in a
// directory per port; neither overwrites the other. The JSON stays valid
// with a quote and a byte that is not UTF-8 in a file name.
TEST_F(MultiPortTest, ReceivingOnTwoPortsKeepsEachPortsFilesApart) {
  TALVEX_FIND_PEER(sb, "sb");
  TALVEX_FIND_PEER(socat, "socat");
  const std::string name = "log\"1\"-\xFF.txt";
  std::vector<std::vector<uint8_t>> sent;
  std::vector<std::unique_ptr<PeerProcess>> peers;
  for (int n = 0; n < 2; ++n) {
    Link(socat, n);
    const std::string from = dir_ / ("s" + std::to_string(n));
    fs::create_directories(from);
    sent.push_back(RandomBytes(20000 + 1000 * n, 11 + n));
    std::ofstream(from + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(sent.back().data()), std::streamsize(sent.back().size()));
  }
  fs::create_directories(dir_ / "in");
  auto talvex = Talvex({"receive", "-p", "ymodem", "-b", "115200", "--port", dir_ / "a0", "--port", dir_ / "a1",
                        "-d", dir_ / "in", "--json"});
  std::this_thread::sleep_for(milliseconds(300));
  for (int n = 0; n < 2; ++n) peers.push_back(Peer(sb, {name}, n, dir_ / ("s" + std::to_string(n))));

  const testing::PeerExit exit = talvex->Wait(seconds(60));
  const std::string out = Slurp(dir_ / "out.json");
  EXPECT_EQ(exit.exit_code, 0) << exit.Describe() << "\n" << out << Slurp(dir_ / "err.txt");
  for (int n = 0; n < 2; ++n) {
    EXPECT_TRUE(peers[n]->Wait(seconds(20)).Succeeded()) << peers[n]->Log();
    std::string port_dir = dir_ / ("a" + std::to_string(n));
    port_dir = port_dir.substr(1);  // the port's path, with "/" as "-"
    std::replace(port_dir.begin(), port_dir.end(), '/', '-');
    EXPECT_TRUE(Slurp(dir_ / "in/" + port_dir + "/" + name) == std::string(sent[n].begin(), sent[n].end()))
        << "port " << n;
  }
  EXPECT_NE(out.find("\"name\":\"log\\\"1\\\"-\xEF\xBF\xBD.txt\""), std::string::npos) << out;
  if (::access("/usr/bin/python3", X_OK) == 0) {
    const std::string check = "/usr/bin/python3 -m json.tool '" + dir_ / "out.json" + "' >/dev/null";
    EXPECT_EQ(std::system(check.c_str()), 0) << out;
  }
}

// Ctrl-C stops every port, each one's peer hears the abort, and the exit
// status is that of the signal.
TEST_F(MultiPortTest, CtrlCStopsEveryPort) {
  TALVEX_FIND_PEER(rb, "rb");
  TALVEX_FIND_PEER(socat, "socat");
  const auto data = RandomBytes(2 << 20, 9);
  const std::string file = dir_ / "big.bin";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  std::vector<std::unique_ptr<PeerProcess>> peers;
  for (int n = 0; n < 2; ++n) {
    Link(socat, n);
    fs::create_directories(dir_ / ("r" + std::to_string(n)));
    peers.push_back(Peer(rb, {}, n, dir_ / ("r" + std::to_string(n))));
  }
  auto talvex = Talvex({"send", "-p", "ymodem", "--port", dir_ / "a0", "--port", dir_ / "a1", file});
  for (int i = 0; i < 3000; ++i) {
    struct stat a {}, b {};
    if (::stat((dir_ / "r0/big.bin").c_str(), &a) == 0 && ::stat((dir_ / "r1/big.bin").c_str(), &b) == 0 &&
        a.st_size > 4096 && b.st_size > 4096) {
      break;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  ::kill(talvex->pid(), SIGINT);
  const testing::PeerExit exit = talvex->Wait(seconds(30));
  EXPECT_EQ(exit.exit_code, 130) << exit.Describe() << Slurp(dir_ / "err.txt");
  for (int n = 0; n < 2; ++n) {
    const testing::PeerExit peer = peers[n]->Wait(seconds(20));
    EXPECT_TRUE(peer.exited && !peer.timed_out) << "peer " << n << " kept waiting: " << peer.Describe();
  }
}

}  // namespace
}  // namespace talvex
