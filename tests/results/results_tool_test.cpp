// quorin-results run as the station engineer runs it, against a store filled
// through the engine's own write path: exit codes, the aligned list, show,
// exports read back by Python's standard csv and json readers, yield and
// prune.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "records/results_store.h"
#include "records/unit_records.h"
#include "results_format.h"

namespace {

// Result of one tool invocation: the exit code, or -1 when the process did not exit normally, plus
// everything it wrote to standard output and standard error.
struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

// Reads in binary so CR LF pairs and UTF-8 bytes come back exactly as written. A file that cannot
// be opened gives an empty string.
std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Wraps the text in single quotes for the shell. Each embedded quote becomes '\'' (close, escaped
// quote, reopen), so it's turns into 'it'\''s'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Each test gets a fresh directory under /tmp holding results.db. The store is opened through the
// engine's own functions and stays open while the tool runs, so the tool reads a file the engine
// is still writing to.
class ResultsTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, which is why the pattern is a writable array and not a
    // string literal.
    char pattern[] = "/tmp/results-tool-XXXXXX";
    dir_ = mkdtemp(pattern);
    db_ = dir_ + "/results.db";
    // The store is zeroed before opening so its fields start from a known state. If opening fails,
    // the assertion prints store_.error.
    memset(&store_, 0, sizeof(store_));
    ASSERT_EQ(openResultsStore(&store_, db_.c_str()), RESULTS_OK) << store_.error;
  }
  void TearDown() override {
    // The store is closed before its directory is removed.
    closeResultsStore(&store_);
    (void)!system(("rm -rf " + shellQuote(dir_)).c_str());
  }

  // Runs quorin-results with the arguments (each shell-quoted).
  ToolRun tool(const std::vector<std::string>& args, bool withDb = true) {
    // The macro names the binary that is run. It is not defined in this file.
    std::string cmd = QUORIN_RESULTS_BIN;
    // Cases that pass their own --db or --config call with withDb false, so the fixture's store is
    // not also given.
    if (withDb) cmd += " --db " + shellQuote(db_);
    for (const std::string& a : args) cmd += " " + shellQuote(a);
    // Both streams go to the same two files on every call, overwriting them. Each ToolRun
    // therefore holds only that call's output.
    cmd += " >" + shellQuote(dir_ + "/out") + " 2>" + shellQuote(dir_ + "/err");
    int st = system(cmd.c_str());
    // system returns a wait status, not an exit code. WEXITSTATUS extracts the code, and a run
    // killed by a signal maps to -1, a value no exit code can take.
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, readWhole(dir_ + "/out"), readWhole(dir_ + "/err")};
  }

  // Pipes text through a Python snippet reading stdin; returns its stdout.
  std::string python(const std::string& script, const std::string& input) {
    // The ofstream temporaries are destroyed at the end of each statement, which flushes and
    // closes both files before python3 reads them.
    std::ofstream(dir_ + "/in", std::ios::binary) << input;
    std::ofstream(dir_ + "/script.py") << script;
    std::string cmd = "python3 " + shellQuote(dir_ + "/script.py") + " <" + shellQuote(dir_ + "/in") + " >" +
                      shellQuote(dir_ + "/py");
    // EXPECT rather than ASSERT, so a failing script still returns whatever it printed for the
    // caller's checks to show.
    EXPECT_EQ(system(cmd.c_str()), 0) << script;
    return readWhole(dir_ + "/py");
  }

  // Builds a task with a fixed station, engine version and target, then stores it through
  // recordTask. The request defaults to "session command", endedMs is always startedMs + 250, and
  // m/count attach measurements.
  void add(const char* session, const char* command, const char* boardSn, const char* outcome, const char* reply,
           int64_t startedMs, const char* request = nullptr, const ResultMeasurement* m = nullptr, int count = 0) {
    std::string defaultRequest = std::string(session) + " " + command;
    TaskRecord r{};
    r.station = "line3-st2";
    r.engineVersion = "9.du63175";
    r.session = session;
    r.command = command;
    // r.request points into defaultRequest. That is only valid because the string lives until add
    // returns, which is after recordTask has used it.
    r.request = request != nullptr ? request : defaultRequest.c_str();
    r.target = "127.0.0.2";
    r.boardSn = boardSn;
    r.deviceSn = "";
    r.cpuId = "";
    r.startedMs = startedMs;
    r.endedMs = startedMs + 250;
    // Only the outcome "OK" gets result code 1; ERR, INTERRUPTED and any other outcome get -2.
    r.resultCode = strcmp(outcome, "OK") == 0 ? 1 : -2;
    r.outcome = outcome;
    r.reply = reply;
    r.runLog = "";
    r.measurements = m;
    r.measurementCount = count;
    // ASSERT inside a helper returns from add only, not from the test. A failed write is reported,
    // but the test keeps running.
    ASSERT_EQ(recordTask(&store_, &r), RESULTS_OK) << store_.error;
  }

  // One unit run through the station's write path, with one recorded step
  // (the failing one, when failedStep is given).
  void addUnit(const char* sn, const char* station, const char* sequence, int64_t startedMs, const char* verdict,
               const char* failedStep = nullptr) {
    // These values come back in the units export as sequenceVersion "1", sequenceSha256 "00ff" and
    // operator "ana"; the JSON lines check in UnitsListAndTravellers asserts them.
    UnitRecord unit{sn, station, sequence, "1", "00ff", "ana", startedMs};
    int64_t id = 0;
    ASSERT_EQ(beginUnitRecord(&store_, &unit, &id), RESULTS_OK) << store_.error;
    // A unit without a failed step gets a PASS step, and an ERROR verdict gets an ERROR step.
    // Every other verdict with a failed step gets FAIL, so QB-4's ABORTED run records a FAIL step
    // at "tssi A".
    const char* outcome = failedStep == nullptr ? "PASS" : strcmp(verdict, "ERROR") == 0 ? "ERROR" : "FAIL";
    // The step is named after the failing step, or "cpu id" when none is given. Its reply "OK 01",
    // null task id and empty values are what the unit JSON check reads back.
    UnitStepRecord step{"unit",
                        1,
                        failedStep != nullptr ? failedStep : "cpu id",
                        "cpuid",
                        "OK 01",
                        outcome,
                        "",
                        1,
                        startedMs,
                        startedMs + 100,
                        "",
                        nullptr,
                        0};
    ASSERT_EQ(recordUnitStep(&store_, id, &step, 1), RESULTS_OK) << store_.error;
    // Passing units send null for both the failed step and the reason. The end time startedMs +
    // 500 is the endedMs expected in the units export.
    ASSERT_EQ(finishUnitRecord(&store_, id, startedMs + 500, verdict, failedStep, failedStep ? "why" : nullptr),
              RESULTS_OK);
  }

  std::string dir_;
  std::string db_;
  ResultsStore store_;
};

constexpr int64_t kDay = 86400000;
constexpr int64_t kT0 = 1765000000000;  // December 2025

// The codes follow the tool's help text: 64 for bad usage, 66 when the store or configuration
// cannot be opened, 1 when nothing matched, 0 when done.
TEST_F(ResultsTool, ExitStatusTellsWhatHappened) {
  add("t1", "cpuid", "QB-1", "OK", "t1 OK 0a", kT0);
  // One store that is not SQLite at all and one whose user_version (99) claims a newer schema; the
  // tool must refuse both with 66.
  std::ofstream(dir_ + "/foreign.db") << "plain text\n";
  {
    sqlite3* db = nullptr;
    sqlite3_open((dir_ + "/newer.db").c_str(), &db);
    sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  // A configuration naming an empty results database must also end with 66.
  std::ofstream(dir_ + "/off.cfg") << "{\"resultsDb\": \"\"}";
  struct Case {
    std::vector<std::string> args;
    bool withDb;
    int status;
  };
  // The prune case matches nothing, because its cut-off is before kT0, so it exits 1 and deletes
  // nothing. That is why the later list and show 1 cases still find task 1.
  const Case cases[] = {
      {{}, true, 64},
      {{"frobnicate"}, true, 64},
      {{"list", "--bogus"}, true, 64},
      {{"list", "--limit", "-3"}, true, 64},
      {{"list", "--since", "yesterday"}, true, 64},
      {{"show"}, true, 64},
      {{"show", "x1"}, true, 64},
      {{"export"}, true, 64},
      {{"export", "--format", "xml"}, true, 64},
      {{"prune"}, true, 64},
      {{"yield", "--by", "moon"}, true, 64},
      {{"--db", dir_ + "/missing.db", "list"}, false, 66},
      {{"--db", dir_ + "/foreign.db", "list"}, false, 66},
      {{"--db", dir_ + "/newer.db", "list"}, false, 66},
      {{"--config", dir_ + "/off.cfg", "list"}, false, 66},
      {{"list", "--sn", "nobody"}, true, 1},
      {{"show", "999"}, true, 1},
      {{"export", "--format", "csv", "--failed"}, true, 1},
      {{"prune", "--before", "1970-01-02"}, true, 1},
      {{"list"}, true, 0},
      {{"show", "1"}, true, 0},
      {{"yield"}, true, 0},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    // Puts the joined arguments into any failure message from this iteration.
    SCOPED_TRACE(joined);
    ToolRun r = tool(c.args, c.withDb);
    EXPECT_EQ(r.status, c.status) << r.err;
  }
  // No store file was created by a mistyped path.
  EXPECT_NE(access((dir_ + "/missing.db").c_str(), F_OK), 0);
}

// A configuration the loader refuses is named with the loader's reasons,
// not only as "cannot load": the line engineer sees what to mend.
TEST_F(ResultsTool, AConfigurationThatCannotBeLoadedSaysWhy) {
  // This configuration gives only the results database. The exact stderr text pins the loader's
  // own reason into the tool's message.
  std::ofstream(dir_ + "/partial.cfg") << "{\"resultsDb\": \"r.db\"}";
  ToolRun r = tool({"--config", dir_ + "/partial.cfg", "list"}, false);
  EXPECT_EQ(r.status, 66);
  EXPECT_EQ(r.err, "quorin-results: cannot load the configuration " + dir_ +
                       "/partial.cfg: fab config NOT specified log dir\n");
  EXPECT_EQ(r.out, "") << "the loader's own lines stay off standard output";
}

// Help runs without --db, so no sub-command's help may need a store. Each must exit 0 with its
// usage line first.
TEST_F(ResultsTool, EverySubCommandHasItsHelp) {
  const char* names[] = {"list", "show", "export", "yield", "prune"};
  for (const char* name : names) {
    ToolRun r = tool({name, "--help"}, false);
    EXPECT_EQ(r.status, 0);
    // rfind(prefix, 0) == 0 is a starts-with test: it only looks for a match at offset 0.
    EXPECT_EQ(r.out.rfind(std::string("usage: quorin-results ") + name, 0), 0u) << r.out;
  }
  ToolRun top = tool({"--help"}, false);
  EXPECT_EQ(top.status, 0);
  EXPECT_NE(top.out.find("exit status: 0 done, 1 nothing matched, 64 bad usage, 66"), std::string::npos);
}

TEST_F(ResultsTool, ListIsNewestFirstAlignedAndFiltered) {
  add("t1", "cpuid", "QB-1", "OK", "t1 OK 0a", kT0);
  add("t2", "measure rssi", "QB-2", "ERR", "t2 ERR 校准失败", kT0 + 1000);
  // The reply names another session (t9), so the listing shows the stored reply as given. The
  // INTERRUPTED outcome is the widest entry in its column.
  add("t3", "measure sense", "QB-1", "INTERRUPTED", "t9 OK 任务 t3 已被中断", kT0 + 2000);
  add("t4", "fac_sip_test", "QB-2", "OK", "t4 OK OK", kT0 + 3000, "t4 gpio\r\n");
  ToolRun all = tool({"list"});
  ASSERT_EQ(all.status, 0) << all.err;
  std::vector<std::string> lines;
  std::stringstream ss(all.out);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  // One heading line and four task rows.
  ASSERT_EQ(lines.size(), 5u) << all.out;
  // After dropping t4's row, indexes 0..3 are the heading, t3, t2 and t1.
  lines.erase(lines.begin() + 1);  // t4, the newest
  EXPECT_EQ(lines[1].rfind("3 ", 0), 0u);
  EXPECT_EQ(lines[3].rfind("1 ", 0), 0u);
  // Every column before the reply is ASCII here, so aligned columns start at
  // the same byte in every line.
  size_t outcomeAt = lines[0].find("OUTCOME");
  // outcomeAt is a byte offset taken from the heading. It only lines up because everything left of
  // the reply is ASCII.
  EXPECT_EQ(lines[1].substr(outcomeAt, 11), "INTERRUPTED");
  EXPECT_EQ(lines[2].substr(outcomeAt, 3), "ERR");
  EXPECT_EQ(lines[3].substr(outcomeAt, 2), "OK");
  EXPECT_NE(lines[2].find("t2 ERR 校准失败"), std::string::npos);

  struct Filter {
    std::vector<std::string> args;
    std::vector<std::string> ids;  // first column of each row, in order
  };
  // The --command rows show matching is not a plain substring test: "measure" selects t3 and t2,
  // but "sense", the second word of t3's command, selects nothing. "gpio", which appears only in
  // t4's request, selects t4.
  const Filter filters[] = {
      {{"--sn", "QB-1"}, {"3", "1"}},
      {{"--sn", "QB-2"}, {"4", "2"}},
      {{"--failed"}, {"3", "2"}},
      {{"--command", "measure"}, {"3", "2"}},
      {{"--command", "measure rssi"}, {"2"}},
      {{"--command", "gpio"}, {"4"}},
      {{"--command", "fac_sip_test"}, {"4"}},
      {{"--command", "sense"}, {}},
      {{"--limit", "1"}, {"4"}},
      {{"--since", std::to_string(kT0 + 1000)}, {"4", "3", "2"}},
      {{"--until", std::to_string(kT0 + 1000)}, {"1"}},
  };
  for (const Filter& f : filters) {
    std::vector<std::string> args = {"list"};
    args.insert(args.end(), f.args.begin(), f.args.end());
    SCOPED_TRACE(f.args[0] + " " + f.args.back());
    ToolRun r = tool(args);
    // An empty selection must exit 1, not 0 with a bare heading.
    ASSERT_EQ(r.status, f.ids.empty() ? 1 : 0) << r.err;
    std::vector<std::string> ids;
    std::stringstream rows(r.out);
    std::string l;
    std::getline(rows, l);  // heading
    while (std::getline(rows, l)) ids.push_back(l.substr(0, l.find(' ')));
    EXPECT_EQ(ids, f.ids);
  }
}

TEST_F(ResultsTool, ShowGivesEveryFieldAndTheMeasurements) {
  const ResultMeasurement m[] = {{"rssiOffset", -1.5, "dB"}, {"snr", 31.25, "dB"}};
  // The request's CR LF is shown as the escaped text \r\n, and an empty run log is shown as
  // (none). Measurements are aligned in name, value and unit columns.
  add("t7", "measure rssi", "QB-7", "OK", "t7 OK 偏移 -1.5", kT0, "t7 measure rssi 5180\r\n", m, 2);
  ToolRun r = tool({"show", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  const char* expected[] = {"session:        t7\n",     "request:        t7 measure rssi 5180\\r\\n\n",
                            "board sn:       QB-7\n",   "reply:          t7 OK 偏移 -1.5\n",
                            "run log:        (none)\n", "  rssiOffset  -1.5   dB\n",
                            "  snr         31.25  dB\n"};
  for (const char* line : expected) EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
}

// Whole numbers print without an exponent in show and both exports.
TEST_F(ResultsTool, MeasurementsPrintAsPlainDecimals) {
  // 20 must print as "20", never as an exponent form such as 2e+01. The CSV export joins
  // measurements as name=value unit with ';'.
  const ResultMeasurement m[] = {{"carrier", 19.26, "dBm"}, {"txPower", 20, "dBm"}};
  add("t1", "measure tssiA", "QB-1", "OK", "t1 OK", kT0, nullptr, m, 2);
  ToolRun show = tool({"show", "1"});
  EXPECT_NE(show.out.find("  carrier  19.26  dBm\n"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("  txPower  20     dBm\n"), std::string::npos) << show.out;
  ToolRun csv = tool({"export", "--format", "csv"});
  EXPECT_NE(csv.out.find("carrier=19.26 dBm;txPower=20 dBm"), std::string::npos) << csv.out;
  ToolRun jsonl = tool({"export", "--format", "jsonl"});
  EXPECT_NE(jsonl.out.find("\"value\":19.26,"), std::string::npos) << jsonl.out;
  EXPECT_NE(jsonl.out.find("\"value\":20,"), std::string::npos) << jsonl.out;
}

// Texts that break naive CSV and JSON writers: commas, quotes, line breaks,
// Chinese, a backslash and a tab.
TEST_F(ResultsTool, ExportsReadBackWithStandardReaders) {
  const ResultMeasurement m[] = {{"tssi,A", 12.5, "dB"}, {"count", 3, ""}};
  add("t1", "measure tssiA", "QB-\"1\"", "OK", "t1 OK 控制值 a=12, b=\"7\"\r\n第二行", kT0,
      "t1 measure tssiA 5180 20\r\n", m, 2);
  // "\\\t" is one backslash followed by a tab, both of which JSON must escape.
  add("t2", "cpuid", "QB-2", "ERR", "t2 ERR 设备无应答\\\t", kT0 + 1);

  ToolRun csv = tool({"export", "--format", "csv"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  // strict=True makes Python's reader raise on malformed quoting, and newline='' keeps the CR LF
  // inside a quoted field. python() expects exit status 0, so a reader error fails the test.
  std::string fromCsv = python(
      "import csv, io, json, sys\n"
      "rows = list(csv.reader(io.TextIOWrapper(sys.stdin.buffer, encoding='utf-8', newline=''), strict=True))\n"
      "sys.stdout.buffer.write(json.dumps(rows, ensure_ascii=False).encode('utf-8'))\n",
      csv.out);
  std::string fromJsonl = python(
      "import json, sys\n"
      "rows = [json.loads(l) for l in sys.stdin.buffer.read().decode('utf-8').split('\\n') if l]\n"
      "sys.stdout.buffer.write(json.dumps(rows, ensure_ascii=False, sort_keys=True).encode('utf-8'))\n",
      tool({"export", "--format", "jsonl"}).out);
  // Python's own JSON of what it read; the texts must be the stored bytes.
  auto has = [](const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
  };
  // The needles are Python's json.dumps of what was read back. Quotes appear as \" and the stored
  // CR LF as \r\n.
  EXPECT_TRUE(has(fromCsv, "[\"id\", \"station\", \"engine_version\", \"session\", \"command\", \"request\""))
      << fromCsv;
  EXPECT_TRUE(has(fromCsv, "\"t1 OK 控制值 a=12, b=\\\"7\\\"\\r\\n第二行\"")) << fromCsv;
  EXPECT_TRUE(has(fromCsv, "\"t1 measure tssiA 5180 20\\r\\n\"")) << fromCsv;
  EXPECT_TRUE(has(fromCsv, "\"QB-\\\"1\\\"\"")) << fromCsv;
  // Measurements come out ordered by name: count before "tssi,A", although it was added second.
  // count has an empty unit, so no unit text follows its value.
  EXPECT_TRUE(has(fromCsv, "\"count=3;tssi,A=12.5 dB\"")) << fromCsv;
  EXPECT_TRUE(has(fromCsv, "\"t2 ERR 设备无应答\\\\\\t\"")) << fromCsv;
  EXPECT_TRUE(has(fromJsonl, "\"reply\": \"t1 OK 控制值 a=12, b=\\\"7\\\"\\r\\n第二行\"")) << fromJsonl;
  // sort_keys fixes the key order within each measurement. Measurement order is the same by-name
  // order as in the CSV.
  EXPECT_TRUE(has(fromJsonl,
                  "\"measurements\": [{\"name\": \"count\", \"unit\": \"\", \"value\": 3}, {\"name\": \"tssi,A\", "
                  "\"unit\": \"dB\", \"value\": 12.5}]"))
      << fromJsonl;
  EXPECT_TRUE(has(fromJsonl, "\"started_ms\": 1765000000000")) << fromJsonl;
  // started_at is the same instant as started_ms, written in UTC with milliseconds.
  EXPECT_TRUE(has(fromJsonl, "\"started_at\": \"2025-12-06T05:46:40.000Z\"")) << fromJsonl;
  // Two records each way.
  EXPECT_TRUE(has(fromCsv, "\"2\", \"line3-st2\"")) << fromCsv;
  EXPECT_TRUE(has(fromJsonl, "\"id\": 2,")) << fromJsonl;
}

TEST_F(ResultsTool, YieldCountsFirstAndLastAttemptsPerUnit) {
  // Unit QB-1 fails its first cpuid and passes the retry; QB-2 passes at
  // once; QB-3 fails twice. One rssi run by QB-1 passes.
  add("a", "cpuid", "QB-1", "ERR", "a ERR 设备无应答", kT0);
  add("b", "cpuid", "QB-1", "OK", "b OK 01", kT0 + 10);
  add("c", "cpuid", "QB-2", "OK", "c OK 02", kT0 + 20);
  add("d", "cpuid", "QB-3", "ERR", "d ERR 设备无应答", kT0 + 30);
  add("e", "cpuid", "QB-3", "INTERRUPTED", "z OK 任务 e 已被中断", kT0 + 40);
  add("f", "measure rssi", "QB-1", "OK", "f OK -1", kT0 + kDay);
  // Two self-tests share one task name; each is its own command here.
  add("g", "fac_sip_test", "QB-1", "OK", "g OK OK", kT0 + kDay + 10, "g gpio");
  add("h", "fac_sip_test", "QB-1", "ERR", "h ERR ERROR:短路", kT0 + kDay + 20, "h channel A");
  // cpuid: 5 runs over QB-1, QB-2 and QB-3. Only QB-2 passes its first run (1/3), while QB-1's
  // retry passes and QB-3 ends INTERRUPTED (2/3). Rows sort by command name. Run e is counted as
  // (interrupted), not by its reply text.
  ToolRun r = tool({"yield"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "COMMAND               RUNS  UNITS  FIRST-PASS YIELD  FINAL YIELD\n"
            "channel fac_sip_test  1     1      0.0% (0/1)        0.0% (0/1)\n"
            "cpuid                 5     3      33.3% (1/3)       66.7% (2/3)\n"
            "gpio fac_sip_test     1     1      100.0% (1/1)      100.0% (1/1)\n"
            "measure rssi          1     1      100.0% (1/1)      100.0% (1/1)\n"
            "\n"
            "  FAILURES  MOST FREQUENT TEXTS\n"
            "  2         设备无应答\n"
            "  1         (interrupted)\n"
            "  1         ERROR:短路\n");

  // Per station, a series is still one unit at one command.
  ToolRun byStation = tool({"yield", "--by", "station"});
  // Units are pairs of board and command: QB-1, QB-2 and QB-3 at cpuid plus QB-1 at rssi, gpio and
  // channel make 6. First pass is QB-2 cpuid, rssi and gpio (3/6); final also gains QB-1 cpuid
  // (4/6). UNITS counts 3 distinct boards.
  EXPECT_NE(byStation.out.find("line3-st2  8     3      50.0% (3/6)       66.7% (4/6)\n"), std::string::npos)
      << byStation.out;
  // From kT0 + kDay every cpuid run drops out, and so does the reply text their failures shared.
  ToolRun since = tool({"yield", "--since", std::to_string(kT0 + kDay)});
  EXPECT_EQ(since.out.find("cpuid"), std::string::npos) << since.out;
  EXPECT_EQ(since.out.find("设备无应答"), std::string::npos) << since.out;
  // Only f's passing rssi run matches, so the failure section says "no failures".
  ToolRun clean = tool({"yield", "--command", "measure"});
  EXPECT_NE(clean.out.find("\nno failures\n"), std::string::npos) << clean.out;
}

// Unit yield by hand: QB-1 fails at rssi A, then passes on the retest; QB-2
// passes at once; QB-3 ends ERROR at cpu id, then FAIL at rssi A; QB-4 was
// aborted only and does not count; QB-5 ran on another station and fails.
// First pass 1 of 4 units (QB-2), final 2 of 4 (QB-1, QB-2).
TEST_F(ResultsTool, UnitYieldAndParetoByHand) {
  addUnit("QB-1", "st1", "rf", kT0, "FAIL", "rssi A");
  addUnit("QB-1", "st1", "rf", kT0 + 10, "PASS");
  addUnit("QB-2", "st1", "rf", kT0 + 20, "PASS");
  addUnit("QB-3", "st1", "rf", kT0 + 30, "ERROR", "cpu id");
  addUnit("QB-3", "st1", "rf", kT0 + 40, "FAIL", "rssi A");
  // Aborted only, so QB-4 counts in neither yield, and its tssi A step is not a failure in the
  // step table.
  addUnit("QB-4", "st1", "rf", kT0 + 50, "ABORTED", "tssi A");
  // QB-5 starts exactly at kT0 + kDay. --until excludes that instant, which is why the last case
  // loses tssi A.
  addUnit("QB-5", "st2", "rf", kT0 + kDay, "FAIL", "tssi A");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"yield", "--units"},
       "GROUP  UNITS  FIRST-PASS YIELD  FINAL YIELD\n"
       "all    4      25.0% (1/4)       50.0% (2/4)\n"},
      {{"yield", "--units", "--by", "station"},
       "STATION  UNITS  FIRST-PASS YIELD  FINAL YIELD\n"
       "st1      3      33.3% (1/3)       66.7% (2/3)\n"
       "st2      1      0.0% (0/1)        0.0% (0/1)\n"},
      {{"yield", "--units", "--by", "step"},
       "STEP    FAILURES\n"
       "rssi A  2\n"
       "cpu id  1\n"
       "tssi A  1\n"},
      {{"yield", "--units", "--by", "step", "--until", std::to_string(kT0 + kDay)},
       "STEP    FAILURES\n"
       "rssi A  2\n"
       "cpu id  1\n"},
  };
  for (const Case& c : cases) {
    ToolRun r = tool(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    // The last argument labels the failing case.
    EXPECT_EQ(r.out, c.out) << c.args.back();
  }
}

// Unit listing filters by verdict and by serial. A serial with no units gives 1, and a lower-case
// verdict is bad usage (64).
TEST_F(ResultsTool, UnitsListAndTravellers) {
  addUnit("QB-1", "st1", "rf", kT0, "FAIL", "rssi A");
  addUnit("QB-2", "st1", "rf", kT0 + 10, "PASS");
  ToolRun jsonl = tool({"units", "--verdict", "FAIL", "--format", "jsonl"});
  ASSERT_EQ(jsonl.status, 0) << jsonl.err;
  EXPECT_EQ(jsonl.out,
            "{\"id\":1,\"sn\":\"QB-1\",\"station\":\"st1\",\"sequence\":\"rf\",\"sequenceVersion\":\"1\","
            "\"sequenceSha256\":\"00ff\",\"operator\":\"ana\",\"startedMs\":" +
                std::to_string(kT0) + ",\"endedMs\":" + std::to_string(kT0 + 500) +
                ",\"verdict\":\"FAIL\",\"failedStep\":\"rssi A\"}\n");
  ToolRun table = tool({"units", "--sn", "QB-2"});
  EXPECT_EQ(table.status, 0);
  EXPECT_NE(table.out.find("QB-2"), std::string::npos) << table.out;
  EXPECT_EQ(table.out.find("QB-1"), std::string::npos) << table.out;

  ToolRun json = tool({"unit", "2", "--format", "json"});
  ASSERT_EQ(json.status, 0) << json.err;
  // Unit 2 passed, so failedStep is JSON null. Its step has no task id and an empty values list.
  EXPECT_EQ(python("import json, sys\nu = json.load(sys.stdin)\ns = u['steps'][0]\n"
                   "print(sorted(u), sorted(s), u['failedStep'], s['reply'], s['taskId'], s['values'])\n",
                   json.out),
            "['endedMs', 'failedStep', 'id', 'operator', 'sequence', 'sequenceSha256', 'sequenceVersion', 'sn', "
            "'startedMs', 'station', 'steps', 'verdict'] ['attempt', 'endedMs', 'index', 'name', 'outcome', 'phase', "
            "'reply', 'request', 'startedMs', 'taskId', 'values'] None OK 01 None []\n");
  EXPECT_EQ(tool({"unit", "9"}).status, 1);
  // An unknown output format is bad usage (64), like an unknown verdict.
  EXPECT_EQ(tool({"unit", "1", "--format", "yaml"}).status, 64);
  EXPECT_EQ(tool({"units", "--verdict", "fail"}).status, 64);
  EXPECT_EQ(tool({"units", "--sn", "QB-9"}).status, 1);
}

// The two paths of a calibration share one task name but are two tests:
// a unit that fails rssiA and then passes rssiB has not passed rssiA.
TEST_F(ResultsTool, YieldCountsEachMeasurementByItsFunction) {
  // Both runs are the command "measure rssi", but their requests name rssiA and rssiB. Yield keys
  // them apart, so QB-1's later pass at rssiB does not lift its 0/1 at rssiA.
  add("i", "measure rssi", "QB-1", "ERR", "i ERR rssi fetch timed out", kT0, "i measure rssiA 5180");
  add("j", "measure rssi", "QB-1", "OK", "j OK -1 40", kT0 + 10, "j measure rssiB 5500\r\n");
  add("k", "measure tssiA", "QB-1", "OK", "k OK 20 2 12 416 11 11 -46.9 -46.2 ", kT0 + 20, "k measure tssiA 5180 20");
  ToolRun r = tool({"yield"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The text is cut at the first blank line, which keeps only the yield table and drops the
  // failure section.
  EXPECT_EQ(r.out.substr(0, r.out.find("\n\n")),
            "COMMAND        RUNS  UNITS  FIRST-PASS YIELD  FINAL YIELD\n"
            "measure rssiA  1     1      0.0% (0/1)        0.0% (0/1)\n"
            "measure rssiB  1     1      100.0% (1/1)      100.0% (1/1)\n"
            "measure tssiA  1     1      100.0% (1/1)      100.0% (1/1)")
      << r.out;
}

TEST_F(ResultsTool, PruneRemovesOldTasksWithTheirMeasurements) {
  const ResultMeasurement m[] = {{"snr", 30, "dB"}};
  add("old", "measure rssi", "QB-1", "OK", "old OK", kT0, nullptr, m, 1);
  add("new", "measure rssi", "QB-1", "OK", "new OK", kT0 + kDay, nullptr, m, 1);
  // Only "old", started at kT0, lies before kT0 + 1. Its measurement must go with it, leaving one.
  ToolRun r = tool({"prune", "--before", std::to_string(kT0 + 1)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("pruned 1 tasks started before ", 0), 0u) << r.out;
  sqlite3* db = nullptr;
  sqlite3_open(db_.c_str(), &db);
  sqlite3_stmt* s = nullptr;
  // One query returns the remaining sessions and the measurement count as "sessions/count".
  sqlite3_prepare_v2(db,
                     "SELECT (SELECT group_concat(session) FROM tasks) || '/' || (SELECT count(*) FROM measurements)",
                     -1, &s, nullptr);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "new/1");
  sqlite3_finalize(s);
  sqlite3_close(db);
  // The engine's connection writes on after a prune.
  add("after", "cpuid", "QB-1", "OK", "after OK", kT0 + 2 * kDay);
}

// ---- text helpers -------------------------------------------------------------

TEST(ResultsFormat, CsvFieldsQuoteOnlyWhatNeedsIt) {
  // Only a comma, a quote or a line break forces quoting; quotes inside are doubled. Empty text
  // and Chinese without commas are written unquoted.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},           {"", ""},
      {"a,b", "\"a,b\""},           {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"l1\r\nl2", "\"l1\r\nl2\""}, {"中文,文本", "\"中文,文本\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(csvField(in), out);
}

TEST(ResultsFormat, JsonStringsKeepUtf8AndEscapeTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"任务 t3 已被中断", "\"任务 t3 已被中断\""},       {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\r\n\t\x01", "\"\\u000d\\u000a\\u0009\\u0001\""}, {"bad\xff byte", "\"bad\xEF\xBF\xBD byte\""},
      {"\xE4\xB8", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},  // cut sequence
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},  // overlong
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(jsonString(in), out);
  EXPECT_EQ(jsonNumber(0.1), "0.1");
  EXPECT_EQ(jsonNumber(-1.5), "-1.5");
  // A non-finite number becomes null.
  EXPECT_EQ(jsonNumber(1.0 / 0.0), "null");
}

TEST(ResultsFormat, NumbersAreTheShortestPlainDecimal) {
  // shortestDouble gives the shortest text that reads back as the same double, which the strtod
  // check enforces. It writes plain decimals from 1e-7 up to 1e20, and exponent form outside that
  // (1.5e-08, 1e+21).
  const std::pair<double, std::string> cases[] = {
      {20, "20"},
      {19.26, "19.26"},
      {-46.5, "-46.5"},
      {0, "0"},
      {100, "100"},
      {5500001234.75, "5500001234.75"},
      {0.000125, "0.000125"},
      {1e-7, "0.0000001"},
      {1.5e-8, "1.5e-08"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {static_cast<double>(19.26f), "19.260000228881836"},  // a widened float keeps its digits
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(shortestDouble(value), text);
    EXPECT_EQ(strtod(text.c_str(), nullptr), value);
  }
}

TEST(ResultsFormat, WideCharactersTakeTwoColumns) {
  // Each Chinese character counts two columns: "OK " is 3 and the two characters 4, total 7.
  EXPECT_EQ(displayWidth("OK 中断"), 7);
  // Two characters fill 4 of the 5 columns, and a third would reach 6. The cut adds a one-column
  // ellipsis, for exactly 5.
  EXPECT_EQ(fitColumns("中断了", 5), "中断…");
  EXPECT_EQ(fitColumns("ab", 4), "ab  ");
  // Short text is padded with spaces to the width. The line break is not kept, so "a" alone fills
  // one of three columns.
  EXPECT_EQ(fitColumns("a\r\n", 3), "a  ");
}

}  // namespace
