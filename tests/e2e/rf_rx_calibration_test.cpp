// The receive calibrations end to end: build/quorin with the bundled station
// configuration against quorin-benchsim's device and generator, each test in
// a network namespace of its own. The bench's RX model closes the loop: the
// level at the device is the generator's power minus the RX cable loss, so
// the values the engine reports follow from the model's numbers. The
// device's operation texts come from its RX record, the generator's
// commands from its own record; the replies are the exact UI datagrams.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "e2e/bench_engine_fixture.h"

namespace {

using benche2e::Lines;

class RxCalibrationEndToEnd : public benche2e::BenchEngineTest {
 protected:
  // One device at 127.0.0.2 with extra scenario members, and the generator
  // at 127.0.0.11 with extra members (no generator when generatorExtra is null).
  void startBench(const std::string& deviceExtra, const char* generatorExtra = "") {
    std::string device =
        "{\"address\": \"127.0.0.2\", \"boardSn\": \"QB-1\", \"deviceSn\": \"QD-1\", "
        "\"testAnswers\": {\"*\": \"OK\"}, \"rxRecord\": " +
        simharness::jsonString(rxRecord());
    if (!deviceExtra.empty()) device += ", " + deviceExtra;
    std::string instruments;
    if (generatorExtra != nullptr) {
      instruments = "\"generator\": {\"address\": \"127.0.0.11\", \"record\": " +
                    simharness::jsonString(bench_.generatorRecord());
      if (*generatorExtra != '\0') instruments += std::string(", ") + generatorExtra;
      instruments += "}";
    }
    std::string scenario = "{\"devices\": [" + device + "}], \"instruments\": {" + instruments + "}}";
    ASSERT_TRUE(bench_.startScenario(scenario)) << bench_.log();
  }

  // Without the results store.
  void startEngine() {
    startEngineWith({{"\"resultsDb\": \"../logs/results.db\"", "\"resultsDb\": \"\""}});
    if (!HasFatalFailure()) addBenchDevice();
  }

  // One request's final reply and the device operations it caused.
  struct Outcome {
    std::string reply;
    Lines operations;
  };
  Outcome run(const std::string& text) {
    size_t before = deviceOperations().size();
    Lines replies = request(text);
    Lines all = deviceOperations();
    Outcome outcome{replies.back(), Lines(all.begin() + static_cast<long>(std::min(before, all.size())), all.end())};
    return outcome;
  }

  std::string rxRecord() const { return bench_.path("rx.rec"); }
  Lines deviceOperations() const { return simharness::readLines(rxRecord()); }
  Lines generatorCommands() const { return bench_.generatorCommands(); }
  // The run log of a session, time stamps replaced.
  Lines runLog(const std::string& session) const { return runLogLines(session); }
};

// A receiver run as the device saw it: the start, at least `queries`
// statistics queries, and the stop.
void expectRun(const Lines& operations, const std::string& start, size_t queries) {
  ASSERT_GE(operations.size(), queries + 2) << ::testing::PrintToString(operations);
  EXPECT_EQ(operations.front(), start);
  EXPECT_EQ(operations.back(), "test_stop");
  for (size_t i = 1; i + 1 < operations.size(); ++i) EXPECT_EQ(operations[i], "test_get_rssi") << i;
}

// The model: path A reads 2 dB below the level at its connector, path B
// 1 dB above; the cables lose what the station's table says. The offset R
// = power - table loss - reading is therefore exactly 2 (A) and -1 (B), and
// the SNR saturates at 40 at the reference level. The sensitivity level is
// the configured -60 dBm less 32 dB, well above both paths' thresholds
// (-96, -95 dBm), so every reading is good.
TEST_F(RxCalibrationEndToEnd, AllFourCalibrationsOnTheModelsValues) {
  startBench(R"("rxRuns": [{"cable": "A"}, {"cable": "B"}, {"cable": "A"}, {"cable": "B"}])");
  startEngine();
  Outcome rssiA = run("r1 measure rssiA 5180");
  EXPECT_EQ(rssiA.reply, "r1 OK 2 40");
  // Stable 4 s after the one correction: at least five more queries at 81
  // ticks each.
  expectRun(rssiA.operations, "test_run_rssi freq=5180", 6);
  Outcome rssiB = run("r2 measure rssiB 5500");
  EXPECT_EQ(rssiB.reply, "r2 OK -1 40");
  expectRun(rssiB.operations, "test_run_rssi freq=5500", 6);
  Outcome senseA = run("s1 measure senseA");
  EXPECT_EQ(senseA.reply, "s1 OK -92");
  EXPECT_EQ(senseA.operations,
            (Lines{"test_run_rssi freq=5500", "test_get_rssi", "test_get_rssi", "test_get_rssi", "test_stop"}));
  Outcome senseB = run("s2 measure senseB");
  EXPECT_EQ(senseB.reply, "s2 OK -92");
  EXPECT_EQ(senseB.operations, senseA.operations);

  // -60 dBm reads -92 on A (level -90): one step of +42 dB; on B at 5500
  // (level -92, read -91) one step of +41 dB. Sensitivity sets it once.
  EXPECT_EQ(generatorCommands(),
            (Lines{":FREQ:FIXed 5180MHz", ":POWer:LEVel -60DBM", ":POWer:LEVel -18DBM", ":FREQ:FIXed 5500MHz",
                   ":POWer:LEVel -60DBM", ":POWer:LEVel -19DBM", ":FREQ:FIXed 5500MHz", ":POWer:LEVel -60DBM",
                   ":FREQ:FIXed 5500MHz", ":POWer:LEVel -60DBM"}));

  Lines log = runLog("r1");
  const Lines head = {
      "<ms>: start rssi test - freq=5180MHz load=30 power=-60 expect=-50",
      "<ms>: send request - test_run_rssi freq=5180",
      "<ms>: start rx OK, will query rssi",
      "<ms>: send request - test_get_rssi",
      R"(<ms>: got response '{"fch":1,"snr":5,"rssi_a":-92,"rssi_b":-100,"wrong":0,"total":1000}', process observed rssi)",
      "  observed -92, expect -50!",
      "<ms>: R = -60 - 30 - -92 = 2",
      "<ms>: set power to -18",
      "<ms>: send request - test_get_rssi",
      R"(<ms>: got response '{"fch":1,"snr":40,"rssi_a":-50,"rssi_b":-72,"wrong":0,"total":1000}', process observed rssi)",
      "  observed -50, expect -50!",
      "<ms>: R = -18 - 30 - -50 = 2",
      "<ms>: keep power at -18",
  };
  ASSERT_GE(log.size(), head.size() + 4);
  EXPECT_EQ(Lines(log.begin(), log.begin() + static_cast<long>(head.size())), head);
  EXPECT_EQ(Lines(log.end() - 4, log.end()),
            (Lines{"  observed -50, expect -50!", "<ms>: stable after long no-operation, last oper=<ms>",
                   "<ms>: signal source is stablized at -18, stop test!", "<ms>: got response OK, task finished"}));

  log = runLog("s2");
  ASSERT_EQ(log.size(), 13u) << ::testing::PrintToString(log);
  EXPECT_EQ(Lines(log.begin(), log.begin() + 3),
            (Lines{"<ms>: start sense test - freq=5500MHz load=32 power=-60",
                   "<ms>: send request - test_run_rssi freq=5500", "<ms>: start rx OK, will query rssi"}));
  // Level -92 on the cabled path B (threshold -95): reads -91, SNR 3, a few
  // wrong packets in a thousand.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(log[3 + 3 * i], "<ms>: send request - test_get_rssi");
    EXPECT_TRUE(std::regex_match(
        log[4 + 3 * i],
        std::regex(
            R"(<ms>: got response '\{"fch":1,"snr":3,"rssi_a":-100,"rssi_b":-91,"wrong":[0-9],"total":1000\}', process observed rssi)")))
        << log[4 + 3 * i];
    EXPECT_TRUE(std::regex_match(log[5 + 3 * i], std::regex(R"(<ms>: power=-60 load=32 observed=-91 per=[0-9]/1000)")))
        << log[5 + 3 * i];
  }
  EXPECT_EQ(log.back(), "<ms>: got response OK, task finished");
}

struct FailureRow {
  const char* request;
  const char* reply;
  Lines operations;
};

const Lines kRunStop5180 = {"test_run_rssi freq=5180", "test_stop"};
const Lines kRunGetStop5180 = {"test_run_rssi freq=5180", "test_get_rssi", "test_stop"};

// Every failure row of the RSSI task in one engine run: the n-th receiver
// run of the device takes the n-th fault; a generator that refuses its
// first frequency comes before any run. "test_stop" follows exactly the
// rows that had started the receiver.
TEST_F(RxCalibrationEndToEnd, RssiFailureRows) {
  startBench(R"("rxRuns": [
      {"rxAnswers": {"test_run_rssi": "ERROR:rx off"}},
      {"rxAnswers": {"test_run_rssi": "STARTED"}},
      {"rxSilent": ["test_run_rssi"]},
      {"rxAnswers": {"test_get_rssi": "RSSI?"}},
      {"rxAnswers": {"test_get_rssi": "ERROR:busy"}},
      {"rxOmit": ["total"]},
      {"cable": "B"},
      {"rxSilent": ["test_get_rssi"]},
      {"rxOmit": ["snr"], "rxSilent": ["test_stop"]},
      {"rxOmit": ["fch"], "rxAnswers": {"test_stop": "STOPPED"}},
      {"rxOmit": ["fch"], "rxAnswers": {"test_stop": "ERROR:still receiving"}},
      {"cable": "A"}])",
             R"("faults": [{"match": ":FREQ:FIXed", "stage": "write", "action": "garbage", "times": 1}])");
  startEngine();
  const FailureRow rows[] = {
      {"f1 measure rssiA 5180", "f1 ERR 设置信号发生器功率、频率失败！", {}},
      {"f2 measure rssiA 5180", "f2 ERR 启动RX失败！", {"test_run_rssi freq=5180"}},
      {"f3 measure rssiA 5180", "f3 ERR RX结果解析错误", kRunStop5180},
      {"f4 measure rssiA 5180", "f4 ERR RX oper timed out", {"test_run_rssi freq=5180"}},
      {"f5 measure rssiA 5180", "f5 ERR RSSI解析错误", kRunGetStop5180},
      {"f6 measure rssiA 5180", "f6 ERR RSSI读取操作失败", kRunGetStop5180},
      {"f7 measure rssiA 5180", "f7 ERR 未知RSSI结果", kRunGetStop5180},
      {"f8 measure rssiA 5180", "f8 ERR A路rssi小于B路，射频线接错？", kRunGetStop5180},
      {"f9 measure rssiA 5180", "f9 ERR rssi fetch timed out", kRunGetStop5180},
      {"f10 measure rssiA 5180", "f10 ERR stop rssi timed out", kRunGetStop5180},
      {"f11 measure rssiA 5180", "f11 ERR 停止测试结果解析错误", kRunGetStop5180},
      {"f12 measure rssiA 5180", "f12 ERR stop device rssi failed", kRunGetStop5180},
      {"f13 measure rssiB 5500",
       "f13 ERR B路rssi小于A路，射频线接错？",
       {"test_run_rssi freq=5500", "test_get_rssi", "test_stop"}},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.request);
    Outcome outcome = run(row.request);
    EXPECT_EQ(outcome.reply, row.reply);
    EXPECT_EQ(outcome.operations, row.operations);
  }
  // The refused frequency sent no power; every later start set both.
  Lines commands = generatorCommands();
  ASSERT_GE(commands.size(), 3u);
  EXPECT_EQ(Lines(commands.begin(), commands.begin() + 3),
            (Lines{":FREQ:FIXed 5180MHz", ":FREQ:FIXed 5180MHz", ":POWer:LEVel -60DBM"}));
}

// More than ten readings whose statistics are not valid end the RSSI task.
TEST_F(RxCalibrationEndToEnd, RssiTooManyInvalidReadings) {
  startBench(R"("rxInvalid": 11)");
  startEngine();
  Outcome outcome = run("v1 measure rssiB 5500");
  EXPECT_EQ(outcome.reply, "v1 ERR 太多无效rssi读数");
  expectRun(outcome.operations, "test_run_rssi freq=5500", 11);
  EXPECT_EQ(outcome.operations.size(), 13u);
}

// The sensitivity rows: a path that never clears its threshold, the cable
// on the other port, a receiver that counts no packets at all (never
// judged good: after ten such readings the eleventh fails), and an
// unparsable start, which ends at once without a stop.
TEST_F(RxCalibrationEndToEnd, SensitivityFailureRows) {
  startBench(R"("rxRuns": [
      {"sensitivityA": -80},
      {"cable": "B"},
      {"rxPackets": 0},
      {"rxAnswers": {"test_run_rssi": "STARTED"}}])");
  startEngine();
  const Lines three = {"test_run_rssi freq=5500", "test_get_rssi", "test_get_rssi", "test_get_rssi", "test_stop"};
  const FailureRow rows[] = {
      {"g1 measure senseA", "g1 ERR 0 - 失败次数过多，不合格！ good=0 bad=3", three},
      {"g2 measure senseA",
       "g2 ERR A路rssi小于B路，射频线接错？",
       {"test_run_rssi freq=5500", "test_get_rssi", "test_stop"}},
      {"g3 measure senseA", "g3 ERR 太多无效rssi读数", {}},
      {"g4 measure senseA", "g4 ERR RX结果解析错误", {"test_run_rssi freq=5500"}},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.request);
    Outcome outcome = run(row.request);
    EXPECT_EQ(outcome.reply, row.reply);
    if (row.operations.empty()) {
      expectRun(outcome.operations, "test_run_rssi freq=5500", 11);
      EXPECT_EQ(outcome.operations.size(), 13u);
    } else {
      EXPECT_EQ(outcome.operations, row.operations);
    }
  }
  Lines log = runLog("g1");
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "<ms>: percentage of bad package exceeds limit, stop test!");
  EXPECT_EQ(log.back(), "<ms>: got response OK, task finished");
  log = runLog("g3");
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[4],
            R"(<ms>: got response '{"fch":1,"snr":3,"rssi_a":-94,"rssi_b":-100,"wrong":0,"total":0}', rssi not ready)");
}

// Without a generator both tasks fail at once and the device hears nothing;
// a frequency without an RX loss is refused before anything starts.
TEST_F(RxCalibrationEndToEnd, NoGeneratorAndRefusals) {
  startBench("", nullptr);
  startEngine();
  EXPECT_EQ(request("n1 measure rssiA 5180"), (Lines{"n1 ACK", "n1 ERR 信号发生器打开失败！"}));
  EXPECT_EQ(request("n2 measure senseB"), (Lines{"n2 ACK", "n2 ERR 信号发生器打开失败！"}));
  EXPECT_EQ(request("n3 measure rssiA 1234"), (Lines{"n3 ACK", "n3 ERR 未定义指定频率的RX线损!"}));
  EXPECT_EQ(request("n4 measure rssiB"), (Lines{"n4 ACK", "n4 ERR in-sufficient rssi measure settings!"}));
  EXPECT_TRUE(deviceOperations().empty());
}

}  // namespace
