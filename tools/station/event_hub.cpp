// The running unit's state and its event streams (see event_hub.h).
#include "event_hub.h"

#include <algorithm>
#include <chrono>

#include "config/clock.h"
#include "results_format.h"

namespace station {

namespace {

// Finalizes on every return path of the function that owns it. sqlite3_finalize on a null handle
// does nothing, so a failed prepare is covered as well.
struct Statement {
  sqlite3_stmt* handle = nullptr;
  ~Statement() { sqlite3_finalize(handle); }
};

// The engine's task row for an attempt's tag, when the engine wrote one.
bool taskOfSession(sqlite3* db, const std::string& session, int64_t* taskId) {
  if (db == nullptr || session.empty()) return false;
  Statement s;
  // MIN(id) picks the first task row the engine wrote under the tag. With no such rows it yields
  // NULL, which the check below turns into false.
  if (sqlite3_prepare_v2(db, "SELECT MIN(id) FROM tasks WHERE session = ?1", -1, &s.handle, nullptr) != SQLITE_OK)
    return false;
  sqlite3_bind_text(s.handle, 1, session.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(s.handle) != SQLITE_ROW || sqlite3_column_type(s.handle, 0) == SQLITE_NULL) return false;
  *taskId = sqlite3_column_int64(s.handle, 0);
  return true;
}

ValueRow valueRow(const ValueResult& v) {
  ValueRow r;
  r.name = v.name;
  r.value = v.value;
  r.hasUnit = v.hasUnit;
  r.unit = v.unit;
  r.hasLow = v.hasLow;
  r.low = v.low;
  r.hasHigh = v.hasHigh;
  r.high = v.high;
  r.pass = v.pass;
  return r;
}

std::string withReason(const std::string& unitJson, bool hasReason, const std::string& reason) {
  // The live unit carries why its first failing step failed, which the
  // page shows under the verdict; the stored traveller keeps its own keys.
  if (unitJson.empty() || unitJson.back() != '}') return unitJson;
  // Splices the key in before the closing brace, so {"id":1} becomes {"id":1,"failedReason":null}.
  // Text that does not end in a brace is returned unchanged.
  return unitJson.substr(0, unitJson.size() - 1) + ",\"failedReason\":" + (hasReason ? jsonString(reason) : "null") +
         "}";
}

}  // namespace

std::string sseEvent(const char* name, const std::string& json) {
  return std::string("event: ") + name + "\ndata: " + json + "\n\n";
}

EventHub::~EventHub() { sqlite3_close(db_); }

bool EventHub::openStore(const std::string& path) {
  sqlite3_close(db_);
  db_ = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db_);
    db_ = nullptr;
    return false;
  }
  // The writer commits on its own connection, so reads wait up to 2 s for its lock instead of
  // failing at once.
  sqlite3_busy_timeout(db_, 2000);
  return true;
}

bool EventHub::claim() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Once stop() has run, no new unit can be claimed.
  if (claimed_ || stopping_) return false;
  claimed_ = true;
  return true;
}

void EventHub::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  claimed_ = false;
  // Clearing started_ as well makes currentUnitJson and late subscribers see no running unit.
  started_ = false;
}

void EventHub::unitStarting(const UnitRow& head) {
  std::lock_guard<std::mutex> lock(mutex_);
  head_ = head;
  steps_.clear();
  runningStep_.reset();
  lastProgressEvent_.clear();
  started_ = true;
  // A whole "unit" event lets connected pages drop whatever the previous unit left on screen.
  broadcastLocked(unitEventLocked());
}

bool EventHub::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return claimed_;
}

std::optional<std::string> EventHub::currentUnitJson() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!started_) return std::nullopt;
  return snapshotJsonLocked();
}

std::string EventHub::snapshotJsonLocked() const {
  std::vector<StepRow> steps = steps_;
  // The running attempt goes last, after the finished ones, and only into the copy; steps_ holds
  // finished attempts only.
  if (runningStep_) steps.push_back(*runningStep_);
  return withReason(unitJson(head_, steps), false, "");
}

std::string EventHub::unitEventLocked() const { return sseEvent("unit", snapshotJsonLocked()); }

void EventHub::broadcastLocked(const std::string& event) {
  for (const auto& client : clients_) {
    if (client->resync) continue;  // it gets the whole state anyway
    // Pushing this event past 1 MiB drops the client's queue and marks it for resync. Every later
    // event is skipped for that client until waitEvents sends it one fresh "unit" event.
    if (client->queuedBytes + event.size() > kMaxQueuedBytes) {
      client->queue.clear();
      client->queuedBytes = 0;
      client->resync = true;
      continue;
    }
    client->queue.push_back(event);
    client->queuedBytes += event.size();
  }
  wake_.notify_all();
}

StepRow EventHub::attemptRow(const AttemptResult& a) {
  StepRow r;
  r.phase = phaseName(a.phase);
  r.index = a.index;
  r.name = a.name;
  r.request = a.request;
  r.hasReply = a.hasReply;
  r.reply = a.reply;
  r.outcome = outcomeName(a.outcome);
  r.reason = a.reason;
  r.attempt = a.attempt;
  r.startedMs = a.startedMs;
  r.endedMs = a.endedMs;
  // Reads the store, which is why stepEnded calls this before taking the mutex.
  r.hasTask = taskOfSession(db_, a.session, &r.taskId);
  for (const ValueResult& v : a.values) r.values.push_back(valueRow(v));
  return r;
}

void EventHub::stepStarted(Phase phase, int index, const Step& step, int attempt) {
  StepRow r;
  r.phase = phaseName(phase);
  r.index = index;
  r.name = step.name;
  r.request = step.command;
  r.outcome = "RUNNING";
  r.attempt = attempt;
  r.startedMs = currentMSecsSinceEpoch();
  r.ended = false;
  // The JSON is built before the lock so HTTP threads wait only for the queueing.
  std::string event = sseEvent("step", stepJson(r));
  std::lock_guard<std::mutex> lock(mutex_);
  runningStep_ = r;
  lastProgressEvent_.clear();
  broadcastLocked(event);
}

void EventHub::stepProgress(Phase phase, int index, const Step& step, const std::string& text) {
  std::string line = text;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  std::string event =
      sseEvent("progress", "{\"phase\":" + jsonString(phaseName(phase)) + ",\"index\":" + std::to_string(index) +
                               ",\"name\":" + jsonString(step.name) + ",\"text\":" + jsonString(line) + "}");
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the latest progress line is kept, for clients that subscribe mid-step.
  lastProgressEvent_ = event;
  broadcastLocked(event);
}

void EventHub::stepEnded(const Step& step, const std::vector<AttemptResult>& attempts) {
  (void)step;
  // The store is read before the lock is taken: no HTTP thread waits on it.
  std::vector<StepRow> rows;
  std::string events;
  for (const AttemptResult& a : attempts) {
    rows.push_back(attemptRow(a));
    // All attempts of the step are concatenated and queued as one entry, so a client gets them
    // together.
    events += sseEvent("step", stepJson(rows.back()));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  runningStep_.reset();
  lastProgressEvent_.clear();
  steps_.insert(steps_.end(), rows.begin(), rows.end());
  broadcastLocked(events);
}

void EventHub::unitEnded(const UnitResult& result) {
  UnitRow stored;
  std::vector<StepRow> storedSteps;
  bool fromStore = false;
  int64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = head_.id;
  }
  // The stored traveller is used only when its row has ended, meaning the writer committed the
  // verdict. Otherwise the hub's own view below is sent.
  if (db_ != nullptr && id > 0) fromStore = readUnitWithSteps(db_, id, &stored, &storedSteps) && stored.ended;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!fromStore) {
    // The store did not take the verdict: the page still learns it.
    stored = head_;
    stored.ended = true;
    stored.endedMs = result.endedMs;
    stored.verdict = verdictName(result.verdict);
    stored.failed = result.hasFailedStep;
    stored.failedStep = result.failedStep;
    storedSteps = steps_;
  }
  // The reason comes from the runner's result on both paths, since the stored keys do not carry
  // it.
  broadcastLocked(sseEvent("unit", withReason(unitJson(stored, storedSteps), result.hasFailedStep, result.reason)));
  started_ = false;
  // Clearing the claim here is what lets the next claim() succeed.
  claimed_ = false;
  runningStep_.reset();
  steps_.clear();
}

std::shared_ptr<EventClient> EventHub::subscribe() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (clients_.size() >= kMaxClients || stopping_) return nullptr;
  auto client = std::make_shared<EventClient>();
  // With no unit started, the new client begins with an empty queue.
  if (started_) {
    client->queue.push_back(unitEventLocked());
    if (!lastProgressEvent_.empty()) client->queue.push_back(lastProgressEvent_);
  }
  clients_.push_back(client);
  return client;
}

void EventHub::unsubscribe(const std::shared_ptr<EventClient>& client) {
  std::lock_guard<std::mutex> lock(mutex_);
  clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
}

bool EventHub::waitEvents(const std::shared_ptr<EventClient>& client, int timeoutMs, std::string* text) {
  std::unique_lock<std::mutex> lock(mutex_);
  // On timeout with nothing queued, the text stays empty and the caller still gets true.
  wake_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                 [&] { return stopping_ || client->resync || !client->queue.empty(); });
  if (stopping_) return false;
  text->clear();
  if (client->resync) {
    client->resync = false;
    // A resync while no unit runs returns an empty text.
    if (started_) *text = unitEventLocked();
    return true;
  }
  for (const std::string& event : client->queue) *text += event;
  client->queue.clear();
  client->queuedBytes = 0;
  return true;
}

void EventHub::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
}

size_t EventHub::clientCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clients_.size();
}

}  // namespace station
