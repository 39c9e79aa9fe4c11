// Fixture of the RF signal tasks that use the analyzer: a network namespace
// of the test's own with the simulated analyzer (its command record read
// back), the capture device, and a configuration naming the analyzer.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/fab_config.h"
#include "instruments/analyzer.h"
#include "instruments/instrument_fixture.h"
#include "runners/signal_runner_support.h"

class SignalAnalyzerTest : public InstrumentTest {
 protected:
  void SetUp() override {
    InstrumentTest::SetUp();
    if (HasFatalFailure()) return;
    device_ = std::make_unique<SignalDevice>();
    initAnalyzer(&analyzer_);
    initFabConfig(&config_);
    copyText(config_.analyzerIP, kAnalyzerAddress);
  }
  void TearDown() override { closeAnalyzer(&analyzer_); }

  // Starts the simulated analyzer with extra scenario members.
  void startAnalyzer(const std::string& extra = "") { ASSERT_TRUE(bench_.start(analyzerAt(extra))) << bench_.log(); }
  // The configuration names an address where nothing answers.
  void analyzerUnreachable() { copyText(config_.analyzerIP, kSilentAddress); }
  Lines analyzerCommands() const { return bench_.analyzerCommands(); }

  std::unique_ptr<SignalDevice> device_;
  Analyzer analyzer_;
  FabConfig config_;
};
