// Reply edge cases of the drivers' receive path, against the simulated
// analyzer: a reply that exactly fills the 2048-byte buffer, one that is
// longer, an empty one, one without a line feed, and a short reply after a
// long one. The text must always end within the buffer at the received
// length (the sanitizer build checks that nothing past it is touched).
#include "instruments/lxi_link.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "instruments/analyzer.h"
#include "instruments/instrument_fixture.h"

namespace {

class ReplyTest : public InstrumentTest {
 protected:
  void SetUp() override {
    InstrumentTest::SetUp();
    initAnalyzer(&analyzer_);
  }
  void TearDown() override { closeAnalyzer(&analyzer_); }

  void openWith(const std::string& body) {
    ASSERT_TRUE(bench_.start(body)) << bench_.log();
    ASSERT_GE(openAnalyzer(&analyzer_, kAnalyzerAddress), 0);
  }

  // An analyzer whose identification is idn, answered with terminator.
  static std::string identifiedAs(const std::string& idn, const std::string& terminator,
                                  const std::string& extra = "") {
    std::string body = std::string("\"address\": \"") + kAnalyzerAddress +
                       "\", \"idn\": " + simharness::jsonString(idn) +
                       ", \"terminator\": " + simharness::jsonString(terminator);
    return extra.empty() ? body : body + ", " + extra;
  }

  Analyzer analyzer_;
};

TEST_F(ReplyTest, ReplyLengthsAroundTheBufferSize) {
  struct Case {
    const char* name;
    std::string idn;
    std::string terminator;
    std::string text;  // what rxBuffer must hold afterwards
  } cases[] = {
      {"exactly the buffer with its line feed", std::string(2047, 'A'), "\n", std::string(2047, 'A')},
      {"exactly the buffer, no line feed", std::string(2048, 'B'), "", std::string(2047, 'B')},
      {"one byte short of the buffer", std::string(2046, 'C'), "\n", std::string(2046, 'C') + "\n"},
      {"longer than the buffer", std::string(3000, 'D'), "\n", std::string(2047, 'D')},
      {"no line feed", "SIM,SA-9000", "", "SIM,SA-9000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    openWith(identifiedAs(c.idn, c.terminator));
    ASSERT_TRUE(queryAnalyzerName(&analyzer_));
    EXPECT_EQ(strnlen(analyzer_.rxBuffer, sizeof(analyzer_.rxBuffer)), c.text.size());
    EXPECT_EQ(std::string(analyzer_.rxBuffer), c.text);
    EXPECT_EQ(std::string(analyzer_.instrumentName), c.text.substr(0, 127));
    closeAnalyzer(&analyzer_);
  }
}

TEST_F(ReplyTest, EmptyReplyIsAnEmptyText) {
  openWith(identifiedAs("SIM", "\n", faultOn("*IDN?", "read", "empty")));
  memset(analyzer_.rxBuffer, 'Z', sizeof(analyzer_.rxBuffer));
  ASSERT_TRUE(queryAnalyzerName(&analyzer_));
  EXPECT_STREQ(analyzer_.rxBuffer, "");
  EXPECT_STREQ(analyzer_.instrumentName, "");
}

TEST_F(ReplyTest, EmptyAcpReplyHasTooFewValues) {
  openWith(identifiedAs("SIM", "\n", faultOn("FETC:ACPower?", "read", "empty")));
  AcpResult acp{};
  EXPECT_EQ(queryAnalyzerACPower(&analyzer_, &acp), -99991);
}

// A short reply must not be read on into the rest of a longer one before
// it: "7,8" alone has too few values, but followed by the tail of the
// earlier log-plot reply it would parse.
TEST_F(ReplyTest, ShortReplyAfterLongOneIsReadAlone) {
  openWith(identifiedAs("SIM", "\n", "\"lplot\": \"1.0,2.0,3.0,4.0,5.0,6.0\", \"acp\": \"7,8\""));
  double values[8];
  ASSERT_EQ(queryLogPlot(&analyzer_, 1, values, 8), 6);
  AcpResult acp{};
  EXPECT_EQ(queryAnalyzerACPower(&analyzer_, &acp), -99991);
}

TEST_F(ReplyTest, ReadLimitBelowTheBufferSize) {
  openWith(identifiedAs(std::string(600, 'E'), "\n"));
  int32_t handle = connectInstrument(kAnalyzerAddress);
  ASSERT_GE(handle, 0);
  char buffer[kInstrumentBufferSize];
  ASSERT_GE(sendInstrumentText(handle, "*IDN?"), 0);
  EXPECT_EQ(receiveInstrumentReply(handle, buffer, sizeof(buffer), 512, kInstrumentTimeoutMs), 512);
  EXPECT_EQ(std::string(buffer), std::string(512, 'E'));
  disconnectInstrument(handle);
}

TEST_F(ReplyTest, FailedReceiveLeavesAnEmptyText) {
  openWith(identifiedAs("SIM", "\n", faultOn("*IDN?", "read", "error")));
  char buffer[64];
  memset(buffer, 'Z', sizeof(buffer));
  ASSERT_GE(sendInstrumentText(analyzer_.handle, "*IDN?"), 0);
  EXPECT_LT(receiveInstrumentReply(analyzer_.handle, buffer, sizeof(buffer), sizeof(buffer), kInstrumentTimeoutMs), 0);
  EXPECT_STREQ(buffer, "");
}

// How the session reacts to each way an exchange can fail. Only a lost link
// (no answer at all, or the connection dropping) makes later exchanges fail
// without asking the instrument; a failure the instrument reports itself,
// including its own read time-out, leaves the session usable.
TEST_F(ReplyTest, OnlyALostLinkFailsTheLaterExchanges) {
  struct Case {
    const char* name;
    const char* stage;
    const char* action;
    bool lost;
  } cases[] = {
      {"instrument stops answering a write", "write", "hang", true},
      {"instrument stops answering a read", "read", "hang", true},
      {"connection drops in mid-reply", "read", "cut", true},
      {"instrument's own read time-out", "read", "timeout", false},
      {"instrument reports a read error", "read", "error", false},
      {"reply that is not an RPC answer", "read", "garbage", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bench_.stop();
    openWith(identifiedAs("SIM,SA-9000", "\n", faultOn("*IDN?", c.stage, c.action, 1)));
    int32_t handle = analyzer_.handle;
    char buffer[64];
    int sent = sendInstrumentText(handle, "*IDN?");
    int received = sent < 0 ? -1 : receiveInstrumentReply(handle, buffer, sizeof(buffer), sizeof(buffer), 1000);
    EXPECT_LT(received, 0);
    EXPECT_EQ(isInstrumentLinkLost(handle), c.lost);
    // The fault fired once; a session that was not lost answers again.
    bool answered = sendInstrumentText(handle, "*IDN?") >= 0 &&
                    receiveInstrumentReply(handle, buffer, sizeof(buffer), sizeof(buffer), 1000) > 0;
    EXPECT_EQ(answered, !c.lost);
    // Closing never waits on a lost link; the slot is clean for the next session.
    closeAnalyzer(&analyzer_);
    EXPECT_FALSE(isInstrumentLinkLost(handle));
  }
}

}  // namespace
