// The event hub on its own: a client that stops reading loses its queued
// events once they pass the limit, never holds up the runner's calls, and
// gets the running unit's whole state back when it reads again.
#include "event_hub.h"

#include <gtest/gtest.h>

#include <string>

namespace {

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(EventHub, SlowClientLosesEventsNotTheUnitAndGetsTheWholeStateBack) {
  station::EventHub hub;
  ASSERT_TRUE(hub.claim());
  EXPECT_FALSE(hub.claim()) << "one unit at a time";
  UnitRow head;
  head.id = 3;
  head.sn = "QB-3";
  hub.unitStarting(head);
  auto reader = hub.subscribe();
  auto sleeper = hub.subscribe();
  std::string text;
  ASSERT_TRUE(hub.waitEvents(reader, 0, &text));
  ASSERT_TRUE(hub.waitEvents(sleeper, 0, &text));

  station::Step step;
  step.name = "upgrade";
  step.command = "upgrade app";
  hub.stepStarted(station::Phase::Unit, 1, step, 1);
  const std::string line(2000, 'x');
  size_t readerProgress = 0;
  // Well past the limit for the client that never reads; the one that does
  // reads as it goes and misses nothing.
  size_t sent = 2 * station::EventHub::kMaxQueuedBytes / line.size();
  for (size_t i = 0; i < sent; ++i) {
    hub.stepProgress(station::Phase::Unit, 1, step, line);
    if (i % 50 == 49) {
      ASSERT_TRUE(hub.waitEvents(reader, 0, &text));
      readerProgress += count(text, "event: progress");
    }
  }
  ASSERT_TRUE(hub.waitEvents(reader, 0, &text));
  readerProgress += count(text, "event: progress");
  EXPECT_EQ(readerProgress, sent);

  ASSERT_TRUE(hub.waitEvents(sleeper, 0, &text));
  EXPECT_EQ(count(text, "event: "), 1u) << text.substr(0, 200);
  EXPECT_EQ(text.rfind("event: unit\ndata: {\"id\":3,\"sn\":\"QB-3\"", 0), 0u) << text.substr(0, 200);
  EXPECT_NE(text.find("\"outcome\":\"RUNNING\""), std::string::npos);
  // From then on it gets each event again.
  hub.stepProgress(station::Phase::Unit, 1, step, "done");
  ASSERT_TRUE(hub.waitEvents(sleeper, 0, &text));
  EXPECT_EQ(text, "event: progress\ndata: {\"phase\":\"unit\",\"index\":1,\"name\":\"upgrade\",\"text\":\"done\"}\n\n");

  station::UnitResult result;
  result.verdict = station::Verdict::Pass;
  hub.unitEnded(result);
  EXPECT_FALSE(hub.running());
  EXPECT_FALSE(hub.currentUnitJson());
  hub.stop();
  EXPECT_FALSE(hub.waitEvents(reader, 1000, &text)) << "a stopping hub ends the streams";
}

}  // namespace
