// The one copy of the UI request rules: acknowledge, polls, final line and
// the requests that never send one (see ui_client.h).
#include "ui_client.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace uiclient {

namespace {

constexpr int kPollIntervalMs = 200;
// How long a request that sends no final line on success is given to fail.
constexpr int kNoFinalLineGraceMs = 1000;
// The longest single wait, so a stop request is seen promptly.
constexpr int kLongestWaitMs = 100;

using Clock = std::chrono::steady_clock;  // a wall-clock step must not end the wait

int millisUntil(Clock::time_point when) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

ReplyKind classifyReply(const std::string& reply, const std::string& tag) {
  // The one reply that cannot carry our tag: a request of a single word is
  // refused with an empty tag.
  if (reply.compare(0, 5, " ERR ") == 0) return ReplyKind::Err;
  const std::string prefix = tag + " ";
  if (reply.compare(0, prefix.size(), prefix) != 0) return ReplyKind::Other;
  const std::string rest = reply.substr(prefix.size());
  if (rest == "ACK") return ReplyKind::Ack;
  if (rest == "OK ") return ReplyKind::EmptyProgress;
  // A task that succeeds with nothing to report ends with the bare "TAG OK"
  // (no blank after it), which no poll answer ever is.
  if (rest == "OK") return ReplyKind::Ok;
  if (rest.compare(0, 4, "WIP ") == 0 || rest == "WIP") return ReplyKind::Progress;
  if (rest.compare(0, 3, "OK ") == 0) return ReplyKind::Ok;
  if (rest.compare(0, 4, "ERR ") == 0) return ReplyKind::Err;
  if (rest.compare(0, 4, "NAK ") == 0) return ReplyKind::Nak;
  return ReplyKind::Other;
}

bool isAnalyzerProbe(const std::vector<std::string>& words) {
  return words.size() >= 2 && (words[0] == "ta1" || words[0] == "ta2" || words[0] == "ta3");
}

bool sendsNoFinalLine(const std::vector<std::string>& words) {
  if (words.empty()) return false;
  const std::string& command = words[0];
  size_t arguments = words.size() - 1;
  if (command == "check") {
    return arguments >= 1 && (words[1] == "acpower" || words[1] == "peak" || words[1] == "read");
  }
  if (command == "getprop") {
    // The catalogue has pages 1 to 5; a page and a tag read the device.
    if (arguments == 1) return words[1].size() != 1 || words[1][0] < '1' || words[1][0] > '5';
    return arguments > 2;
  }
  if (command == "setprop") return arguments != 4;
  if (command == "reset") return true;
  return isAnalyzerProbe(words);
}

std::vector<std::string> splitWords(const std::string& line) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < line.size()) {
    size_t end = line.find(' ', at);
    if (end == std::string::npos) end = line.size();
    if (end > at) words.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

bool isValidTag(const std::string& tag) {
  return !tag.empty() && tag.find_first_of(" \r\n") == std::string::npos && tag != "?";
}

bool resolveHost(const std::string& host, int port, sockaddr_in* address) {
  memset(address, 0, sizeof(*address));
  address->sin_family = AF_INET;
  address->sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &address->sin_addr) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  address->sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return true;
}

Request makeRequest(const std::string& tag, const std::vector<std::string>& words, double timeoutSeconds) {
  Request request;
  request.tag = tag;
  request.words = words;
  request.timeoutSeconds = timeoutSeconds;
  request.noFinalLine = sendsNoFinalLine(words);
  return request;
}

Session::~Session() {
  if (fd_ >= 0) close(fd_);
}

bool Session::open(const sockaddr_in& engine, std::string* error) {
  engine_ = engine;
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    *error = std::string("socket: ") + strerror(errno);
    return false;
  }
  // Report "port unreachable" on this unconnected socket, so a request sent
  // before the engine is up can be told apart from a slow answer.
  int one = 1;
  setsockopt(fd_, IPPROTO_IP, IP_RECVERR, &one, sizeof(one));
  return true;
}

Result Session::exchange(const Request& request, Listener* listener) { return run(request, false, listener); }

Result Session::query(const std::string& tag, double timeoutSeconds, Listener* listener) {
  Request request;
  request.tag = tag;
  request.words = {"?"};
  request.timeoutSeconds = timeoutSeconds;
  return run(request, true, listener);
}

namespace {

Outcome outcomeOf(ReplyKind kind) {
  if (kind == ReplyKind::Err) return Outcome::Err;
  if (kind == ReplyKind::Nak) return Outcome::Nak;
  return Outcome::Ok;
}

}  // namespace

Result Session::run(const Request& request, bool isQuery, Listener* listener) {
  Listener quiet;
  if (listener == nullptr) listener = &quiet;
  std::string line = request.tag;
  for (const std::string& word : request.words) line += " " + word;
  const bool noFinalLine = !isQuery && request.noFinalLine;
  const bool probe = !isQuery && isAnalyzerProbe(request.words);
  Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(static_cast<long long>(request.timeoutSeconds * 1000));
  Clock::time_point graceEnd = Clock::time_point::max();
  Clock::time_point nextPoll = Clock::time_point::max();
  auto startGrace = [&] { graceEnd = Clock::now() + std::chrono::milliseconds(kNoFinalLineGraceMs); };
  int pollsPending = 0;
  bool warnedRefused = false;
  std::string lastProgress;
  Result result;

  send(line);
  if (probe) startGrace();
  for (;;) {
    if (listener->stopRequested()) {
      result.outcome = Outcome::Stopped;
      return result;
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      result.outcome = Outcome::NoFinalLine;
      return result;
    }
    if (now >= graceEnd) {
      result.outcome = Outcome::Ok;
      return result;
    }
    if (now >= nextPoll) {
      send(request.tag + " ?");
      ++pollsPending;
      nextPoll = now + std::chrono::milliseconds(kPollIntervalMs);
    }
    Clock::time_point wakeUp = nextPoll < deadline ? nextPoll : deadline;
    if (graceEnd < wakeUp) wakeUp = graceEnd;
    int waitMs = millisUntil(wakeUp);
    if (waitMs > kLongestWaitMs) waitMs = kLongestWaitMs;
    std::string reply;
    int got = receive(waitMs, &reply);
    if (got < 0) {
      // Nothing listens on the port (yet): the request was dropped there, so
      // sending it again cannot run the command twice. The engine may still
      // be starting up; once any reply came, a refusal is only waited out.
      if (result.answered) continue;
      if (!warnedRefused) {
        listener->onNotAnsweringYet();
        warnedRefused = true;
      }
      usleep(kPollIntervalMs * 1000);
      if (Clock::now() < deadline) send(line);
      // An unacknowledged probe gets its grace again from the new sending.
      if (graceEnd != Clock::time_point::max()) startGrace();
      continue;
    }
    if (got == 0) {
      listener->onQuiet();
      continue;
    }
    result.answered = true;
    ReplyKind kind = classifyReply(reply, request.tag);
    if (isQuery) {
      // A progress query is answered by exactly one line, whatever it is.
      result.finalLine = reply;
      result.outcome = outcomeOf(kind);
      return result;
    }
    if (kind == ReplyKind::EmptyProgress) {
      // Nothing new for a poll of ours; with no poll outstanding it is the
      // command's own answer: OK with an empty text.
      if (pollsPending > 0) {
        --pollsPending;
        continue;
      }
      kind = ReplyKind::Ok;
    }
    switch (kind) {
      case ReplyKind::Progress:
        if (pollsPending > 0) --pollsPending;
        if (reply != lastProgress) listener->onProgress(reply);
        lastProgress = reply;
        break;
      case ReplyKind::Other:
        listener->onOtherLine(reply);
        break;
      case ReplyKind::Ack:
        result.acknowledged = true;
        listener->onAck(reply);
        if (request.ackOnly) {
          result.outcome = Outcome::Ok;
          return result;
        }
        if (noFinalLine) {
          // Nothing follows a success; only a failure line can still come.
          startGrace();
          break;
        }
        // Immediate commands follow their acknowledge at once; only then is
        // it worth asking for progress.
        nextPoll = Clock::now() + std::chrono::milliseconds(kPollIntervalMs);
        break;
      default:
        result.finalLine = reply;
        result.outcome = outcomeOf(kind);
        return result;
    }
  }
}

void Session::send(const std::string& text) {
  sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&engine_), sizeof(engine_));
}

// 1 with a reply, 0 when nothing came in time, -1 when the engine's port
// refused a datagram (reported through IP_RECVERR).
int Session::receive(int timeoutMs, std::string* reply) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return 0;
  if ((p.revents & POLLERR) != 0) return drainErrors() ? -1 : 0;
  char buffer[65536];
  ssize_t n = recvfrom(fd_, buffer, sizeof(buffer), MSG_DONTWAIT, nullptr, nullptr);
  if (n < 0) return errno == ECONNREFUSED ? -1 : 0;
  reply->assign(buffer, static_cast<size_t>(n));
  return 1;
}

// Empties the socket's error queue (poll keeps reporting POLLERR until it is
// empty); true when a refusal was among the errors.
bool Session::drainErrors() {
  bool refused = false;
  for (;;) {
    char data[512];
    char control[512];
    iovec iov{data, sizeof(data)};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    if (recvmsg(fd_, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
      if (c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err))) continue;
      sock_extended_err err;
      memcpy(&err, CMSG_DATA(c), sizeof(err));  // fixed-size kernel record, possibly unaligned
      if (err.ee_errno == ECONNREFUSED) refused = true;
    }
  }
  int pending = 0;
  socklen_t length = sizeof(pending);
  getsockopt(fd_, SOL_SOCKET, SO_ERROR, &pending, &length);  // clears the socket's error too
  return refused || pending == ECONNREFUSED;
}

}  // namespace uiclient
