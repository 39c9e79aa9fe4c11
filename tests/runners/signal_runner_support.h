// Common ground of the RF signal task tests: a ready device connection whose
// test operations land on a capture socket (so a test reads back the exact
// texts a task sent and how often), and tick helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/runner.h"
#include "device/device_test_support.h"
#include "device/ump_client.h"

// A connection in the ready state without a session key: test operations
// travel in clear TSP_TEST_OPER frames (number, text, CR LF) to the capture.
struct SignalDevice {
  LinkFixture link;

  SignalDevice() { link.client->status = UCS_AS_OLD_DEV; }
  UmpClient* target() { return link.client; }

  // The operation texts sent since the last call, in order.
  std::vector<std::string> sent() {
    std::vector<std::string> texts;
    for (Bytes frame = link.device.receive(nullptr, 0); !frame.empty(); frame = link.device.receive(nullptr, 0)) {
      size_t head = kTspHeadSize + 4;
      if (frame.size() < head + 2 || frame[frame.size() - 2] != '\r' || frame.back() != '\n') {
        texts.push_back("<malformed>");
        continue;
      }
      texts.emplace_back(frame.begin() + static_cast<long>(head), frame.end() - 2);
    }
    return texts;
  }
};

using Texts = std::vector<std::string>;

// Runs count ticks; returns the last result.
inline int32_t tick(RunnerHead* head, int count = 1) {
  int32_t result = 0;
  for (int i = 0; i < count; ++i) result = head->onTimer(head->userData);
  return result;
}

// Ticks until the task ends (at most limit ticks); returns how many it took,
// or -1 when it did not end.
inline int ticksToEnd(RunnerHead* head, int limit) {
  for (int i = 1; i <= limit; ++i) {
    if (head->onTimer(head->userData) != 0) return i;
  }
  return -1;
}

inline void answer(RunnerHead* head, const char* text) { head->onTestResponse(head->userData, text); }

// Console capture around a block of runner calls.
struct ConsoleCapture {
  ConsoleCapture() { testing::internal::CaptureStdout(); }
  std::string text() {
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
};
