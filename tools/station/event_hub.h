// The live side of `quorin-station serve`: what the unit runner reports,
// kept as the running unit's state and fanned out to every event-stream
// client as Server-Sent Events ("step", "progress", "unit").
//
// The runner calls the observer methods on its own thread; the HTTP
// threads subscribe, wait and read. All shared state sits behind one mutex
// that is held only to copy or queue texts, never across a socket write or
// a store read, so a slow or vanished browser can never hold up the line.
// A client whose queue overflows loses its queued events and gets the
// running unit's whole state instead (a "unit" event) when it reads next.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "unit_rows.h"
#include "unit_runner.h"

namespace station {

// One event-stream client's queue of SSE texts.
struct EventClient {
  std::deque<std::string> queue;
  size_t queuedBytes = 0;
  bool resync = false;  // overflowed: send the whole state next
};

class EventHub : public RunObserver {
 public:
  // At most this many event streams at once: each holds one HTTP thread.
  static constexpr size_t kMaxClients = 64;
  // A client that has this much unread is treated as gone slow.
  static constexpr size_t kMaxQueuedBytes = 1 << 20;

  EventHub() = default;
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // Opens a read connection of the hub's own to the store the units are
  // written to, read for each attempt's engine task and for the finished
  // unit (the store writer commits on a thread and connection of its own).
  // Without it the events carry no task ids and the hub's own view of the
  // unit. Used only by the thread that runs the unit.
  bool openStore(const std::string& path);

  // Claims the line for a new unit: false when one is running. On success
  // the caller owns the run until unitEnded releases it.
  bool claim();
  // Gives a claim back when the unit could not be started.
  void release();
  // The unit row has been opened: its head (id, identity, start) becomes
  // the running unit.
  void unitStarting(const UnitRow& head);
  bool running() const;
  // The running unit's JSON (verdict null), or nullopt when none runs.
  std::optional<std::string> currentUnitJson() const;

  void stepStarted(Phase phase, int index, const Step& step, int attempt) override;
  void stepProgress(Phase phase, int index, const Step& step, const std::string& text) override;
  void stepEnded(const Step& step, const std::vector<AttemptResult>& attempts) override;
  void unitEnded(const UnitResult& result) override;

  // Null when kMaxClients streams are open. A client that connects while a
  // unit runs gets that unit first (and its latest progress line).
  std::shared_ptr<EventClient> subscribe();
  void unsubscribe(const std::shared_ptr<EventClient>& client);
  // Waits up to timeoutMs for events and moves them into *text; false once
  // the hub is stopping. An empty text after a true return means nothing
  // came (the caller sends a keep-alive so a gone client is noticed).
  bool waitEvents(const std::shared_ptr<EventClient>& client, int timeoutMs, std::string* text);
  // Wakes every waiting stream and ends them.
  void stop();
  size_t clientCount() const;

 private:
  std::string unitEventLocked() const;
  std::string snapshotJsonLocked() const;
  void broadcastLocked(const std::string& event);
  StepRow attemptRow(const AttemptResult& a);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::shared_ptr<EventClient>> clients_;
  bool stopping_ = false;
  bool claimed_ = false;
  bool started_ = false;
  UnitRow head_;
  std::vector<StepRow> steps_;
  std::optional<StepRow> runningStep_;
  std::string lastProgressEvent_;
  sqlite3* db_ = nullptr;
};

// One SSE message: "event: NAME\ndata: JSON\n\n".
std::string sseEvent(const char* name, const std::string& json);

}  // namespace station
