// The operator panel's costs (quorin-station serve), two measurements:
//   1. latency: from the engine's final line leaving the UI socket to the
//      step's "step" event reaching an event-stream client, over 1000 quick
//      steps; median and 99th percentile (target p99 <= 20 ms). The engine
//      is a small UDP responder in this program, so the moment its final
//      line is sent is known exactly; the station is the real program.
//   2. window index: /api/yield?by=day and /api/spc over a 30-day window on
//      a store of 1,000,000 units against the same window on a store of
//      10,000 units (target: at most 1.5 times; the window's index bounds
//      the work). The stores are filled in one transaction of prepared
//      inserts each.
// Everything runs in a private network namespace (needs root).
//   bench/panel [quick]   quick: 100,000 units instead of 1,000,000
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "records/results_store.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kEnginePort = 16062;
// Port that connectPanel dials for every HTTP request and for the event stream.
constexpr int kPanelPort = 8080;
// 200 steps per unit over 5 units gives the 1000 step events the latency run expects to measure.
constexpr int kStepsPerUnit = 200;
constexpr int kLatencyUnits = 5;
// Milliseconds in a day, so the 30-day window below is 30 * 86,400,000 = 2,592,000,000 ms.
constexpr int64_t kDayMs = 86400000;

// Elapsed time from a to b in fractional milliseconds; negative if b comes before a.
double msBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// ---- 1. the engine's final line to the browser's step event

// Answers "TAG version" with "TAG ACK" and "TAG OK 9.x", noting when each
// final line left its socket; everything else ("TAG ?" polls) is ignored.
class QuickEngine {
 public:
  // Binds before the thread starts, so a failed bind returns false with no thread left to join.
  bool start() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kEnginePort);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return false;
    thread_ = std::thread([this] { loop(); });
    return true;
  }
  // Call this only after start returned true, as measureLatency does. The loop sees stop_ within
  // one 50 ms poll, so the join returns soon after.
  void stop() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  // When the final line of the attempt with this tag was sent.
  bool sentAt(const std::string& tag, Clock::time_point* when) {
    // The loop thread writes sent_ while the measuring thread reads it, so both sides take mutex_.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sent_.find(tag);
    // False when no final line with this tag was sent; measureLatency then leaves that step out of
    // its latencies.
    if (it == sent_.end()) return false;
    *when = it->second;
    return true;
  }

 private:
  void loop() {
    char buf[2048];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout keeps the loop rechecking stop_ even when no datagrams arrive.
      if (poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      // Each datagram is taken as one whole line, read into at most 2047 bytes.
      ssize_t n = recvfrom(fd_, buf, sizeof(buf) - 1, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      std::string line(buf, static_cast<size_t>(n));
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      size_t blank = line.find(' ');
      // Only lines whose text after the first blank is exactly "version" get answered; polls and
      // other commands fall through.
      if (blank == std::string::npos || line.substr(blank + 1) != "version") continue;
      std::string tag = line.substr(0, blank);
      std::string ack = tag + " ACK";
      std::string ok = tag + " OK 9.du63175";
      // The ACK goes first, then the time is noted, then the final line, all to the sender's
      // address.
      sendto(fd_, ack.data(), ack.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      // Noted before the send: the event may reach the client before this
      // thread runs again.
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // A repeated tag overwrites its earlier time.
        sent_[tag] = Clock::now();
      }
      sendto(fd_, ok.data(), ok.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  // -1 until start creates the socket.
  int fd_ = -1;
  // Atomic because stop writes it from the caller's thread while loop reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  // Tag of each answered request mapped to when its final line was sent; guarded by mutex_.
  std::map<std::string, Clock::time_point> sent_;
};

int connectPanel() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPanelPort);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  // Up to 100 tries 50 ms apart, about 5 s, which also covers a station that was just spawned and
  // is not listening yet.
  for (int i = 0; i < 100; ++i) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return fd;
    usleep(50000);
  }
  close(fd);
  return -1;
}

// One HTTP request on a fresh connection; the whole answer.
std::string httpRequest(const std::string& request) {
  // An empty answer when the panel cannot be reached; callers see no status line.
  int fd = connectPanel();
  if (fd < 0) return "";
  send(fd, request.data(), request.size(), 0);
  std::string answer;
  char buf[65536];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  close(fd);
  return answer;
}

std::string postRun(const std::string& sn) {
  // The body is, for example, {"sn": "QS-1"}.
  std::string body = "{\"sn\": \"" + sn + "\"}";
  return httpRequest("POST /api/runs HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body);
}

// The text after `key` up to the next '"' in an event's JSON.
std::string field(const std::string& json, const std::string& key) {
  // Returns the text after key up to the first '"', ',' or '}'. Example: key "{\"id\":" in
  // "{\"id\":12,..." gives "12"; a quoted value gives "", since it stops at the opening quote.
  size_t at = json.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  // With no delimiter, npos - at is huge and substr takes the rest of the string.
  return json.substr(at, json.find_first_of("\",}", at) - at);
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  // Index by rounding p * (n - 1): with 1000 values, p 0.99 gives 989.51, so index 989; p 0.5
  // gives index 500; p 1.0 gives the last value.
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  // The vector arrives by value, so sorting leaves the caller's copy untouched; min keeps the
  // index inside the vector.
  return v[std::min(i, v.size() - 1)];
}

bool measureLatency(const std::string& dir) {
  std::string sequence = dir + "/quick.json";
  {
    std::ofstream out(sequence);
    out << "{\"name\": \"quick\", \"version\": \"1\", \"unit\": [";
    // Writes steps v0 .. v199, each sending "version", which QuickEngine answers at once.
    for (int i = 0; i < kStepsPerUnit; ++i)
      out << (i ? "," : "") << "{\"name\": \"v" << i << "\", \"command\": \"version\"}";
    out << "]}";
  }
  QuickEngine engine;
  if (!engine.start()) return false;
  // Runs the real station against QuickEngine with a store of its own; its output goes to
  // station.out.
  pid_t station = bench::spawnProgram({QUORIN_STATION_BIN, "serve", "--sequence", sequence, "--db", dir + "/quick.db",
                                       "--engine", "127.0.0.1:" + std::to_string(kEnginePort)},
                                      dir + "/station.out");
  // connectPanel's retries double as the wait for the station to start listening.
  int events = connectPanel();
  if (events < 0) {
    bench::stopPrograms({station});
    engine.stop();
    return false;
  }
  // No Connection: close here, so the one event stream stays open across all units.
  std::string get = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  send(events, get.data(), get.size(), 0);
  std::vector<double> latencies;
  // Holds a partly received event across recv calls and across units.
  std::string pending;
  for (int unit = 1; unit <= kLatencyUnits; ++unit) {
    // Starts a run for serial QS-1 .. QS-5; the id in the reply goes into the tags rebuilt below.
    std::string reply = postRun("QS-" + std::to_string(unit));
    std::string id = field(reply, "{\"id\":");
    bool ended = false;
    while (!ended) {
      pollfd p{events, POLLIN, 0};
      // 30 s with no data ends the wait for this unit, and the loop moves on to the next one.
      if (poll(&p, 1, 30000) <= 0) break;
      char buf[65536];
      ssize_t n = recv(events, buf, sizeof(buf), 0);
      // Stamped right after recv and before parsing, so every event in one read shares this
      // arrival time.
      Clock::time_point arrived = Clock::now();
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t end;
      // Events are separated by a blank line, "\n\n".
      while ((end = pending.find("\n\n")) != std::string::npos) {
        std::string event = pending.substr(0, end);
        pending.erase(0, end + 2);
        if (event.find("event: step") != std::string::npos && event.find("\"outcome\":\"PASS\"") != std::string::npos) {
          // Rebuilds a tag for the lookup in the engine's map: id 3, index 17, attempt 1 give
          // "qs3-u17-1". A step whose tag is not there is not counted.
          std::string tag = "qs" + id + "-u" + field(event, "\"index\":") + "-" + field(event, "\"attempt\":");
          Clock::time_point sent;
          if (engine.sentAt(tag, &sent)) latencies.push_back(msBetween(sent, arrived));
        }
        // A unit event that carries a verdict ends the wait for this unit.
        if (event.find("event: unit") != std::string::npos && event.find("\"verdict\":\"") != std::string::npos)
          ended = true;
      }
    }
  }
  close(events);
  bench::stopPrograms({station});
  engine.stop();
  // Fewer than 1000 measurements is reported, but the run fails only when none were taken.
  if (latencies.size() < static_cast<size_t>(kStepsPerUnit * kLatencyUnits)) {
    printf("latency: only %zu of %d step events measured\n", latencies.size(), kStepsPerUnit * kLatencyUnits);
    if (latencies.empty()) return false;
  }
  double p99 = percentile(latencies, 0.99);
  printf("final line -> step event: %zu steps, median %.2f ms, p99 %.2f ms, max %.2f ms (target p99 <= 20 ms: %s)\n",
         latencies.size(), percentile(latencies, 0.5), p99, percentile(latencies, 1.0), p99 <= 20.0 ? "met" : "MISSED");
  return true;
}

// ---- 2. the 30-day window on a large and a small store

// Writes `total` units: the newest `inWindow` spread over the last 30 days,
// the rest over the three years before. Each unit has one step with two
// values; one unit in twelve fails its step.
bool fillStore(const std::string& path, int64_t now, int total, int inWindow) {
  // Zero-initialized before it is opened.
  ResultsStore store{};
  if (openResultsStore(&store, path.c_str()) != RESULTS_OK) return false;
  sqlite3* db = store.db;
  // All inserts share one transaction instead of committing one by one.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt *unit = nullptr, *step = nullptr, *value = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO units (sn, station, sequence, sequence_version, sequence_sha256, operator,"
                     " started_ms, ended_ms, verdict, failed_step, failed_reason)"
                     " VALUES (?1, 'st-1', 'bench', '1', 'sha', 'op', ?2, ?3, ?4, ?5, ?6)",
                     -1, &unit, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO unit_steps (unit_id, phase, step_index, name, request, reply, outcome, reason,"
                     " attempt, started_ms, ended_ms, session) VALUES (?1, 'unit', 1, 'rssi A', 'measure rssiA 5180',"
                     " ?2, ?3, '', 1, ?4, ?5, '')",
                     -1, &step, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO unit_values (step_id, position, name, value, unit, low, high, pass)"
                     " VALUES (?1, ?2, ?3, ?4, 'dB', ?5, ?6, ?7)",
                     -1, &value, nullptr);
  int64_t windowStart = now - 30 * kDayMs;
  // Older units spread over the three years of 365 days that end where the window starts.
  int64_t oldStart = windowStart - 3 * 365 * kDayMs;
  int old = total - inWindow;
  char sn[32];
  for (int i = 0; i < total; ++i) {
    // Old units are spaced by (windowStart - oldStart) / old. Window units start 1 s past
    // windowStart and are spaced by (30 days - 2 s) / inWindow, for example 259,199 ms for 10,000.
    // For the small store old is 0, so the first branch, with its division, is never taken.
    int64_t started = i < old ? oldStart + (windowStart - oldStart) / old * i
                              : windowStart + 1000 + (30 * kDayMs - 2000) / inWindow * (i - old);
    // Units 0, 12, 24, ... fail.
    bool fail = i % 12 == 0;
    // Failing units get 7.5, outside [-6, 6]. Others get (i * 7919) % 900 / 100 - 4.5; for i = 1
    // that is 7.19 - 4.5 = 2.69.
    double offset = fail ? 7.5 : static_cast<double>((i * 7919) % 900) / 100.0 - 4.5;
    // Serials repeat: with 10,000 units, i and i + 5001 share a serial, so i = 0 and i = 5001 are
    // both QB-0000000.
    snprintf(sn, sizeof(sn), "QB-%07d", i % (total / 2 + 1));
    // SQLITE_TRANSIENT because sn is rewritten on every iteration.
    sqlite3_bind_text(unit, 1, sn, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(unit, 2, started);
    sqlite3_bind_int64(unit, 3, started + 60000);
    sqlite3_bind_text(unit, 4, fail ? "FAIL" : "PASS", -1, SQLITE_STATIC);
    if (fail) {
      sqlite3_bind_text(unit, 5, "rssi A", -1, SQLITE_STATIC);
      sqlite3_bind_text(unit, 6, "rssiOffset outside [-6, 6]", -1, SQLITE_STATIC);
    } else {
      sqlite3_bind_null(unit, 5);
      sqlite3_bind_null(unit, 6);
    }
    if (sqlite3_step(unit) != SQLITE_DONE) return false;
    // A reset lets the statement run again; parameters 5 and 6 are bound again each time, either
    // as text or as null.
    sqlite3_reset(unit);
    // Links the step to the unit row just inserted, so the unit insert must come first.
    sqlite3_bind_int64(step, 1, sqlite3_last_insert_rowid(db));
    sqlite3_bind_text(step, 2, "OK", -1, SQLITE_STATIC);
    sqlite3_bind_text(step, 3, fail ? "FAIL" : "PASS", -1, SQLITE_STATIC);
    sqlite3_bind_int64(step, 4, started + 1000);
    sqlite3_bind_int64(step, 5, started + 50000);
    if (sqlite3_step(step) != SQLITE_DONE) return false;
    sqlite3_reset(step);
    int64_t stepId = sqlite3_last_insert_rowid(db);
    const struct {
      const char* name;
      double value, low, high;
    } values[] = {{"rssiOffset", offset, -6, 6}, {"snr", 40 + offset / 3, 30, 1e9}};
    for (int k = 0; k < 2; ++k) {
      sqlite3_bind_int64(value, 1, stepId);
      sqlite3_bind_int(value, 2, k);
      sqlite3_bind_text(value, 3, values[k].name, -1, SQLITE_STATIC);
      sqlite3_bind_double(value, 4, values[k].value);
      sqlite3_bind_double(value, 5, values[k].low);
      sqlite3_bind_double(value, 6, values[k].high);
      // pass is 1 when the value lies within the inclusive limits.
      sqlite3_bind_int(value, 7, values[k].value >= values[k].low && values[k].value <= values[k].high);
      if (sqlite3_step(value) != SQLITE_DONE) return false;
      sqlite3_reset(value);
    }
  }
  sqlite3_finalize(unit);
  sqlite3_finalize(step);
  sqlite3_finalize(value);
  // The result reports whether the commit succeeded.
  bool ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  closeResultsStore(&store);
  return ok;
}

// The median time of `rounds` GETs of one path, and the body's size.
double medianGet(const std::string& path, int rounds, size_t* bytes) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    Clock::time_point start = Clock::now();
    std::string answer = httpRequest("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    ms.push_back(msBetween(start, Clock::now()));
    *bytes = answer.size();
    // Any answer whose status line does not start with "HTTP/1.1 200" returns -1 at once.
    if (answer.compare(0, 12, "HTTP/1.1 200") != 0) {
      printf("%s: %s\n", path.c_str(), answer.substr(0, 200).c_str());
      return -1;
    }
  }
  return percentile(ms, 0.5);
}

bool measureWindow(const std::string& dir, int bigUnits) {
  constexpr int kWindowUnits = 10000;
  // Wall-clock epoch milliseconds, the same scale as started_ms in the filled stores; since is
  // derived from it.
  int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::string sequence = dir + "/window.json";
  // The station's sequence: one step, "rssi A", with limits on rssiOffset and snr.
  std::ofstream(sequence) << R"({"name": "bench", "version": "1", "unit": [{"name": "rssi A",
    "command": "measure rssiA 5180", "values": ["rssiOffset", "snr"],
    "limits": {"rssiOffset": {"low": -6, "high": 6, "unit": "dB"}, "snr": {"low": 30, "unit": "dB"}}}]})";
  struct Store {
    const char* name;
    int units;
    double yieldMs = 0, spcMs = 0;
  } stores[] = {{"small", kWindowUnits}, {"large", bigUnits}};
  std::string since = std::to_string(now - 30 * kDayMs);
  for (Store& s : stores) {
    std::string path = dir + "/" + s.name + ".db";
    Clock::time_point start = Clock::now();
    // Both stores hold the same 10,000 units in the window; the large one adds older units outside
    // it.
    if (!fillStore(path, now, s.units, kWindowUnits)) return false;
    printf("store of %d units filled in %.1f s\n", s.units, msBetween(start, Clock::now()) / 1000);
    pid_t station = bench::spawnProgram({QUORIN_STATION_BIN, "serve", "--sequence", sequence, "--db", path},
                                        dir + "/" + s.name + ".out");
    size_t bytes = 0;
    medianGet("/api/sequence", 1, &bytes);  // waits until it serves
    s.yieldMs = medianGet("/api/yield?by=day&since=" + since, 9, &bytes);
    size_t yieldBytes = bytes;
    s.spcMs = medianGet("/api/spc?value=rssiOffset&since=" + since, 9, &bytes);
    printf("%-5s %8d units: /api/yield?by=day %.1f ms (%zu bytes), /api/spc %.1f ms (%zu bytes)\n", s.name, s.units,
           s.yieldMs, yieldBytes, s.spcMs, bytes);
    bench::stopPrograms({station});
    // Each store's file is removed before the next one is filled.
    unlink(path.c_str());
  }
  // For example, 12 ms on the large store against 10 ms on the small one gives 1.20, which meets
  // the target.
  double yieldRatio = stores[1].yieldMs / stores[0].yieldMs;
  double spcRatio = stores[1].spcMs / stores[0].spcMs;
  printf("30-day window, %d units against %d: yield %.2fx, spc %.2fx (target at most 1.5x: %s)\n", bigUnits,
         kWindowUnits, yieldRatio, spcRatio, yieldRatio <= 1.5 && spcRatio <= 1.5 ? "met" : "MISSED");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering shows each result line at once, even when stdout is piped.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  bool quick = argc > 1 && std::string(argv[1]) == "quick";
  if (!bench::enterPrivateNetwork()) {
    fprintf(stderr, "panel: needs root for a private network namespace\n");
    return 1;
  }
  char pattern[] = "/tmp/quorin-bench-panel-XXXXXX";
  std::string dir = mkdtemp(pattern);
  // The window run happens only if the latency run returned true.
  bool ok = measureLatency(dir) && measureWindow(dir, quick ? 100000 : 1000000);
  (void)!system(("rm -rf '" + dir + "'").c_str());
  return ok ? 0 : 1;
}
