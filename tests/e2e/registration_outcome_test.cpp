// Factory requests against devices that misbehave, through the real engine
// and the simulated bench in a private network namespace: a device that
// refuses the login still gets the requests that travel in clear, and a
// board registration is reported as a success only when the device
// confirmed this very request.
#include <fstream>
#include <memory>

#include "e2e/bench_engine_fixture.h"

namespace {

class RegistrationOutcome : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(enterPrivateNetwork()) << "needs root for a private network namespace";
    dir_ = makeTempDir("quorin-reg");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    bench_.stop(SIGTERM);
    engine_.stop(SIGTERM);
  }

  // Starts the bench with one device (the scenario's device object) and the
  // engine, and makes the device the target with "add".
  void startWith(const std::string& device) {
    std::string scenario = dir_ + "/scenario.json";
    std::ofstream(scenario) << "{\"seed\": 1, \"devices\": [" << device << "]}";
    ASSERT_TRUE(bench_.start({QUORIN_BENCHSIM_BIN, scenario}, dir_ + "/bench.out"));
    std::string config = privateStationConfig(dir_);
    ASSERT_FALSE(config.empty());
    ASSERT_TRUE(engine_.start({QUORIN_BIN, config}, dir_ + "/engine.out"));
    ui_ = std::make_unique<UiClient>();
    ASSERT_TRUE(benche2e::engineAnswersVersion(*ui_));
    ASSERT_EQ(ask("a0", "add 127.0.0.2"), "a0 OK 127.0.0.2");
  }

  std::string ask(const std::string& session, const std::string& text) {
    return benche2e::askAfterAck(*ui_, session, text);
  }

  std::string dir_;
  ChildProcess bench_;
  ChildProcess engine_;
  std::unique_ptr<UiClient> ui_;
};

// The login is refused: the self-test and the registration go out in clear
// and are answered; the sealed identity read cannot be.
TEST_F(RegistrationOutcome, RefusedLoginStillGetsItsClearRequests) {
  startWith(R"({"address": "127.0.0.2", "fault": "authFail", "facSipAnswers": {"*": "OK"}})");
  ASSERT_TRUE(benche2e::outputShows(engine_, "ERROR: auth fail")) << engine_.output();
  EXPECT_EQ(ask("g1", "gpio"), "g1 OK OK");
  EXPECT_EQ(ask("r1", "register board QB-A100-0009"), "r1 OK register success");
  EXPECT_NE(bench_.output().find("facreg board 'QB-A100-0009'"), std::string::npos) << bench_.output();
}

// The first registration is never answered: it fails, and the same command
// registers again instead of answering "注册成功" from the stored number.
TEST_F(RegistrationOutcome, FailedRegistrationIsRetriedNotRemembered) {
  startWith(R"({"address": "127.0.0.2", "register": ["silent", "accept"]})");
  ASSERT_TRUE(benche2e::outputShows(engine_, " client->status = UCS_AS_NEW_DEV")) << engine_.output();
  EXPECT_EQ(ask("r1", "register board QB-A100-0009"), "r1 ERR TIMEOUT");
  EXPECT_EQ(ask("r2", "register board QB-A100-0009"), "r2 OK register success");
  EXPECT_EQ(ask("r3", "register board QB-A100-0009"), "r3 OK 注册成功");
}

// An interrupted registration restores the number too.
TEST_F(RegistrationOutcome, InterruptedRegistrationIsRetried) {
  startWith(R"({"address": "127.0.0.2", "register": ["silent", "accept"]})");
  ASSERT_TRUE(benche2e::outputShows(engine_, " client->status = UCS_AS_NEW_DEV")) << engine_.output();
  ui_->send("r1 register board QB-A100-0009");
  EXPECT_EQ(ui_->receive(), "r1 ACK");
  ASSERT_TRUE(benche2e::outputShows(bench_, "facreg board")) << bench_.output();
  EXPECT_EQ(ask("i1", "interrupt"), "i1 OK 任务 r1 已被中断");
  EXPECT_EQ(ask("r2", "register board QB-A100-0009"), "r2 OK register success");
}

// After one confirmed registration on the connection, a registration of
// another number that the device never answers is not a success.
TEST_F(RegistrationOutcome, EarlierSuccessDoesNotConfirmALaterRequest) {
  startWith(R"({"address": "127.0.0.2", "register": ["accept", "silent"]})");
  ASSERT_TRUE(benche2e::outputShows(engine_, " client->status = UCS_AS_NEW_DEV")) << engine_.output();
  EXPECT_EQ(ask("r1", "register board QB-A100-0009"), "r1 OK register success");
  // "check" forgets the stored serial numbers, so another number may be
  // registered on the same connection.
  ask("c1", "check nothing");
  EXPECT_EQ(ask("r2", "register board QB-A100-0010"), "r2 ERR TIMEOUT");
}

}  // namespace
