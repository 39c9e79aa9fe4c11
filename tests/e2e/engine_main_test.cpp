// The engine as a process: command line, configuration fall-back, start-up
// console lines and the stop signals.
#include <dirent.h>

#include "engine_process.h"

namespace {

// target is the readlink text of /proc/<pid>/fd/<n>; closeOnExec comes from the flags line in
// fdinfo.
struct OpenDescriptor {
  std::string target;  // what /proc shows it as ("socket:[123]", a path)
  bool closeOnExec;
};

// The engine's sockets and run logs, with their close-on-exec flag, read
// from /proc. Other descriptors (standard streams, whatever the test runner
// left open) are inherited and not the engine's own.
std::vector<OpenDescriptor> openDescriptors(pid_t pid) {
  // If the fd directory cannot be opened, e.g. because the process has gone, the list is empty.
  std::vector<OpenDescriptor> found;
  std::string base = "/proc/" + std::to_string(pid);
  DIR* dir = opendir((base + "/fd").c_str());
  if (dir == nullptr) return found;
  while (dirent* entry = readdir(dir)) {
    int fd = atoi(entry->d_name);
    // "." and ".." are skipped by name; descriptors 0 to 2 are skipped by number.
    if (entry->d_name[0] == '.' || fd <= 2) continue;
    char target[256] = {};
    // readlink does not add a terminator. The zeroed buffer and the size minus one keep the name
    // terminated, and longer links are cut at 255 bytes.
    ssize_t n = readlink((base + "/fd/" + entry->d_name).c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    std::string name(target);
    bool own = name.compare(0, 7, "socket:") == 0 || (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0);
    if (!own) continue;
    std::string info = readWholeFile(base + "/fdinfo/" + entry->d_name);
    size_t flags = info.find("flags:");
    // The fdinfo flags value is octal, and 02000000 is the Linux O_CLOEXEC bit. A missing flags
    // line reads as 0, i.e. not close-on-exec.
    long value = flags == std::string::npos ? 0 : strtol(info.c_str() + flags + 6, nullptr, 8);
    found.push_back({target, (value & 02000000) != 0});
  }
  closedir(dir);
  return found;
}

// Counts only the socket entries; log files are ignored.
int countSockets(const std::vector<OpenDescriptor>& list) {
  int sockets = 0;
  for (const auto& d : list) sockets += d.target.compare(0, 7, "socket:") == 0 ? 1 : 0;
  return sockets;
}

class EngineMainTest : public ::testing::Test {
 protected:
  // A fresh namespace per test leaves port 6062 free for each engine.
  void SetUp() override {
    ASSERT_TRUE(enterPrivateNetwork()) << "needs root for a private network namespace";
    dir_ = makeTempDir("quorin-main");
    ASSERT_FALSE(dir_.empty());
  }
  std::string dir_;
};

// -v prints the version and exits 0 without loading anything; the nonexistent path shows no
// configuration is read.
TEST_F(EngineMainTest, VersionOptionNeedsNoConfiguration) {
  ChildProcess engine;
  ASSERT_TRUE(engine.start({QUORIN_BIN, "-v", "/nonexistent.cfg"}, dir_ + "/out"));
  EXPECT_EQ(engine.wait(), 0);
  EXPECT_EQ(engine.output(), "9.du63175\n");
}

TEST_F(EngineMainTest, MissingDefaultConfigurationStopsWith255) {
  // With an installed default the engine would load it, so the 255 outcome cannot be observed.
  if (access("/opt/tarnwelkin/quorin/cfg/fab.cfg", F_OK) == 0) GTEST_SKIP() << "a station configuration is installed";
  ChildProcess engine;
  ASSERT_TRUE(engine.start({QUORIN_BIN}, dir_ + "/out"));
  EXPECT_EQ(engine.wait(), 255);
  EXPECT_NE(engine.output().find("  ERR: fail to load default fab config at '/opt/tarnwelkin/quorin/cfg/fab.cfg'\n"),
            std::string::npos);
}

// Unlike a missing default, a named file that fails to load only logs the error: the engine goes
// on with the default values shown in the DBG line, serves requests and stops with 4.
TEST_F(EngineMainTest, UnloadableNamedFileStartsWithDefaultsAndStopsWith4) {
  ChildProcess engine;
  ASSERT_TRUE(engine.start({QUORIN_BIN, "/nonexistent/fab.cfg"}, dir_ + "/out"));
  UiClient ui;
  EXPECT_EQ(ui.sendUntilAnswered("v1 version"), "v1 ACK");
  EXPECT_EQ(ui.receive(), "v1 OK 9.du63175");
  EXPECT_EQ(engine.stop(SIGTERM), 4);
  std::string out = engine.output();
  EXPECT_NE(out.find("  ERR: fail to load default fab config at '/nonexistent/fab.cfg'\n"), std::string::npos);
  EXPECT_NE(out.find("  DBG: openObvserve=5 rangeA=[10000.00, 10000.00] rangeB=[10000.00, 10000.00] codeAmend=0\n"),
            std::string::npos);
  EXPECT_NE(out.find("start proxy service ...\n"), std::string::npos);
}

TEST_F(EngineMainTest, SigintAlsoEndsTheLoop) {
  ChildProcess engine;
  std::string cfg = privateStationConfig(dir_);
  ASSERT_FALSE(cfg.empty());
  ASSERT_TRUE(engine.start({QUORIN_BIN, cfg}, dir_ + "/out"));
  UiClient ui;
  EXPECT_EQ(ui.sendUntilAnswered("v1 version"), "v1 ACK");
  EXPECT_EQ(engine.stop(SIGINT), 4);
}

// Holding 6062 on INADDR_ANY first makes the engine's service bind fail, and it exits with 155.
TEST_F(EngineMainTest, BusyPortEndsWith155) {
  int blocker = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(6062);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ChildProcess engine;
  ASSERT_TRUE(engine.start({QUORIN_BIN, "/nonexistent/fab.cfg"}, dir_ + "/out"));
  EXPECT_EQ(engine.wait(), 155);
  EXPECT_NE(engine.output().find("  ERR: fail to bind service socket"), std::string::npos);
  close(blocker);
}

// Nothing the engine opens may reach the ping that "add" starts: the UI,
// device and mDNS sockets and the run logs are all close-on-exec. An
// interrupted search gives its sockets back.
TEST_F(EngineMainTest, DescriptorsCloseOnExecAndTheSearchGivesThemBack) {
  // The veth pair gives the search an interface to query on.
  ASSERT_TRUE(addVethPair("em0", "10.78.0.1/24", "em1", "10.78.0.2/24"));
  ChildProcess engine;
  std::string cfg = privateStationConfig(dir_);
  ASSERT_FALSE(cfg.empty());
  ASSERT_TRUE(engine.start({QUORIN_BIN, cfg}, dir_ + "/out"));
  UiClient ui;
  EXPECT_EQ(ui.sendUntilAnswered("v1 version"), "v1 ACK");
  EXPECT_EQ(ui.receive(), "v1 OK 9.du63175");
  // Baseline socket count while idle, taken before any search.
  int idleSockets = countSockets(openDescriptors(engine.pid()));
  ui.send("s1 check target");
  EXPECT_EQ(ui.receive(), "s1 ACK");
  bool searching = false;
  // Waits up to 500 × 10 ms for the first mDNS query line, the sign that the search sockets are
  // open.
  for (int i = 0; i < 500 && !searching; ++i) {
    searching = engine.output().find("  query PTR _mesh._udp.local.") != std::string::npos;
    usleep(10000);
  }
  ASSERT_TRUE(searching) << engine.output();
  std::vector<OpenDescriptor> open = openDescriptors(engine.pid());
  EXPECT_GT(countSockets(open), idleSockets);
  for (const auto& d : open) EXPECT_TRUE(d.closeOnExec) << d.target;
  ui.send("i1 interrupt");
  EXPECT_EQ(ui.receive(), "i1 ACK");
  EXPECT_EQ(ui.receive(), "i1 OK 任务 s1 已被中断");
  // After the interrupt the count must fall back to the idle baseline.
  EXPECT_EQ(countSockets(openDescriptors(engine.pid())), idleSockets);
  EXPECT_EQ(engine.stop(SIGTERM), 4);
}

}  // namespace
