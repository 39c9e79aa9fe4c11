// The factory self-test task: parameter words, the payload of every type
// (literal bytes), the console lines, the answer judgement and the time-out.
#include "runners/fac_sip_test_runner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/clock.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies only the first `length` bytes of the built payload, so the cases compare exactly what
// would be sent and nothing past it.
Bytes payloadOf(const FacSipRequest& request) { return Bytes(request.payload, request.payload + request.length); }

// Expected OTA payload: 165 zero bytes, the URL copied in from offset 4 and the md5 from offset
// 132, so the first four bytes stay zero. With an empty URL and md5 it is all zeros, as the bare
// "type=1" case expects. The cases keep both texts short enough to fit their places.
Bytes otaPayload(const std::string& url, const std::string& md5) {
  Bytes p(165, 0);
  std::copy(url.begin(), url.end(), p.begin() + 4);
  std::copy(md5.begin(), md5.end(), p.begin() + 132);
  return p;
}

// Expected SN payload: 32 zero bytes with the serial number copied from the start. The 40-digit
// case passes a 31-digit text here, so the last byte stays zero.
Bytes snPayload(const std::string& sn) {
  Bytes p(32, 0);
  std::copy(sn.begin(), sn.end(), p.begin());
  return p;
}

struct PayloadCase {
  const char* parameters;
  uint8_t type;
  Bytes payload;
  const char* console;
};

// Values are taken quoted or bare and reduced to their low byte. For example, start=258 gives 2,
// bypass=257 gives 1, cmd=300 gives 44 and type=265 gives 9, which then gets the generic line and
// no payload. Keys must match whole words ("xtype=4" is skipped). The first "type" wins but the
// last "sn" wins. RF words are case-sensitive: "TX", "A" or band "2" fall back to 3. Type 6 puts
// its byte first in four bytes.
TEST(FacSipRequest, PayloadAndConsoleLineOfEveryType) {
  const std::string md5 = "0123456789abcdef0123456789abcdef";
  const PayloadCase cases[] = {
      {"type=\"1\" url=\"http://10.0.0.1/ram.bin\" md5=\"0123456789abcdef0123456789abcdef\"", 1,
       otaPayload("http://10.0.0.1/ram.bin", md5),
       "send FAC SIP Download OTA test request: type=1, url='http://10.0.0.1/ram.bin', "
       "md5='0123456789abcdef0123456789abcdef'\n"},
      {"type=1", 1, Bytes(165, 0), "send FAC SIP Download OTA test request: type=1, url='', md5=''\n"},
      {"type=\"4\" url=\"http://h/rom.img\" md5=\"abc\"", 4, otaPayload("http://h/rom.img", "abc"),
       "send FAC SIP ROM OTA test request: type=4, url='http://h/rom.img', md5='abc'\n"},
      {"type=\"2\" start=\"1\"", 2, Bytes{0x01}, "send FAC SIP IO test request: type=2, start=1\n"},
      {"type=2", 2, Bytes{0x00}, "send FAC SIP IO test request: type=2, start=0\n"},
      {"type=2 start=258", 2, Bytes{0x02}, "send FAC SIP IO test request: type=2, start=2\n"},
      {"type=\"3\" trx=\"tx\"", 3, Bytes{0, 3, 3, 3},
       "send RF Switch Control: type=3, trx=0(tx), path=3(default[default=3]), band=3(default[default=3]), "
       "bypass=3[default=3]\n"},
      {"type=\"3\" trx=\"rx\"", 3, Bytes{1, 3, 3, 3},
       "send RF Switch Control: type=3, trx=1(rx), path=3(default[default=3]), band=3(default[default=3]), "
       "bypass=3[default=3]\n"},
      {"type=\"3\" path=\"b\" band=\"2.4\" bypass=\"0\"", 3, Bytes{3, 1, 0, 0},
       "send RF Switch Control: type=3, trx=3(default[default=3]), path=1(b), band=0(2.4G), bypass=0\n"},
      {"type=3 path=a band=5 bypass=1 trx=tx", 3, Bytes{0, 0, 1, 1},
       "send RF Switch Control: type=3, trx=0(tx), path=0(a), band=1(5G), bypass=1\n"},
      {"type=3 bypass=1", 3, Bytes{3, 3, 3, 1},
       "send RF Switch Control: type=3, trx=3(default[default=3]), path=3(default[default=3]), "
       "band=3(default[default=3]), bypass=1\n"},
      {"type=3 trx=TX path=A band=2 bypass=257", 3, Bytes{3, 3, 3, 1},
       "send RF Switch Control: type=3, trx=3(default[default=3]), path=3(default[default=3]), "
       "band=3(default[default=3]), bypass=1\n"},
      {"type=\"5\" sn=\"QDM-01-0042\"", 5, snPayload("QDM-01-0042"),
       "send FAC SIP Device SN test request: type=5, sn='QDM-01-0042'\n"},
      {"type=5 sn=A sn=B", 5, snPayload("B"), "send FAC SIP Device SN test request: type=5, sn='B'\n"},
      {"type=\"5\" sn=\"0123456789012345678901234567890123456789\"", 5, snPayload("0123456789012345678901234567890"),
       "send FAC SIP Device SN test request: type=5, sn='0123456789012345678901234567890'\n"},
      {"type=\"6\" cmd=\"10\"", 6, Bytes{10, 0, 0, 0},
       "send FAC SIP System Parameter Read test request: type=6, cmd=10\n"},
      {"type=\"6\" cmd=\"9\"", 6, Bytes{9, 0, 0, 0},
       "send FAC SIP System Parameter Read test request: type=6, cmd=9\n"},
      {"type=6 cmd=300", 6, Bytes{44, 0, 0, 0}, "send FAC SIP System Parameter Read test request: type=6, cmd=44\n"},
      {"type=7", 7, Bytes{}, "send FAC SIP Clean Flash test request: type=7\n"},
      {"type=\"8\" sn=\"QDP-9\"", 8, snPayload("QDP-9"), "send FAC SIP Product SN test request: type=8, sn='QDP-9'\n"},
      {"type=9 sn=x", 9, Bytes{}, "send FAC SIP test request: type=9\n"},
      {"type=2 type=3 start=5", 2, Bytes{0x05}, "send FAC SIP IO test request: type=2, start=5\n"},
      {"type=265", 9, Bytes{}, "send FAC SIP test request: type=9\n"},
      {"xtype=4 type=7", 7, Bytes{}, "send FAC SIP Clean Flash test request: type=7\n"},
  };
  // A null return means the request was built; the type, payload and console line are then checked
  // together.
  for (const PayloadCase& c : cases) {
    FacSipRequest request;
    EXPECT_EQ(buildFacSipRequest(c.parameters, &request), nullptr) << c.parameters;
    EXPECT_EQ(request.type, c.type) << c.parameters;
    EXPECT_EQ(payloadOf(request), c.payload) << c.parameters;
    EXPECT_STREQ(request.console, c.console) << c.parameters;
  }
}

// Each failing text must return its own message rather than null. Values whose low byte is zero
// count as missing: type=256 and cmd=256 fail just like type=0, as do non-numeric and empty
// values.
TEST(FacSipRequest, MissingRequiredParameters) {
  struct Case {
    const char* parameters;
    const char* failure;
  };
  const Case cases[] = {
      {"", "Missing type parameter in FAC SIP test command"},
      {"start=1", "Missing type parameter in FAC SIP test command"},
      {"type=0", "Missing type parameter in FAC SIP test command"},
      {"type=256", "Missing type parameter in FAC SIP test command"},
      {"type=abc", "Missing type parameter in FAC SIP test command"},
      {"type=\"\"", "Missing type parameter in FAC SIP test command"},
      {"type=5", "Missing sn parameter in FAC SIP device SN test command"},
      {"type=\"5\" sn=\"\"", "Missing sn parameter in FAC SIP device SN test command"},
      {"type=8", "Missing sn parameter in FAC SIP product SN test command"},
      {"type=6", "Missing cmd parameter in FAC SIP system parameter read test command"},
      {"type=6 cmd=0", "Missing cmd parameter in FAC SIP system parameter read test command"},
      {"type=6 cmd=256", "Missing cmd parameter in FAC SIP system parameter read test command"},
  };
  for (const Case& c : cases) {
    FacSipRequest request;
    const char* failure = buildFacSipRequest(c.parameters, &request);
    ASSERT_NE(failure, nullptr) << c.parameters;
    EXPECT_STREQ(failure, c.failure) << c.parameters;
  }
}

// The flag picks the first match (true) or the last (false). An unclosed quote runs to the end,
// and a quote inside a bare value is kept. A key only matches as a whole word directly followed by
// '=', so "kk=1 k 1=k" has no "k". With the 16-byte buffer, at most 15 characters are kept.
TEST(FacSipRequest, ParameterWords) {
  char value[16];
  EXPECT_TRUE(findFacSipParameter("type=\"3\" trx=\"tx\"", "trx", false, value, sizeof(value)));
  EXPECT_STREQ(value, "tx");
  EXPECT_TRUE(findFacSipParameter("sn=\"open", "sn", false, value, sizeof(value)));
  EXPECT_STREQ(value, "open");
  EXPECT_TRUE(findFacSipParameter("sn=a\"b", "sn", false, value, sizeof(value)));
  EXPECT_STREQ(value, "a\"b");
  EXPECT_TRUE(findFacSipParameter("  k=1   k=2 ", "k", true, value, sizeof(value)));
  EXPECT_STREQ(value, "1");
  EXPECT_TRUE(findFacSipParameter("  k=1   k=2 ", "k", false, value, sizeof(value)));
  EXPECT_STREQ(value, "2");
  EXPECT_FALSE(findFacSipParameter("kk=1 k 1=k", "k", false, value, sizeof(value)));
  EXPECT_TRUE(findFacSipParameter("k=0123456789abcdefghij", "k", false, value, sizeof(value)));
  EXPECT_STREQ(value, "0123456789abcde");
}

// The match is case-sensitive. Text fails only if it holds "ERROR", "error" or "failed" without a
// success word. "OK" or "success" outweighs a failure word ("ERROR but OK", "failed; success").
// Empty, unknown or lower-case texts ("ok", "Error", "Failed") count as success.
TEST(FacSipAnswer, Judgement) {
  struct Case {
    const char* text;
    bool success;
  };
  const Case cases[] = {
      {"OK", true},
      {"SUCCESS", true},
      {"write success", true},
      {"ERROR: x", false},
      {"error 5", false},
      {"failed", false},
      {"ERROR but OK", true},
      {"", true},
      {"done", true},
      {"Failed", true},
      {"ok", true},
      {"Error", true},
      {"failed; success", true},
  };
  for (const Case& c : cases) EXPECT_EQ(isFacSipAnswerSuccess(c.text), c.success) << c.text;
}

// A fixed millisecond stamp makes every console line start with the same known prefix.
int64_t fixedClock() { return 1700000000123; }

// The clock is set before the runner starts, and the destructor clears it so that later tests read
// a real clock again.
struct FacSipFixture {
  FacSipTestRunner runner{};
  explicit FacSipFixture(const char* parameters) {
    setClockSource(fixedClock);
    initFacSipTestRunner(&runner);
    startFacSipTestRunner(&runner, "f1", nullptr, parameters);
  }
  ~FacSipFixture() { setClockSource(nullptr); }
  int32_t tick() { return runner.head.onTimer(runner.head.userData); }
  void answer(const char* text) { runner.head.onFacSipTestResponse(runner.head.userData, text); }
};

// An empty answer is judged a success, so the reply keeps the space before the empty text ("f1 OK
// ").
TEST(FacSipTestRunner, SendsAndJudgesTheAnswer) {
  struct Case {
    const char* answer;
    int32_t result;
    const char* reply;
  };
  const Case cases[] = {
      {"OK", 1, "f1 OK OK"},
      {"ERROR: bad switch", -1, "f1 ERR ERROR: bad switch"},
      {"", 1, "f1 OK "},
  };
  for (const Case& c : cases) {
    FacSipFixture f("type=\"2\" start=\"1\"");
    EXPECT_STREQ(f.runner.head.command, "fac_sip_test");
    testing::internal::CaptureStdout();
    // The first tick prints the send line and waits with 0. The answer prints its own line with
    // the same stamp.
    EXPECT_EQ(f.tick(), 0);
    f.answer(c.answer);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, std::string("1700000000123: send FAC SIP IO test request: type=2, start=1\n"
                               "1700000000123: got FAC SIP test response '") +
                       c.answer + "'\n");
    EXPECT_EQ(f.tick(), c.result) << c.answer;
    EXPECT_STREQ(f.runner.head.reply, c.reply);
    // The result's sign decides the status: 1 leaves it OK, and -1 leaves it failed.
    EXPECT_EQ(f.runner.head.status, c.result > 0 ? RUNNER_OK : RUNNER_FAILED);
  }
}

// An answer before the first tick is dropped (status stays NEW). After a failure is judged, a
// later "OK" leaves the error reply untouched.
TEST(FacSipTestRunner, AnswerOutsideTheWaitIsIgnored) {
  FacSipFixture f("type=7");
  f.answer("OK");
  EXPECT_EQ(f.runner.head.status, RUNNER_NEW);
  EXPECT_EQ(f.tick(), 0);
  f.answer("failed");
  EXPECT_EQ(f.tick(), -1);
  f.answer("OK");
  EXPECT_STREQ(f.runner.head.reply, "f1 ERR failed");
}

// A missing parameter ends the task on its first tick with -1, before any send line is printed.
TEST(FacSipTestRunner, MissingParameterEndsAtTheFirstTick) {
  FacSipFixture f("type=\"5\" sn=\"\"");
  testing::internal::CaptureStdout();
  EXPECT_EQ(f.tick(), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_STREQ(f.runner.head.reply, "f1 ERR Missing sn parameter in FAC SIP device SN test command");
}

// One tick sends, and the next 1000 ticks wait with 0. The 1001st tick after the send fails with
// -12.
TEST(FacSipTestRunner, NoAnswerTimesOutAfter1000Ticks) {
  FacSipFixture f("type=\"6\" cmd=\"9\"");
  f.tick();
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(f.tick(), 0) << i;
  EXPECT_EQ(f.tick(), -12);
  EXPECT_STREQ(f.runner.head.reply, "f1 ERR FAC SIP测试超时，设备无响应");
}

// A 307-character parameter text is kept as its first 255 characters.
TEST(FacSipTestRunner, LongParameterTextIsCut) {
  std::string words = "type=7 " + std::string(300, 'x');
  FacSipFixture f(words.c_str());
  EXPECT_EQ(strlen(f.runner.parameters), 255u);
}

}  // namespace
