// quorin-station serve's HTTP edge in-process, on a loopback port of its
// own, with a fake engine behind the unit runner: the start and abort
// rules, what a bad request gets, who may send, and the event streams
// (many at once, one that vanishes mid-unit, one that joins mid-unit).
// Waits are bounded loops on observable state; no timing is asserted.
#include "panel_server.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sequence.h"

namespace {

using Outcome = uiclient::Outcome;

// The one sequence every server test runs has one setup step, three unit steps and one cleanup
// step, so a passing unit stores five steps and sends five lines to the engine. The board-serial
// reply must equal ${sn}, so the fake has to answer getsn with the started serial; the rssiOffset
// limit of -6 to 6 dB is checked against the fake's measure answer.
const char* kSequence = R"({
  "name": "panel test", "version": "7",
  "setup": [{"name": "engine version", "command": "version"}],
  "unit": [
    {"name": "board serial", "command": "getsn board", "reply": "${sn}"},
    {"name": "rssi A", "command": "measure rssiA 5180", "values": ["rssiOffset"],
     "limits": {"rssiOffset": {"low": -6, "high": 6, "unit": "dB"}}},
    {"name": "led", "command": "led 1"}
  ],
  "cleanup": [{"name": "radio off", "command": "stop tone"}]
})";

// The engine as the runner sees it. A command whose first word is held
// waits (reporting one progress line) until released or stopped; from a
// dead word on, nothing answers, as when the engine stops.
class FakeEngine {
 public:
  // First word of a command that blocks until release() or a stop request; left empty, nothing
  // blocks.
  std::string holdWord;
  // Once a command with this first word arrives, it and every later command get an empty Result,
  // cleanup included.
  std::string deadWord;
  // The measure reply is this text and " 40", so the default gives "1.5 40", inside the sequence's
  // ±6 dB limit.
  std::string rssiOffset = "1.5";

  // Each request is logged before any answer is decided, so sent() also lists commands that were
  // stopped or left unanswered.
  uiclient::Result exchange(const uiclient::Request& request, uiclient::Listener* listener) {
    std::string word = request.words.empty() ? "" : request.words[0];
    std::string line;
    // Joins the words with single spaces: {"measure", "rssiA", "5180"} becomes "measure rssiA
    // 5180", the form the tests compare against.
    for (const std::string& w : request.words) line += (line.empty() ? "" : " ") + w;
    std::unique_lock<std::mutex> lock(mutex_);
    sent_.push_back(line);
    if (word == deadWord) dead_ = true;
    // A default Result has neither the acknowledged nor the answered flag that result() sets,
    // which is how a silent engine looks to the runner.
    if (dead_) return uiclient::Result{};
    // The runner's own interrupt request is never held, because holding it would block the abort
    // like any other held command.
    if (word == holdWord && word != "interrupt") {
      // Set under the lock and notified, so waitHolding() in the test thread wakes as soon as the
      // runner reaches the held command.
      holding_ = true;
      changed_.notify_all();
      // The lock is dropped around the progress callback, so the listener never runs while the
      // fake's mutex is held.
      lock.unlock();
      if (listener != nullptr) listener->onProgress(request.tag + " 校准进行中 50%");
      lock.lock();
      while (!released_) {
        // The stop request is checked on each 10 ms wake-up; a stopped step ends with an empty
        // final line, and this is how the abort test's held measure ends.
        if (listener != nullptr && listener->stopRequested()) {
          holding_ = false;
          return result(Outcome::Stopped, "");
        }
        changed_.wait_for(lock, std::chrono::milliseconds(10));
      }
      // released_ is never cleared, so after one release every later held command passes straight
      // through.
      holding_ = false;
    }
    // getsn answers with the configured serial, measure with the offset and a second number, and
    // any other command with the tag and " OK" only.
    std::string text = word == "getsn" ? snReply_ : word == "measure" ? rssiOffset + " 40" : "";
    return result(Outcome::Ok, request.tag + " OK" + (text.empty() ? "" : " " + text));
  }

  // This must be set before the unit reaches the board-serial step; startUnit sets it before it
  // posts the start.
  void setSerialReply(const std::string& sn) {
    std::lock_guard<std::mutex> lock(mutex_);
    snReply_ = sn;
  }
  // Waits at most 30 s; false means no command with the held word arrived in time.
  bool waitHolding() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return holding_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Returns a copy taken under the lock, so a test may compare it while the runner is still
  // sending.
  std::vector<std::string> sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }

 private:
  // Every fake reply is marked acknowledged and answered, so only the outcome and the final line
  // decide the step.
  static uiclient::Result result(Outcome outcome, const std::string& line) {
    uiclient::Result r;
    r.outcome = outcome;
    r.finalLine = line;
    r.acknowledged = r.answered = true;
    return r;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> sent_;
  std::string snReply_;
  bool holding_ = false;
  bool released_ = false;
  bool dead_ = false;
};

// The server's factory makes these; each one forwards to the fixture's single engine, so the sent
// log and the hold state carry across units.
class FakeTransport : public station::Transport {
 public:
  explicit FakeTransport(FakeEngine* engine) : engine_(engine) {}
  uiclient::Result exchange(const uiclient::Request& request, uiclient::Listener* listener) override {
    return engine_->exchange(request, listener);
  }

 private:
  FakeEngine* engine_;
};

// Owns the cJSON tree parsed from one body. text() folds a missing key into "<missing>" and a JSON
// null into "<null>", so an unset verdict can be compared as a string.
struct Json {
  cJSON* root = nullptr;
  explicit Json(const std::string& text) : root(cJSON_Parse(text.c_str())) {}
  ~Json() { cJSON_Delete(root); }
  std::string text(const char* key) const {
    const cJSON* item = cJSON_GetObjectItem(root, key);
    return cJSON_IsString(item) ? item->valuestring : cJSON_IsNull(item) ? "<null>" : "<missing>";
  }
  double number(const char* key) const { return cJSON_GetObjectItem(root, key)->valuedouble; }
};

// A raw HTTP/1.1 exchange from a chosen loopback source address; the
// server answers and, for an event stream, keeps the socket open.
class RawClient {
 public:
  RawClient(int port, const std::string& source = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof(from));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    // If the connection fails, send() always returns false, so a test's assertion on send catches
    // a refused connection.
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
  }
  ~RawClient() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send(const std::string& text) { return connected_ && ::send(fd_, text.data(), text.size(), 0) > 0; }
  // Reads until the text holds `until` (or the stream ends or stays quiet
  // for the limit, which only ends a broken run).
  // With `then`, reads until `then` also follows the first `until`.
  std::string readUntil(const std::string& until, const std::string& then = "", int limitMs = 30000) {
    // `then` is searched for only from the first `until`, so a blank line earlier in the stream
    // does not count; this is how a read stops at the blank line that ends the verdict event.
    auto done = [&] {
      size_t at = received_.find(until);
      return at != std::string::npos && (then.empty() || received_.find(then, at) != std::string::npos);
    };
    // Only quiet 50 ms polls count toward the limit, so a stream that keeps delivering data is
    // read until it is done or closed.
    for (int waited = 0; waited < limitMs && !done();) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) {
        waited += 50;
        continue;
      }
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof(buf), 0);
      // Zero means the peer closed and a negative value means an error; either way the text
      // received so far is returned.
      if (n <= 0) break;
      received_.append(buf, static_cast<size_t>(n));
    }
    // received_ keeps growing across calls, so a later readUntil searches everything this socket
    // has delivered, not only the new bytes.
    return received_;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
};

// The request does not ask to close the connection, so the server keeps the stream open and goes
// on writing events.
std::string eventsRequest() { return "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

// The data of every SSE event of one name, in order.
std::vector<std::string> eventsNamed(const std::string& stream, const std::string& name) {
  // Each event is expected as "event: <name>\ndata: <json>\n"; the data is cut at the next
  // newline, so it must fit on one line.
  std::vector<std::string> out;
  std::string head = "event: " + name + "\ndata: ";
  // The search restarts one byte past each match, so every event with the name is found in stream
  // order.
  for (size_t at = stream.find(head); at != std::string::npos; at = stream.find(head, at + 1)) {
    size_t start = at + head.size();
    out.push_back(stream.substr(start, stream.find('\n', start) - start));
  }
  return out;
}

// Each test gets a fresh temporary directory for the result store, so units from one test never
// appear in another. The server runs on its own thread until TearDown.
class PanelServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/quorin-panel-XXXXXX";
    // mkdtemp fills in the X's in place, so dir then holds the path it created.
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    // stop() has to come before join(), because run() serves until it is stopped; a test that
    // never called start() has no server to stop.
    if (server_) {
      server_->stop();
      serving_.join();
      server_.reset();
    }
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  // Default AccessRules admit loopback senders only, as the loopbackOnly case in PanelAccess
  // shows.
  void start(station::AccessRules access = {}, const std::string& listen = "127.0.0.1") {
    station::ServeSetup setup;
    std::string error;
    ASSERT_TRUE(station::parseSequence(kSequence, {}, &setup.sequence, &error)) << error;
    setup.identity = {"", "st-7", setup.sequence.name, setup.sequence.version, "sha", "operator 张"};
    setup.values = {{"station", "st-7"}, {"operator", "operator 张"}};
    setup.storePath = dir_ + "/store/results.db";
    // The store path points inside this directory, so it is made before open().
    ASSERT_EQ(system(("mkdir -p '" + dir_ + "/store'").c_str()), 0);
    setup.listenAddress = listen;
    // Port 0 lets the system pick a free port; port() reports it only after open(), which is why
    // the client is made last.
    setup.listenPort = 0;
    setup.access = std::move(access);
    setup.webDir = std::string(QUORIN_SOURCE_DIR) + "/tools/station/web";
    setup.chartJsPath = dir_ + "/no-chart.js";
    setup.consoleLines = false;
    server_ = std::make_unique<station::PanelServer>(std::move(setup),
                                                     [this] { return std::make_unique<FakeTransport>(&engine_); });
    ASSERT_TRUE(server_->open(&error)) << error;
    serving_ = std::thread([this] { server_->run(); });
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
  }

  httplib::Result post(const std::string& path, const std::string& body, httplib::Headers headers = {}) {
    return client_->Post(path.c_str(), headers, body, "application/json");
  }

  // The unit's stored JSON once it has a verdict.
  std::string finishedUnit(int id) {
    // Polls up to 3000 times at 10 ms, about 30 s. On timeout it returns an empty string, whose
    // text() is "<missing>", so the caller's verdict check fails.
    for (int i = 0; i < 3000; ++i) {
      auto res = client_->Get(("/api/units/" + std::to_string(id)).c_str());
      // A verdict of null means the unit is still running.
      if (res && res->status == 200 && Json(res->body).text("verdict") != "<null>") return res->body;
      usleep(10000);
    }
    return "";
  }

  // 202 means the start is accepted and runs on, so the id comes back before the unit ends; 0
  // stands for no response at all.
  int startUnit(const std::string& sn) {
    engine_.setSerialReply(sn);
    auto res = post("/api/runs", "{\"sn\": \"" + sn + "\"}");
    EXPECT_TRUE(res);
    if (!res) return 0;
    EXPECT_EQ(res->status, 202) << res->body;
    return static_cast<int>(Json(res->body).number("id"));
  }

  std::string dir_;
  FakeEngine engine_;
  std::unique_ptr<station::PanelServer> server_;
  std::thread serving_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(PanelServerTest, BadRequestsAreRefusedAndTheRunningUnitGoesOn) {
  // The unit is held at its measure step, so every bad request below arrives while a unit is
  // running.
  engine_.holdWord = "measure";
  start();
  int id = startUnit("QB-0001");
  ASSERT_TRUE(engine_.waitHolding());

  struct Case {
    const char* what;
    std::string body;
    int status;
    const char* error;  // a part of the error text
  } cases[] = {
      {"no body", "", 400, "no body"},
      {"not JSON", "{\"sn\": ", 400, "not a JSON object"},
      {"not an object", "[\"QB-2\"]", 400, "not a JSON object"},
      {"unknown field", "{\"sn\": \"QB-2\", \"operator\": \"x\"}", 400, "unknown field 'operator'"},
      {"sn missing", "{}", 400, "'sn' is missing"},
      {"sn not a text", "{\"sn\": 42}", 400, "not a text"},
      {"empty serial", "{\"sn\": \"\"}", 400, "empty"},
      {"blank in serial", "{\"sn\": \"QB 2\"}", 400, "blank or a control byte"},
      {"control byte in serial", "{\"sn\": \"QB\\u00012\"}", 400, "blank or a control byte"},
      {"NUL in serial", "{\"sn\": \"QB\\u0000X\"}", 400, "blank or a control byte"},
      {"serial of 64 bytes", "{\"sn\": \"" + std::string(64, 'Q') + "\"}", 400, "longer than 63 bytes"},
      {"second start", "{\"sn\": \"QB-0002\"}", 409, "a unit is running"},
  };
  // Each body must be refused with its status and an error containing the fragment. The last case
  // is a valid body, and its 409 shows that only one unit runs at a time.
  for (const Case& c : cases) {
    auto res = post("/api/runs", c.body);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what;
    EXPECT_NE(Json(res->body).text("error").find(c.error), std::string::npos) << c.what << ": " << res->body;
  }

  // The running unit is the one that was started, undisturbed.
  auto current = client_->Get("/api/runs/current");
  ASSERT_TRUE(current);
  EXPECT_EQ(current->status, 200);
  Json running(current->body);
  EXPECT_EQ(running.number("id"), id);
  EXPECT_EQ(running.text("sn"), "QB-0001");
  EXPECT_EQ(running.text("verdict"), "<null>");
  // Once released, measure answers "1.5 40", inside the limits, so the unit passes.
  engine_.release();
  Json unit(finishedUnit(id));
  EXPECT_EQ(unit.text("verdict"), "PASS");
  EXPECT_EQ(unit.text("operator"), "operator 张");
  // Five steps: one setup, three unit and one cleanup.
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(unit.root, "steps")), 5);
  // The verdict is stored before the line is free again (the event hub,
  // the last observer, reads the stored unit back): the line follows soon.
  int status = 0;
  // 204 No Content from /api/runs/current means no unit holds the line.
  for (int i = 0; i < 3000 && status != 204; ++i) {
    auto idle = client_->Get("/api/runs/current");
    ASSERT_TRUE(idle);
    status = idle->status;
    if (status != 204) usleep(10000);
  }
  EXPECT_EQ(status, 204);
  // Only the sequence's requests reached the engine, once each.
  std::vector<std::string> expected = {"version", "getsn board", "measure rssiA 5180", "led 1", "stop tone"};
  // The exact list shows that no refused request reached the engine and that no step was retried.
  EXPECT_EQ(engine_.sent(), expected);
}

TEST_F(PanelServerTest, AbortStopsTheStepAndRunsTheCleanup) {
  engine_.holdWord = "measure";
  start();
  // With no unit running, abort gets 409 and this exact message.
  auto idle = post("/api/runs/current/abort", "");
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->status, 409);
  EXPECT_EQ(Json(idle->body).text("error"), "no unit is running");

  int id = startUnit("QB-0003");
  ASSERT_TRUE(engine_.waitHolding());
  // Abort makes the runner send "interrupt"; the held step sees the stop request, and cleanup
  // still runs, so "stop tone" comes last with "interrupt" just before it.
  auto abort = post("/api/runs/current/abort", "");
  ASSERT_TRUE(abort);
  EXPECT_EQ(abort->status, 202);
  Json unit(finishedUnit(id));
  EXPECT_EQ(unit.text("verdict"), "ABORTED");
  std::vector<std::string> sent = engine_.sent();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[sent.size() - 2], "interrupt");
  EXPECT_EQ(sent.back(), "stop tone");
  // The line is free for the next unit.
  engine_.holdWord.clear();
  int next = startUnit("QB-0004");
  EXPECT_EQ(Json(finishedUnit(next)).text("verdict"), "PASS");
}

TEST_F(PanelServerTest, OnlyTheAllowedSendersAndTheOwnOriginMayChangeAnything) {
  std::vector<station::Ipv4Block> blocks;
  std::string why;
  ASSERT_TRUE(station::parseAllowList("127.0.0.2", &blocks, &why)) << why;
  start(station::AccessRules(blocks));
  struct Case {
    const char* source;
    int status;
  } senders[] = {{"127.0.0.1", 200}, {"127.0.0.2", 200}, {"127.0.0.3", 403}};
  for (const Case& c : senders) {
    RawClient raw(server_->port(), c.source);
    // A raw socket is used so the source address can be chosen for each case.
    ASSERT_TRUE(raw.send("GET /api/sequence HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) << c.source;
    std::string reply = raw.readUntil("\r\n\r\n");
    // The first 12 bytes are the status line up to its code, e.g. "HTTP/1.1 403".
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.source;
  }

  // Host and port that make up the panel's own origin.
  std::string host = "127.0.0.1:" + std::to_string(server_->port());
  struct OriginCase {
    const char* origin;
    int status;
  } origins[] = {{"http://evil.example", 403}, {"null", 403}, {"http://127.0.0.1:1", 403}, {"https://127.0.0.1", 403}};
  for (const OriginCase& c : origins) {
    auto res = post("/api/runs", "{\"sn\": \"QB-9\"}", {{"Origin", c.origin}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.origin;
    auto abort = post("/api/runs/current/abort", "", {{"Origin", c.origin}});
    EXPECT_EQ(abort->status, 403) << c.origin;
  }
  // An empty JSON array has no child, so none of the refused starts created a unit.
  EXPECT_EQ(Json(client_->Get("/api/units")->body).root->child, nullptr) << "no unit was started";
  // The panel's own page, and a client that sends no Origin, may.
  engine_.setSerialReply("QB-10");
  auto own = post("/api/runs", "{\"sn\": \"QB-10\"}", {{"Origin", "http://" + host}});
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 202) << own->body;
  EXPECT_EQ(Json(finishedUnit(static_cast<int>(Json(own->body).number("id")))).text("verdict"), "PASS");
}

TEST_F(PanelServerTest, EventStreamsNeverHoldTheUnitAndLateClientsGetTheCurrentUnit) {
  engine_.holdWord = "measure";
  start();
  // Fifty streams, of which one goes away mid-unit and the rest never read
  // until the unit is over.
  std::vector<std::unique_ptr<RawClient>> streams;
  // Fifty streams send their request but are not read until the unit is over, so their unread data
  // piles up on the server's side.
  for (int i = 0; i < 50; ++i) {
    streams.push_back(std::make_unique<RawClient>(server_->port()));
    ASSERT_TRUE(streams.back()->send(eventsRequest()));
  }
  // Waits up to about 2 s for the hub to count all fifty.
  for (int i = 0; i < 200 && server_->hub().clientCount() < 50; ++i) usleep(10000);
  ASSERT_EQ(server_->hub().clientCount(), 50u);
  // The content receiver returns false on the first bytes it gets, so this client gives up its
  // stream at once.
  auto refused = client_->Get("/api/events", [](const char*, size_t) { return false; });
  int id = startUnit("QB-0005");
  ASSERT_TRUE(engine_.waitHolding());
  // One stream closes while the unit is held; the unit still has to finish.
  streams[7]->close();

  // A client that connects mid-unit first learns the running unit, with
  // its running step, then the engine's latest progress line.
  RawClient late(server_->port());
  ASSERT_TRUE(late.send(eventsRequest()));
  // Reads until the first progress event, which comes after the unit snapshot.
  std::string joined = late.readUntil("event: progress");
  std::vector<std::string> units = eventsNamed(joined, "unit");
  ASSERT_EQ(units.size(), 1u) << joined;
  Json current(units[0]);
  EXPECT_EQ(current.number("id"), id);
  EXPECT_EQ(current.text("verdict"), "<null>");
  const cJSON* steps = cJSON_GetObjectItem(current.root, "steps");
  // The last step in the snapshot is the one still running.
  const cJSON* last = cJSON_GetArrayItem(steps, cJSON_GetArraySize(steps) - 1);
  EXPECT_STREQ(cJSON_GetObjectItem(last, "outcome")->valuestring, "RUNNING");
  EXPECT_STREQ(cJSON_GetObjectItem(last, "name")->valuestring, "rssi A");
  std::vector<std::string> progress = eventsNamed(joined, "progress");
  ASSERT_EQ(progress.size(), 1u);
  // rssi A is the second unit step, so index counts from 1. The text is the progress line without
  // its leading request tag.
  EXPECT_EQ(progress[0], R"({"phase":"unit","index":2,"name":"rssi A","text":"校准进行中 50%"})");

  engine_.release();
  std::string stored = finishedUnit(id);
  EXPECT_EQ(Json(stored).text("verdict"), "PASS");
  // Every stream still open saw the steps start and end, and the unit end
  // with the same JSON as the store's traveller (plus why it failed).
  for (size_t i = 0; i < streams.size(); ++i) {
    if (i == 7) continue;
    std::string stream = streams[i]->readUntil("\"verdict\":\"PASS\"", "\n\n");
    std::vector<std::string> stepEvents = eventsNamed(stream, "step");
    // Ten step events: one RUNNING and one final event for each of the five steps.
    ASSERT_EQ(stepEvents.size(), 10u) << i;  // five steps, each started and ended
    EXPECT_EQ(Json(stepEvents[0]).text("outcome"), "RUNNING");
    EXPECT_EQ(Json(stepEvents[1]).text("outcome"), "PASS");
    std::vector<std::string> unitEvents = eventsNamed(stream, "unit");
    ASSERT_EQ(unitEvents.size(), 2u) << i;
    // The unit's start and end give two unit events. The end event is the stored JSON with its
    // closing brace replaced by one extra key, failedReason, which is null for a pass.
    EXPECT_EQ(unitEvents[1], stored.substr(0, stored.size() - 1) + ",\"failedReason\":null}");
  }
}

TEST_F(PanelServerTest, EngineStoppingMidUnitEndsItErrorAndTheServerGoesOn) {
  // From measure on nothing answers, the cleanup's "stop tone" included.
  engine_.deadWord = "measure";
  start();
  RawClient stream(server_->port());
  ASSERT_TRUE(stream.send(eventsRequest()));
  // The stream has to be registered before the start so that it sees every event of the unit.
  for (int i = 0; i < 200 && server_->hub().clientCount() < 1; ++i) usleep(10000);
  int id = startUnit("QB-0006");
  std::string seen = stream.readUntil("\"verdict\":\"ERROR\"", "\n\n");
  std::vector<std::string> units = eventsNamed(seen, "unit");
  ASSERT_FALSE(units.empty()) << seen;
  Json ended(units.back());
  EXPECT_EQ(ended.number("id"), id);
  EXPECT_EQ(ended.text("verdict"), "ERROR");
  // The error names the step where the engine fell silent and the reason the runner gives.
  EXPECT_EQ(ended.text("failedStep"), "rssi A");
  EXPECT_EQ(ended.text("failedReason"), "engine not answering");
  // After the failed unit the server still serves its page and its sequence.
  auto page = client_->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("role=\"status\""), std::string::npos);
  auto sequence = client_->Get("/api/sequence");
  ASSERT_TRUE(sequence);
  EXPECT_EQ(Json(sequence->body).text("name"), "panel test");
}

TEST(PanelAccess, ListenAndAllowListsAreReadStrictly) {
  struct Case {
    const char* list;
    bool ok;
  } lists[] = {{"10.1.2.3", true},      {"10.1.0.0/16,192.168.7.0/24", true},
               {"0.0.0.0/0", true},     {"", false},
               {"10.1.2.3,", false},    {"10.1.2", false},
               {"10.1.2.3/33", false},  {"10.1.2.3/", false},
               {"host.example", false}, {"10.1.2.3/8x", false},
               {"::1", false},          {"10.1.2.300", false}};
  for (const Case& c : lists) {
    std::vector<station::Ipv4Block> blocks;
    std::string why;
    EXPECT_EQ(station::parseAllowList(c.list, &blocks, &why), c.ok) << c.list;
    if (!c.ok) {
      EXPECT_FALSE(why.empty()) << c.list;
    }
  }
  std::vector<station::Ipv4Block> blocks;
  std::string why;
  ASSERT_TRUE(station::parseAllowList("10.1.0.0/16,192.168.7.9", &blocks, &why));
  station::AccessRules rules(blocks);
  struct Sender {
    const char* address;
    bool allowed;
  } senders[] = {{"10.1.255.3", true}, {"10.2.0.1", false},  {"192.168.7.9", true}, {"192.168.7.10", false},
                 {"127.0.0.1", true},  {"127.0.0.2", false}, {"garbage", false}};
  for (const Sender& s : senders) EXPECT_EQ(rules.senderAllowed(s.address), s.allowed) << s.address;
  // Default rules admit the whole loopback range and nothing else.
  station::AccessRules loopbackOnly;
  EXPECT_TRUE(loopbackOnly.senderAllowed("127.0.0.2"));
  EXPECT_FALSE(loopbackOnly.senderAllowed("10.1.2.3"));

  std::string address;
  int port = 0;
  // On success the address and the port are split at the colon.
  EXPECT_TRUE(station::parseListenAddress("0.0.0.0:8080", &address, &port));
  EXPECT_EQ(address, "0.0.0.0");
  EXPECT_EQ(port, 8080);
  // A bare port, a host name, an empty port, port 0, port 65536 and a port with trailing letters
  // are all refused.
  for (const char* bad : {"8080", "localhost:8080", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:80a"})
    EXPECT_FALSE(station::parseListenAddress(bad, &address, &port)) << bad;
  // An empty origin is accepted; a present origin matches its host without regard to case, and it
  // never matches an empty host.
  EXPECT_TRUE(station::originAllowed("", false, "anything"));
  EXPECT_TRUE(station::originAllowed("http://Station:8080", true, "station:8080"));
  EXPECT_FALSE(station::originAllowed("http://station:8080", true, ""));
}

// The command line refuses to listen beyond loopback without an allow-list,
// and a malformed list, before it opens anything.
TEST(PanelCommandLine, ServeRefusesAnOpenListenerWithoutAnAllowList) {
  // These cases run the real binary through a shell and read what it writes.
  std::string seq = std::string(QUORIN_SOURCE_DIR) + "/config/sequences/short.json";
  struct Case {
    std::string args;
    const char* says;
  } cases[] = {
      {"--listen 0.0.0.0:18999", "needs --allow"},
      {"--listen 127.0.0.1:18999 --allow 10.0.0.0/40", "bad --allow"},
      {"--listen 127.0.0.1:18999 --allow ''", "bad --allow"},
      {"--listen nowhere", "bad listen address"},
  };
  for (const Case& c : cases) {
    std::string command =
        std::string(QUORIN_STATION_BIN) + " serve --sequence " + seq + " --db /nonexistent/x.db " + c.args + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof(buf), pipe) != nullptr) out += buf;
    int status = pclose(pipe);
    // Every refusal exits with status 64 and names its reason.
    EXPECT_EQ(WEXITSTATUS(status), 64) << c.args << "\n" << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.args << "\n" << out;
  }
}

}  // namespace
