// The engine as a process: command line, configuration fall-back, start-up
// console lines and the stop signals.
#include "engine_process.h"

namespace {

class EngineMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(enterPrivateNetwork()) << "needs root for a private network namespace";
    dir_ = makeTempDir("quorin-main");
    ASSERT_FALSE(dir_.empty());
  }
  std::string dir_;
};

TEST_F(EngineMainTest, VersionOptionNeedsNoConfiguration) {
  ChildProcess engine;
  ASSERT_TRUE(engine.start({QUORIN_BIN, "-v", "/nonexistent.cfg"}, dir_ + "/out"));
  EXPECT_EQ(engine.wait(), 0);
  EXPECT_EQ(engine.output(), "9.du63175\n");
}

TEST_F(EngineMainTest, MissingDefaultConfigurationStopsWith255) {
  if (access("/opt/tarnwelkin/quorin/cfg/fab.cfg", F_OK) == 0) GTEST_SKIP() << "a station configuration is installed";
  ChildProcess engine;
  ASSERT_TRUE(engine.start({QUORIN_BIN}, dir_ + "/out"));
  EXPECT_EQ(engine.wait(), 255);
  EXPECT_NE(engine.output().find("  ERR: fail to load default fab config at '/opt/tarnwelkin/quorin/cfg/fab.cfg'\n"),
            std::string::npos);
}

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
  std::string cfg = std::string(QUORIN_SOURCE_DIR) + "/config/fab.cfg";
  ASSERT_TRUE(engine.start({QUORIN_BIN, cfg}, dir_ + "/out"));
  UiClient ui;
  EXPECT_EQ(ui.sendUntilAnswered("v1 version"), "v1 ACK");
  EXPECT_EQ(engine.stop(SIGINT), 4);
}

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

}  // namespace
