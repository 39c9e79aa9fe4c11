// The generator driver against the simulated generator: frequency before
// power, the results of the sends, and the failures that do and do not
// close the session.
#include "instruments/generator.h"

#include <gtest/gtest.h>
#include <lxi.h>

#include <cstring>
#include <string>

#include "instruments/instrument_fixture.h"

namespace {

class GeneratorTest : public InstrumentTest {
 protected:
  void SetUp() override {
    InstrumentTest::SetUp();
    // Every test starts from an initialised record, so TearDown's close also runs on a generator
    // that was never opened, as in ClosedGeneratorSendsNothingAndReportsSuccess.
    initGenerator(&generator_);
  }
  void TearDown() override { closeGenerator(&generator_); }

  // Starts the simulator with only the generator (empty analyzer body) plus any extra scenario
  // members, then opens the driver and checks that its debug line carries the handle it returned.
  void openWith(const std::string& extra = "") {
    ASSERT_TRUE(bench_.start("", generatorAt(extra))) << bench_.log();
    // Capture must begin before the open so the debug line is caught; console() ends the capture.
    captureConsole();
    int32_t handle = openGenerator(&generator_, kGeneratorAddress);
    std::string out = console();
    ASSERT_GE(handle, 0);
    EXPECT_EQ(out,
              "  DBG: open generator at " + std::string(kGeneratorAddress) + " - " + std::to_string(handle) + "\n");
  }

  Generator generator_;
};

TEST_F(GeneratorTest, IdentifiesItself) {
  openWith();
  EXPECT_EQ(checkOpenGenerator(&generator_, kGeneratorAddress), 0);
  ASSERT_TRUE(queryGeneratorName(&generator_));
  EXPECT_STREQ(generator_.instrumentName, "SIM,SG-6000,G1,1.0\n");
  EXPECT_EQ(bench_.generatorLines(), (Lines{"@link inst0", "*IDN?"}));
}

TEST_F(GeneratorTest, FrequencyThenPower) {
  openWith();
  // The recorded commands show the frequency sent before the power level, each in its own units
  // (MHz, DBM).
  EXPECT_GE(setGeneratorPowerFreq(&generator_, 2412, -60), 0);
  EXPECT_GE(setGeneratorPower(&generator_, -75), 0);
  EXPECT_EQ(bench_.generatorCommands(), (Lines{":FREQ:FIXed 2412MHz", ":POWer:LEVel -60DBM", ":POWer:LEVel -75DBM"}));
  EXPECT_EQ(askInstrument(generator_.handle, ":FREQ?"), "2412000000.000\n");
  EXPECT_EQ(askInstrument(generator_.handle, ":POW?"), "-75.00\n");
  // The output reads as on, although the recorded commands hold only frequency and power lines.
  EXPECT_EQ(askInstrument(generator_.handle, ":OUTP?"), "1\n");
}

TEST_F(GeneratorTest, FailedCommandsKeepTheSession) {
  struct Case {
    const char* name;
    const char* failing;
    Lines sent;
    const char* line;
  } cases[] = {
      {"frequency", ":FREQ:FIXed", {":FREQ:FIXed 2412MHz"}, "Fail to set frequency\n"},
      {"power", ":POWer:LEVel", {":FREQ:FIXed 2412MHz", ":POWer:LEVel -60DBM"}, "Fail to set power level\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With times left at 0 the fault answers every write of the matching command with garbage; in
    // the power case the frequency write succeeds first, so both commands are recorded.
    openWith(faultOn(c.failing, "write", "garbage"));
    captureConsole();
    EXPECT_LT(setGeneratorPowerFreq(&generator_, 2412, -60), 0);
    EXPECT_NE(console().find(c.line), std::string::npos);
    EXPECT_EQ(bench_.generatorCommands(), c.sent);
    EXPECT_TRUE(isGeneratorOpen(&generator_));
    EXPECT_NE(bench_.generatorLines().back(), "@unlink");
    // Closing here lets the next case reopen; its openWith restarts the simulator, which deletes
    // the old records.
    closeGenerator(&generator_);
  }
}

TEST_F(GeneratorTest, NameFailuresCloseTheSession) {
  struct Case {
    const char* name;
    std::string fault;
    const char* line;
  } cases[] = {
      {"send", faultOn("*IDN?", "write", "garbage"), "Fail to send request of device name\n"},
      {"receive", faultOn("*IDN?", "read", "error"), "Fail to read device name\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    openWith(c.fault);
    captureConsole();
    // A failed send or receive of the name query closes the session: the handle becomes
    // kInstrumentClosed and the record ends with "@unlink".
    EXPECT_FALSE(queryGeneratorName(&generator_));
    EXPECT_NE(console().find(c.line), std::string::npos);
    EXPECT_FALSE(isGeneratorOpen(&generator_));
    EXPECT_EQ(generator_.handle, kInstrumentClosed);
    EXPECT_EQ(bench_.generatorLines().back(), "@unlink");
  }
}

TEST_F(GeneratorTest, ClosedGeneratorSendsNothingAndReportsSuccess) {
  ASSERT_TRUE(bench_.start("", generatorAt()));
  captureConsole();
  // On a generator that was never opened, both setters report 0 and the query reports false; each
  // prints one notice, and nothing reaches the simulator.
  EXPECT_EQ(setGeneratorPower(&generator_, -60), 0);
  EXPECT_EQ(setGeneratorPowerFreq(&generator_, 2412, -60), 0);
  EXPECT_FALSE(queryGeneratorName(&generator_));
  EXPECT_EQ(console(), "generator is not open\ngenerator is not open\ngenerator is not open\n");
  EXPECT_TRUE(bench_.generatorLines().empty());
}

TEST_F(GeneratorTest, OpenFailureLeavesZeroedRecord) {
  // Non-zero bytes throughout prove that a failed open clears instrumentName and rxBuffer; the
  // handle is then reset so the record starts out closed.
  memset(&generator_, 0x5A, sizeof(generator_));
  generator_.handle = kInstrumentClosed;
  captureConsole();
  EXPECT_EQ(openGenerator(&generator_, kSilentAddress), -1);
  EXPECT_EQ(console(), "Can not open a session to the device at " + std::string(kSilentAddress) + "\n");
  EXPECT_EQ(generator_.handle, kInstrumentClosed);
  EXPECT_EQ(generator_.instrumentName[0], '\0');
  EXPECT_EQ(generator_.rxBuffer[0], '\0');
  EXPECT_EQ(checkOpenGenerator(&generator_, kSilentAddress), -1);
}

}  // namespace
