// Sequence files: every fault is refused with the JSON path that names it,
// and a valid file is read into the steps the runner gets.
#include "sequence.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A valid file with one step whose members a case replaces.
std::string withStep(const std::string& step, const std::string& extraTop = "") {
  // Builds a file whose second unit step is the case's step, so its errors name unit[1]; extraTop
  // is inserted before "unit" and has to start with a comma.
  return "{\"name\": \"n\", \"version\": \"1\"" + extraTop +
         ", \"unit\": [{\"name\": \"s\", \"command\": \"version\"}, " + step + "]}";
}

struct FaultCase {
  const char* name;
  std::string text;
  std::string error;
};

TEST(SequenceTest, FaultsNameTheirPath) {
  // Each error is the JSON path, a colon and the reason, with list indexes from 0. In "{\"name\":
  // " the ninth byte, at index 8, is the trailing space where the input ends, hence "near byte 8".
  const FaultCase cases[] = {
      {"not JSON", "{\"name\": ", "not valid JSON (near byte 8)"},
      {"not an object", "[1, 2]", "not a JSON object"},
      {"missing name", "{\"version\": \"1\", \"unit\": []}", "name: missing"},
      {"name not a text", "{\"name\": 3, \"version\": \"1\", \"unit\": []}", "name: not a text"},
      {"unknown top key", "{\"name\": \"n\", \"version\": \"1\", \"units\": []}", "units: unknown key"},
      {"missing unit list", "{\"name\": \"n\", \"version\": \"1\"}", "unit: missing"},
      {"empty unit list", "{\"name\": \"n\", \"version\": \"1\", \"unit\": []}", "unit: no steps"},
      {"unit not a list", "{\"name\": \"n\", \"version\": \"1\", \"unit\": {}}", "unit: not a list"},
      {"step not an object", withStep("7"), "unit[1]: not an object"},
      {"unknown step key (typo)", withStep("{\"name\": \"a\", \"command\": \"cpuid\", \"limts\": {}}"),
       "unit[1].limts: unknown key"},
      {"missing command", withStep("{\"name\": \"a\"}"), "unit[1].command: missing"},
      {"timeout as text", withStep("{\"name\": \"a\", \"command\": \"cpuid\", \"timeout\": \"60\"}"),
       "unit[1].timeout: not a number"},
      {"negative timeout", withStep("{\"name\": \"a\", \"command\": \"cpuid\", \"timeout\": -1}"),
       "unit[1].timeout: not between 0 and 86400 seconds"},
      {"fractional retries", withStep("{\"name\": \"a\", \"command\": \"cpuid\", \"retries\": 1.5}"),
       "unit[1].retries: not a whole number from 0 to 100"},
      {"retries beyond any int", withStep("{\"name\": \"a\", \"command\": \"cpuid\", \"retries\": 1.1e100}"),
       "unit[1].retries: not a whole number from 0 to 100"},
      {"retries that overflow a double", withStep("{\"name\": \"a\", \"command\": \"cpuid\", \"retries\": 1e400}"),
       "unit[1].retries: not a number"},
      {"onFail word", withStep("{\"name\": \"a\", \"command\": \"cpuid\", \"onFail\": \"ignore\"}"),
       "unit[1].onFail: not \"stop\" or \"continue\""},
      {"expect word", withStep("{\"name\": \"a\", \"command\": \"cpuid\", \"expect\": \"NAK\"}"),
       "unit[1].expect: not \"OK\" or \"ERR\""},
      {"ackOnly not boolean", withStep("{\"name\": \"a\", \"command\": \"cpuid\", \"ackOnly\": 1}"),
       "unit[1].ackOnly: not true or false"},
      {"limit low not a number",
       withStep("{\"name\": \"a\", \"command\": \"m\", \"values\": [\"rssiOffset\"], "
                "\"limits\": {\"rssiOffset\": {\"low\": \"x\"}}}"),
       "unit[1].limits.rssiOffset.low: not a number"},
      {"limit for a value not in values",
       withStep("{\"name\": \"a\", \"command\": \"m\", \"values\": [\"snr\"], \"limits\": {\"rssi\": {\"low\": 1}}}"),
       "unit[1].limits.rssi: not one of the step's values"},
      {"low above high",
       withStep("{\"name\": \"a\", \"command\": \"m\", \"values\": [\"v\"], \"limits\": {\"v\": {\"low\": 6, "
                "\"high\": -6}}}"),
       "unit[1].limits.v: low is above high"},
      {"unknown limit key",
       withStep("{\"name\": \"a\", \"command\": \"m\", \"values\": [\"v\"], \"limits\": {\"v\": {\"lo\": 6}}}"),
       "unit[1].limits.v.lo: unknown key"},
      {"value named twice", withStep("{\"name\": \"a\", \"command\": \"m\", \"values\": [\"v\", \"v\"]}"),
       "unit[1].values[1]: named twice"},
      {"unknown variable", withStep("{\"name\": \"a\", \"command\": \"register board ${serial}\"}"),
       "unit[1].command: unknown variable ${serial}"},
      {"unknown variable in reply", withStep("{\"name\": \"a\", \"command\": \"getsn board\", \"reply\": \"${x}\"}"),
       "unit[1].reply: unknown variable ${x}"},
      {"var not a text", withStep("{\"name\": \"a\", \"command\": \"cpuid\"}", ", \"vars\": {\"freq\": 5180}"),
       "vars.freq: not a text"},
      {"ackOnly with values", withStep("{\"name\": \"a\", \"command\": \"m\", \"ackOnly\": true, \"values\": [\"v\"]}"),
       "unit[1].ackOnly: a step that ends at the acknowledge has no reply or values to check"},
      {"cleanup step fault",
       "{\"name\": \"n\", \"version\": \"1\", \"unit\": [{\"name\": \"s\", \"command\": \"v\"}],"
       " \"cleanup\": [{\"name\": \"\", \"command\": \"stop radioOff\"}]}",
       "cleanup[0].name: empty"},
  };
  // Each case must fail with exactly its message when no command-line variables are known.
  for (const FaultCase& c : cases) {
    station::Sequence sequence;
    std::string error;
    EXPECT_FALSE(station::parseSequence(c.text, {}, &sequence, &error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
}

TEST(SequenceTest, ValidFileGivesItsStepsAndBindsVariables) {
  // A "$schema" key at the top is accepted beside the known keys.
  const std::string text =
      "{\"$schema\": \"./sequence.schema.json\", \"name\": \"rf\", \"version\": \"2\","
      " \"vars\": {\"freq\": \"5180\"},"
      " \"setup\": [{\"name\": \"analyzer\", \"command\": \"check analyzer\"}],"
      " \"unit\": [{\"name\": \"rssi A\", \"command\": \"measure rssiA ${freq}\", \"timeout\": 60, \"retries\": 1,"
      "   \"values\": [\"rssiOffset\", \"snr\"], \"limits\": {\"rssiOffset\": {\"low\": -6, \"high\": 6, \"unit\": "
      "\"dB\"}, \"snr\": {\"low\": 30, \"unit\": \"dB\"}}},"
      "  {\"name\": \"register\", \"command\": \"register board ${sn}\", \"reply\": \"${sn} by ${operator}\","
      "   \"onFail\": \"continue\", \"expect\": \"ERR\"},"
      "  {\"name\": \"page 6\", \"command\": \"getprop 6\", \"ackOnly\": true}],"
      " \"cleanup\": [{\"name\": \"radio off\", \"command\": \"stop radioOff\"}]}";
  station::Sequence sequence;
  std::string error;
  ASSERT_TRUE(station::parseSequence(text, {}, &sequence, &error)) << error;
  EXPECT_EQ(sequence.name, "rf");
  ASSERT_EQ(sequence.setup.size(), 1u);
  ASSERT_EQ(sequence.unit.size(), 3u);
  ASSERT_EQ(sequence.cleanup.size(), 1u);
  const station::Step& rssi = sequence.unit[0];
  EXPECT_EQ(rssi.timeoutSeconds, 60);
  EXPECT_EQ(rssi.retries, 1);
  EXPECT_EQ(rssi.values, (std::vector<std::string>{"rssiOffset", "snr"}));
  const station::Limit* snr = rssi.limitFor("snr");
  ASSERT_NE(snr, nullptr);
  EXPECT_TRUE(snr->hasLow);
  EXPECT_FALSE(snr->hasHigh);
  EXPECT_EQ(snr->unit, "dB");
  EXPECT_TRUE(sequence.unit[1].continueOnFail);
  EXPECT_TRUE(sequence.unit[1].expectErr);
  EXPECT_TRUE(sequence.unit[2].ackOnly);
  EXPECT_EQ(sequence.unit[0].timeoutSeconds, 60);
  // A step with no timeout of its own gets 30 seconds.
  EXPECT_EQ(sequence.setup[0].timeoutSeconds, 30) << "the default time-out";

  // --var overrides a var of the file.
  station::Sequence bound =
      station::bindSequence(sequence, {{"freq", "5500"}, {"sn", "QB-7"}, {"station", "st1"}, {"operator", "ana"}});
  EXPECT_EQ(bound.unit[0].command, "measure rssiA 5500");
  EXPECT_EQ(bound.unit[1].command, "register board QB-7");
  EXPECT_EQ(bound.unit[1].reply, "QB-7 by ana");
  // bindSequence returns a new sequence and leaves its argument as parsed.
  EXPECT_EQ(sequence.unit[0].command, "measure rssiA ${freq}") << "the parsed file is left as written";
}

TEST(SequenceTest, VariablesGivenOnTheCommandLineAreKnown) {
  const std::string text = withStep("{\"name\": \"a\", \"command\": \"measure rssiA ${freq}\"}");
  station::Sequence sequence;
  std::string error;
  // ${freq} is an unknown variable until "freq" is named in the second argument, the variables the
  // command line gives.
  EXPECT_FALSE(station::parseSequence(text, {}, &sequence, &error));
  EXPECT_TRUE(station::parseSequence(text, {"freq"}, &sequence, &error)) << error;
}

}  // namespace
