// quorin-ctl as the station engineer runs it: what it prints and how it
// exits, first against the real engine (in a private network namespace, so
// port 6062 is ours), then against a scripted UI peer that plays the
// engine's side of a long task, so the polling rules are pinned exactly.
#include <string>
#include <vector>

#include "engine_process.h"

namespace {

// Outcome of one quorin-ctl run. The status is the exit code, or 128 plus the signal number when
// the child was killed. It stays -1 only when no child was ever waited for. The out and err fields
// hold the whole text of the two capture files.
struct CtlRun {
  int status = -1;
  std::string out;
  std::string err;
};

// A quorin-ctl child with its standard output and error in two files.
class CtlProcess {
 public:
  explicit CtlProcess(const std::string& dir) : dir_(dir) {}

  // The parent returns at once with the child's pid. The child truncates ctl.out and ctl.err in
  // dir_, points descriptors 1 and 2 at them and execs the quorin-ctl binary with args; it exits
  // 127 if execv returns. Runs that share a directory overwrite each other's files, so each run
  // must be finished before the next starts.
  void start(const std::vector<std::string>& args) {
    pid_ = fork();
    if (pid_ != 0) return;
    int out = open((dir_ + "/ctl.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open((dir_ + "/ctl.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    // The binary path doubles as argv[0], the arguments follow, and the trailing nullptr ends the
    // list as execv requires.
    std::vector<char*> argv{const_cast<char*>(QUORIN_CTL_BIN)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }

  // Non-blocking check. Once the child is reaped, its status is kept and pid_ becomes -1, so
  // finish() and the destructor never wait on it again. With no child at all it reports true.
  bool exited() {
    if (pid_ <= 0) return true;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
    pid_ = -1;
    // A normal exit gives its own code; a signal gives 128 plus its number, e.g. SIGKILL (9) gives
    // 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
  }

  // Blocks until the child ends, unless exited() already reaped it, so both files are complete
  // before they are read.
  CtlRun finish() {
    if (pid_ > 0) {
      int st = 0;
      waitpid(pid_, &st, 0);
      pid_ = -1;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return CtlRun{status_, readWholeFile(dir_ + "/ctl.out"), readWholeFile(dir_ + "/ctl.err")};
  }

  // A child still running, e.g. after an ASSERT left the test early, is killed and reaped so no
  // quorin-ctl outlives its case.
  ~CtlProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// One blocking run: start, wait, collect.
CtlRun runCtl(const std::string& dir, const std::vector<std::string>& args) {
  CtlProcess ctl(dir);
  ctl.start(args);
  return ctl.finish();
}

// ---- against the engine ----

class CtlEngineTest : public ::testing::Test {
 protected:
  // Each case starts only after a "w version" exchange has been answered, so every case finds the
  // engine already serving.
  void SetUp() override {
    ASSERT_TRUE(enterPrivateNetwork()) << "needs root for a private network namespace";
    dir_ = makeTempDir("quorin-ctl");
    ASSERT_FALSE(dir_.empty());
    std::string cfg = privateStationConfig(dir_);
    ASSERT_FALSE(cfg.empty());
    ASSERT_TRUE(engine_.start({QUORIN_BIN, cfg}, dir_ + "/engine.out"));
    UiClient ui;
    ASSERT_EQ(ui.sendUntilAnswered("w version"), "w ACK");
    ASSERT_EQ(ui.receive(), "w OK 9.du63175");
  }
  // A SIGTERM stop must end the engine with status 4, as in the main tests.
  void TearDown() override { EXPECT_EQ(engine_.stop(SIGTERM), 4); }

  ChildProcess engine_;
  std::string dir_;
};

struct CtlCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string out;
};

// Exit status follows the reply: 0 for OK, 2 for NAK, 1 for ERR. Without --tag the tag is "ctl",
// and an empty argument leaves an empty tag before " ERR". With --ack-only the acknowledge alone
// is a success.
TEST_F(CtlEngineTest, OutcomesAndPrintedReplies) {
  const CtlCase cases[] = {
      {"immediate OK", {"version"}, 0, "ctl ACK\nctl OK 9.du63175\n"},
      {"own tag", {"--tag", "t7", "version"}, 0, "t7 ACK\nt7 OK 9.du63175\n"},
      {"unknown word", {"--tag", "t7", "dance"}, 2, "t7 NAK unknown command 'dance'\n"},
      {"one-word request", {""}, 1, " ERR UI指令不完整\n"},
      {"multi-line answer printed as received",
       {"help", "stop"},
       0,
       "ctl ACK\nctl OK \nstop tone     - 停止发送射频单音\nstop spectrum - 停止发送射频频谱\n"},
      {"progress query with nothing deposited", {"?"}, 0, "ctl OK \n"},
      {"acknowledge is enough when asked", {"--ack-only", "getprop", "6"}, 0, "ctl ACK\n"},
  };
  // Cases run one after another in the shared directory; the case name labels each failure.
  for (const CtlCase& c : cases) {
    CtlRun run = runCtl(dir_, c.args);
    EXPECT_EQ(run.status, c.status) << c.name;
    EXPECT_EQ(run.out, c.out) << c.name;
  }
}

// Requests whose success sends no final line end well after a short grace
// period; a failure line within it still decides the outcome.
TEST_F(CtlEngineTest, RequestsWithoutAFinalLineEndByTheirOutcome) {
  // Acknowledged, or even unanswered, requests of these kinds exit 0; only the reset's ERR line
  // changes the status to 1. stderr is appended to the failure message to show why a run ended as
  // it did.
  const CtlCase cases[] = {
      {"unknown catalogue page", {"getprop", "6"}, 0, "ctl ACK\n"},
      {"analyzer bench operation", {"check", "acpower"}, 0, "ctl ACK\n"},
      {"analyzer probe, not even acknowledged", {"ta2", "x"}, 0, ""},
      {"failing reset sends its failure",
       {"reset", "nosuchif0", "SN1"},
       1,
       "ctl ACK\nctl ERR SIOCGIFINDEX: No such device\n"},
  };
  for (const CtlCase& c : cases) {
    CtlRun run = runCtl(dir_, c.args);
    EXPECT_EQ(run.status, c.status) << c.name << run.err;
    EXPECT_EQ(run.out, c.out) << c.name;
  }
}

// Bad options are refused before anything is sent: status 64 and an empty stdout. No engine runs
// here, so no namespace is needed. Each failure is labelled with the first argument, or nothing
// when there are no arguments.
TEST(CtlCommandLineTest, BadOptionsExitWith64) {
  const std::vector<std::string> cases[] = {
      {},
      {"--tag", "a b", "version"},
      {"--tag", "", "version"},
      {"--port", "70000", "version"},
      {"--port", "62x", "version"},
      {"--timeout", "-1", "version"},
      {"--timeout"},
      {"--colour", "version"},
  };
  std::string dir = makeTempDir("quorin-ctl");
  for (const auto& args : cases) {
    CtlRun run = runCtl(dir, args);
    EXPECT_EQ(run.status, 64) << (args.empty() ? "" : args[0]);
    EXPECT_EQ(run.out, "");
  }
}

// ---- against a scripted peer ----

// Plays the engine: answers the request, then each poll "t ?" in turn with
// the next group of datagrams. Stops early when quorin-ctl has exited.
class ScriptedEngine {
 public:
  // Binding loopback to port 0 lets the kernel pick a free port, which getsockname reads back.
  // Each case gets its own peer on its own port, passed with --port.
  ScriptedEngine() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~ScriptedEngine() { close(fd_); }
  int port() const { return port_; }

  // Returns the datagrams received, in order.
  std::vector<std::string> play(CtlProcess* ctl, const std::vector<std::vector<std::string>>& answers) {
    // For each group, waits for one datagram (the request first, then one poll per later group),
    // records it and sends back every reply in the group. When receive fails, e.g. after
    // quorin-ctl has exited, the loop stops and the remaining groups go unused.
    std::vector<std::string> received;
    for (const auto& group : answers) {
      sockaddr_in from{};
      std::string text;
      if (!receive(ctl, &text, &from)) break;
      received.push_back(text);
      for (const auto& reply : group) {
        // Replies go to the address and port the datagram came from, which is quorin-ctl's own
        // socket.
        sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof(from));
      }
    }
    return received;
  }

 private:
  // Waits in 50 ms slices, for up to 30000 ms in all. A datagram longer than 8192 bytes is
  // truncated.
  bool receive(CtlProcess* ctl, std::string* text, sockaddr_in* from) {
    for (int waited = 0; waited < 30000; waited += 50) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) {
        char buf[8192];
        socklen_t len = sizeof(*from);
        ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(from), &len);
        if (n < 0) return false;
        text->assign(buf, static_cast<size_t>(n));
        return true;
      }
      // Checked only after an empty slice, so a datagram already queued is still read. A finished
      // quorin-ctl ends play within about 50 ms.
      if (ctl->exited()) return false;
    }
    return false;
  }

  int fd_;
  int port_ = 0;
};

struct ScriptCase {
  const char* name;
  std::vector<std::vector<std::string>> answers;  // to the request, then to each poll
  int status;
  std::string out;
};

// Trace of the first case: ACK; poll 1 gets WIP 1/3; poll 2 gets an empty-text "t OK ", which is
// neither printed nor final; poll 3 gets WIP 2/3; poll 4 gets WIP 3/3 and "t OK done", which ends
// the run with 0. A repeated WIP is printed once. "t OK" with no space is final. Another tag's OK
// is printed but does not end the run.
TEST(CtlPollingTest, TaskProgressAndFinalLine) {
  const ScriptCase cases[] = {
      {"final line arrives unprompted",
       {{"t ACK"}, {"t WIP 1/3"}, {"t OK "}, {"t WIP 2/3"}, {"t WIP 3/3", "t OK done"}},
       0,
       "t ACK\nt WIP 1/3\nt WIP 2/3\nt WIP 3/3\nt OK done\n"},
      {"final line is the answer to a poll", {{"t ACK"}, {"t OK "}, {"t ERR 失败"}}, 1, "t ACK\nt ERR 失败\n"},
      {"a progress line seen again is printed once",
       {{"t ACK"}, {"t WIP same"}, {"t WIP same"}, {"t OK fin"}},
       0,
       "t ACK\nt WIP same\nt OK fin\n"},
      {"empty text OK right after the acknowledge is final", {{"t ACK", "t OK "}}, 0, "t ACK\nt OK \n"},
      {"another tag's final line is shown but does not end the run",
       {{"t ACK"}, {"u1 OK other", "t OK "}, {"t OK mine"}},
       0,
       "t ACK\nu1 OK other\nt OK mine\n"},
      {"refusal without acknowledge", {{"t ERR 指令 s1 尚未结束"}}, 1, "t ERR 指令 s1 尚未结束\n"},
      {"success without text while polls are pending", {{"t ACK"}, {"t OK "}, {"t OK"}}, 0, "t ACK\nt OK\n"},
  };
  std::string dir = makeTempDir("quorin-ctl");
  for (const ScriptCase& c : cases) {
    ScriptedEngine peer;
    CtlProcess ctl(dir);
    // A fixed tag "t" makes every expected line, and every poll, predictable.
    ctl.start({"--port", std::to_string(peer.port()), "--tag", "t", "measure", "x"});
    std::vector<std::string> received = peer.play(&ctl, c.answers);
    CtlRun run = ctl.finish();
    EXPECT_EQ(run.status, c.status) << c.name;
    EXPECT_EQ(run.out, c.out) << c.name;
    // The first datagram must be the request itself, and every later one the poll "t ?".
    ASSERT_FALSE(received.empty()) << c.name;
    EXPECT_EQ(received[0], "t measure x") << c.name;
    for (size_t i = 1; i < received.size(); ++i) EXPECT_EQ(received[i], "t ?") << c.name;
  }
}

// Any other request still needs its final line: an acknowledge alone ends
// with 3 at the time-out.
TEST(CtlPollingTest, TaskWithoutItsFinalLineTimesOut) {
  // With a 1.5 s time-out and every poll answered by an empty-text OK, which never counts as
  // final, the run ends with 3. stdout holds only the acknowledge and stderr names the tag and the
  // time-out.
  std::string dir = makeTempDir("quorin-ctl");
  ScriptedEngine peer;
  CtlProcess ctl(dir);
  ctl.start({"--port", std::to_string(peer.port()), "--tag", "t", "--timeout", "1.5", "measure", "x"});
  peer.play(&ctl, {{"t ACK"}, {"t OK "}, {"t OK "}, {"t OK "}, {"t OK "}, {"t OK "}, {"t OK "}, {"t OK "}});
  CtlRun run = ctl.finish();
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.out, "t ACK\n");
  EXPECT_EQ(run.err, "quorin-ctl: no final reply for tag 't' within 1.5 s\n");
}

}  // namespace
