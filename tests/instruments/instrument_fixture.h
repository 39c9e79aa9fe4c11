// Common ground of the driver tests: each test runs in a network namespace
// of its own with the LXI library initialised, has the simulated instruments
// at hand and can capture the driver's console lines.
#pragma once

#include <gtest/gtest.h>
#include <lxi.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "instruments/sim_harness.h"

constexpr const char* kAnalyzerAddress = "127.0.0.10";
constexpr const char* kGeneratorAddress = "127.0.0.11";
constexpr const char* kSilentAddress = "127.0.0.12";  // nothing listens there

inline void initLxiOnce() {
  static bool done = false;
  if (!done) lxi_init();
  done = true;
}

// The analyzer's scenario body at kAnalyzerAddress with extra members.
inline std::string analyzerAt(const std::string& extra = "") {
  std::string body = std::string("\"address\": \"") + kAnalyzerAddress + "\", \"idn\": \"SIM,SA-9000,A1,1.0\"";
  return extra.empty() ? body : body + ", " + extra;
}

inline std::string generatorAt(const std::string& extra = "") {
  std::string body = std::string("\"address\": \"") + kGeneratorAddress + "\", \"idn\": \"SIM,SG-6000,G1,1.0\"";
  return extra.empty() ? body : body + ", " + extra;
}

// A fault list with one rule; times 0 means every time.
inline std::string faultOn(const std::string& match, const std::string& stage, const std::string& action,
                           int times = 0) {
  std::string rule =
      "{\"match\": " + simharness::jsonString(match) + ", \"stage\": \"" + stage + "\", \"action\": \"" + action + "\"";
  if (times > 0) rule += ", \"times\": " + std::to_string(times);
  return "\"faults\": [" + rule + "}]";
}

// A query on an open session, straight through the library: how a test
// reads back the state a driver left in the simulated instrument.
inline std::string askInstrument(int32_t handle, const char* query) {
  char reply[256] = "";
  if (lxi_send(handle, query, static_cast<int>(strlen(query)), 3000) < 0) return "<send failed>";
  int n = lxi_receive(handle, reply, sizeof(reply) - 1, 3000);
  if (n < 0) return "<receive failed>";
  reply[n] = '\0';
  return reply;
}

class InstrumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(simharness::enterFreshNetworkNamespace()) << "needs root for a network namespace";
    initLxiOnce();
  }

  void captureConsole() { testing::internal::CaptureStdout(); }
  std::string console() {
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }

  simharness::SimBench bench_;
};

using Lines = std::vector<std::string>;
