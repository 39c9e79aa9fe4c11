// Fixture of the receive calibrations (RSSI, sensitivity): a network
// namespace of the test's own with the simulated generator (its command
// record read back), the capture device, a configuration naming the
// generator and a log directory, and a clock the test moves by hand.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/bounded.h"
#include "config/clock.h"
#include "config/fab_config.h"
#include "instruments/generator.h"
#include "instruments/instrument_fixture.h"
#include "runners/signal_runner_support.h"

inline int64_t gRxTestNow = 0;
inline int64_t rxTestClock() { return gRxTestNow; }

constexpr int64_t kRxTestStart = 1700000000000;

class RxRunnerTest : public InstrumentTest {
 protected:
  void SetUp() override {
    InstrumentTest::SetUp();
    if (HasFatalFailure()) return;
    gRxTestNow = kRxTestStart;
    setClockSource(rxTestClock);
    device_ = std::make_unique<SignalDevice>();
    initGenerator(&generator_);
    initFabConfig(&config_);
    copyText(config_.generatorIP, kGeneratorAddress);
    copyText(config_.logDir, bench_.dir().c_str());
    config_.rssi = RssiConfig{-60, -50, -90, -10};
    config_.sensitivity = SenseConfig{5500, -60, 3, 3};
  }
  void TearDown() override {
    closeGenerator(&generator_);
    setClockSource(nullptr);
  }

  void startGenerator(const std::string& extra = "") {
    ASSERT_TRUE(bench_.start("", generatorAt(extra))) << bench_.log();
  }
  void generatorUnreachable() { copyText(config_.generatorIP, kSilentAddress); }
  Lines generatorCommands() const { return bench_.generatorCommands(); }
  std::string runLog(const std::string& session) const { return readWholeFile(bench_.dir() + "/" + session + ".log"); }
  static void advance(int64_t ms) { gRxTestNow += ms; }

  std::unique_ptr<SignalDevice> device_;
  Generator generator_;
  FabConfig config_;
};

// A statistics answer as the device sends it.
inline std::string rxStatistics(int fch, int snr, int rssiA, int rssiB, int wrong, int total) {
  return "VALUE:{\"fch\":" + std::to_string(fch) + ",\"snr\":" + std::to_string(snr) +
         ",\"rssi_a\":" + std::to_string(rssiA) + ",\"rssi_b\":" + std::to_string(rssiB) +
         ",\"wrong\":" + std::to_string(wrong) + ",\"total\":" + std::to_string(total) + "}";
}

inline void answer(RunnerHead* head, const std::string& text) { head->onTestResponse(head->userData, text.c_str()); }
