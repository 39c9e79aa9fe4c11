// quorin-station's command line: a bad sequence file or serial number ends
// the run before anything reaches the engine, with the exit status and the
// one line that says why.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Reads the whole file as bytes, so a stream the program never wrote to (its redirect file exists
// but is empty) compares equal to "".
std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A UDP port on 127.0.0.1 that plays an engine which never answers; it
// only counts what arrives.
class SilentEngine {
 public:
  // Binding to port 0 on loopback lets the kernel choose a free port; getsockname then reads back
  // which port it chose, so parallel tests never share one.
  SilentEngine() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentEngine() { close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // poll with a zero timeout never blocks, and each recv consumes one datagram, so a second call
  // counts only datagrams that arrived after the first.
  int datagramsWaiting() const {
    int count = 0;
    char buf[2048];
    pollfd p{fd_, POLLIN, 0};
    while (poll(&p, 1, 0) > 0 && recv(fd_, buf, sizeof(buf), 0) >= 0) ++count;
    return count;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// status stays -1 when the program did not exit normally, for example when a signal killed it.
struct Cli {
  int status = -1;
  std::string out, err;
};

class StationCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quorin-station-cli-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // The `(void)!` discards system's result without a warning; the directory and all files written
  // into it go.
  void TearDown() override { (void)!system(("rm -rf '" + dir_ + "'").c_str()); }

  // The temporary ofstream is flushed and closed at the end of its statement, so the file is
  // complete before its path is handed to the program.
  std::string file(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  // Each argument is single-quoted, so an empty string or one with a space or tab still reaches
  // the program as exactly one argument; stdout and stderr go to files that are read back once
  // system returns.
  Cli run(const std::vector<std::string>& args) {
    std::string command = QUORIN_STATION_BIN;
    for (const std::string& a : args) command += " '" + a + "'";
    command += " > '" + dir_ + "/out' 2> '" + dir_ + "/err'";
    Cli cli;
    int st = system(command.c_str());
    cli.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    cli.out = readWhole(dir_ + "/out");
    cli.err = readWhole(dir_ + "/err");
    return cli;
  }

  std::string dir_;
};

const char* kGood =
    R"({"name": "n", "version": "1", "unit": [{"name": "version", "command": "version", "reply": "9.du63175"}]})";

TEST_F(StationCliTest, InvalidSequenceExitsWith65AndSendsNothing) {
  SilentEngine engine;
  std::string bad = file("bad.json", R"({"name": "n", "version": "1", "unit": [{"name": "a", "command": "cpuid",
      "values": ["v"], "limts": {}}]})");
  // Both commands must reject the same file with the same message, since the sequence is checked
  // before either does anything else.
  for (const char* command : {"check", "run"}) {
    std::vector<std::string> args = {command, "--sequence", bad};
    // Only run needs a serial number, an engine and a store; check reads the sequence alone.
    if (std::string(command) == "run") {
      args.insert(args.end(), {"--sn", "QB-1", "--engine", engine.address(), "--db", dir_ + "/r.db"});
    }
    Cli cli = run(args);
    EXPECT_EQ(cli.status, 65) << command;
    EXPECT_EQ(cli.err, "quorin-station: " + bad + ": unit[0].limts: unknown key\n") << command;
    EXPECT_EQ(cli.out, "") << command;
  }
  EXPECT_EQ(engine.datagramsWaiting(), 0);
  // access returns nonzero when the file is absent.
  EXPECT_NE(access((dir_ + "/r.db").c_str(), F_OK), 0) << "no store is made for a run that never starts";
}

TEST_F(StationCliTest, BadSerialNumbersExitWith64AndSendNothing) {
  SilentEngine engine;
  std::string sequence = file("good.json", kGood);
  // An empty serial number, 64 characters (one more than the longest accepted), a space, a tab and
  // a control character.
  const std::string cases[] = {"", std::string(64, 'Q'), "QB 1", "QB\t1", "QB\x01"};
  for (const std::string& sn : cases) {
    Cli cli = run({"run", "--sequence", sequence, "--sn", sn, "--engine", engine.address(), "--db", dir_ + "/r.db"});
    EXPECT_EQ(cli.status, 64) << sn;
    // rfind with position 0 only matches at the start, so this tests that the message begins with
    // the prefix.
    EXPECT_EQ(cli.err.rfind("quorin-station: bad serial number: ", 0), 0u) << cli.err;
  }
  EXPECT_EQ(engine.datagramsWaiting(), 0);
}

TEST_F(StationCliTest, CheckPrintsTheSteps) {
  Cli cli = run({"check", "--sequence", file("good.json", kGood)});
  EXPECT_EQ(cli.status, 0) << cli.err;
  // The good sequence sets no timeout, and the listing shows 30 s for its one step.
  EXPECT_EQ(cli.out, dir_ + "/good.json: sequence \"n\" version 1, 0 setup, 1 unit, 0 cleanup steps\n" +
                         "unit      1 version: version  (timeout 30 s, reply \"9.du63175\")\n");
}

TEST_F(StationCliTest, BadCommandLinesExitWith64) {
  std::string sequence = file("good.json", kGood);
  const std::vector<std::string> cases[] = {
      {},
      {"dance"},
      {"run", "--sequence", sequence},
      {"run", "--sequence", sequence, "--sn", "QB-1", "--engine", "127.0.0.1:99999"},
      {"run", "--sequence", sequence, "--sn", "QB-1", "--db", "a", "--config", "b"},
      {"check", "--sequence", sequence, "--var", "=x"},
      {"check", "--sn", "QB-1", "--sequence", sequence},
  };
  // The failure message names the subcommand, or nothing for the empty command line.
  for (const auto& args : cases) EXPECT_EQ(run(args).status, 64) << (args.empty() ? "" : args[0]);
}

// `serve` is the panel program beside the station; a station copied
// without it says what is missing instead of failing quietly.
TEST_F(StationCliTest, ServeWithoutItsPanelProgramSaysWhatIsMissing) {
  // The copy sits in the temporary directory, where nothing named quorin-station-serve exists, so
  // the expected message names the path beside the copy.
  std::string copy = dir_ + "/quorin-station";
  ASSERT_EQ(system(("cp '" QUORIN_STATION_BIN "' '" + copy + "'").c_str()), 0);
  std::string command = "'" + copy + "' serve --sequence '" + file("good.json", kGood) + "' 2> '" + dir_ + "/err'";
  int st = system(command.c_str());
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 2);
  EXPECT_EQ(readWhole(dir_ + "/err"),
            "quorin-station: serve needs " + dir_ + "/quorin-station-serve: No such file or directory\n");
}

}  // namespace
