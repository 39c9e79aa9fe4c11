// Driving a fab-operation check directly: ticks, fab answers and device
// packets fed to its slots, with the console captured.
#pragma once

#include <string>

#include "runner_link.h"

template <typename Runner>
struct CheckFixture {
  FixedClock clock;
  RunnerLink link;
  Runner runner{};
  RunnerHead* head() { return &runner.head; }
  int32_t tick() { return runner.head.onTimer(runner.head.userData); }
  void fab(const char* text) { runner.head.onFabResponse(runner.head.userData, text); }
  void packet(const Bytes& frame) {
    runner.head.onDevicePacket(runner.head.userData, frame.data(), static_cast<int>(frame.size()));
  }
  // The fab operation texts sent since the last call.
  std::vector<std::string> sentTexts() {
    std::vector<std::string> texts;
    while (true) {
      Bytes datagram = link.device.receive(nullptr, 50);
      if (datagram.size() < 12) break;
      SentRequest sent;
      sent.type = static_cast<uint16_t>(datagram[4] | datagram[5] << 8);
      sent.body = Bytes(datagram.begin() + 12, datagram.end());
      texts.push_back(sent.type == TSP_FAB_OPER ? sent.fabText() : "<other>");
    }
    return texts;
  }
};

using Texts = std::vector<std::string>;
