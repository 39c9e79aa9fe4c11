// The UI protocol client shared by quorin-ctl and quorin-station: one
// request "TAG COMMAND ARGS..." from one socket, its acknowledge, the "?"
// polls while a task runs, and the final line, as the engine answers them.
//
// How a request ends, as the engine answers it:
//   - an immediate command: "TAG ACK" and at once "TAG OK ..." / "TAG ERR ...";
//   - a task: "TAG ACK", then, much later and unprompted, the final line; in
//     between, each poll "TAG ?" returns a progress line "TAG WIP ..." or the
//     empty progress "TAG OK " - which is why a bare "TAG OK " is final only
//     when no poll of ours is still unanswered;
//   - a task whose result is not sent on its own: the final line is the
//     answer to a poll;
//   - refusals: "TAG ERR ..." without an acknowledge (busy engine), a NAK for
//     an unknown word, " ERR ..." with an empty tag for a one-word request;
//   - requests that succeed without any final line ("check acpower|peak|
//     read", "getprop" of a page that is not in the catalogue, a successful
//     "reset") and the analyzer probes "ta1" to "ta3", which are not even
//     acknowledged: a failure still sends an ERR line at once, so after a
//     short grace period without one they count as done.
//
// The engine answers the sender of its most recent request, so one session
// keeps one socket for all its requests, polls and interrupts.
#pragma once

#include <netinet/in.h>

#include <string>
#include <vector>

namespace uiclient {

// The engine keeps at most this many characters of a session tag and
// answers with the shortened tag.
constexpr size_t kEngineTagLength = 63;
constexpr int kDefaultUiPort = 6062;

enum class ReplyKind { Ack, Progress, EmptyProgress, Ok, Err, Nak, Other };

// Classifies one reply datagram against our tag. Replies for other tags
// (another UI's task ending while we were the latest sender) are Other.
ReplyKind classifyReply(const std::string& reply, const std::string& tag);

// The requests the engine ends without a final line when they succeed.
bool sendsNoFinalLine(const std::vector<std::string>& words);
// "ta1" to "ta3" with an argument: handled without even an acknowledge.
bool isAnalyzerProbe(const std::vector<std::string>& words);
// A request line's words, split at blanks as the engine splits them (runs
// of blanks give no empty words here: a sequence's command is written by
// hand).
std::vector<std::string> splitWords(const std::string& line);
// A tag is one token of the request: the engine splits at blank, CR and LF.
bool isValidTag(const std::string& tag);

bool resolveHost(const std::string& host, int port, sockaddr_in* address);

struct Request {
  std::string tag;
  std::vector<std::string> words;  // the command word and its arguments
  double timeoutSeconds = 30.0;
  bool ackOnly = false;      // done at the acknowledge
  bool noFinalLine = false;  // done after the grace period without an ERR line
};

// A request's words with the no-final-line rule applied as the engine needs.
Request makeRequest(const std::string& tag, const std::vector<std::string>& words, double timeoutSeconds);

enum class Outcome {
  Ok,           // an OK final line, or a request without one that did not fail
  Err,          // an ERR final line (also busy refusals and " ERR ..." with no tag)
  Nak,          // unknown command word
  NoFinalLine,  // nothing final within the time-out (maybe no engine at all)
  Stopped,      // the listener asked to stop waiting
};

struct Result {
  Outcome outcome = Outcome::NoFinalLine;
  std::string finalLine;      // as received; empty when none came
  bool acknowledged = false;  // "TAG ACK" came
  bool answered = false;      // any datagram came from the engine
};

// What a caller sees while a request runs. Every method has a quiet default.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual void onAck(const std::string& line) { (void)line; }
  // A progress line that differs from the last one shown.
  virtual void onProgress(const std::string& line) { (void)line; }
  // A line that belongs to no request of ours.
  virtual void onOtherLine(const std::string& line) { (void)line; }
  // The engine's port refused the request; called once per request.
  virtual void onNotAnsweringYet() {}
  // Checked between waits (at least every 100 ms): true ends the request
  // with Outcome::Stopped.
  virtual bool stopRequested() { return false; }
  // A wait ran out with nothing from the engine (at most 100 ms after the
  // last datagram while a request runs): a moment for work that may wait,
  // such as handing buffered output on.
  virtual void onQuiet() {}
};

// One UDP socket towards the engine. Not copyable; closes its socket.
class Session {
 public:
  Session() = default;
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A socket towards the engine's address (see resolveHost); false with
  // *error set when none can be made.
  bool open(const sockaddr_in& engine, std::string* error);
  // Sends the request and waits for its end as the rules above say. A
  // request sent before the engine is up is sent again once the port
  // accepts it (the engine dropped it, so it cannot run twice).
  Result exchange(const Request& request, Listener* listener);
  // A progress query "TAG ?" answered by exactly one line of any kind.
  Result query(const std::string& tag, double timeoutSeconds, Listener* listener);

 private:
  Result run(const Request& request, bool isQuery, Listener* listener);
  void send(const std::string& text);
  int receive(int timeoutMs, std::string* reply);
  bool drainErrors();

  int fd_ = -1;
  sockaddr_in engine_{};
};

}  // namespace uiclient
