// quorin-ctl: the station engineer's command-line client for the engine's UI
// port. It sends one request "TAG COMMAND ARGS..." from one socket, prints
// every reply as it arrives, polls "TAG ?" while a task runs, and turns the
// final line into an exit status a script can test:
//   0 OK, 1 ERR, 2 NAK, 3 no final line in time, 64 bad command line.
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
#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/text_utils.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitErr = 1;
constexpr int kExitNak = 2;
constexpr int kExitNoAnswer = 3;
constexpr int kExitUsage = 64;
// The engine keeps at most this many characters of a session tag and
// answers with the shortened tag.
constexpr size_t kEngineTagLength = 63;
constexpr int kPollIntervalMs = 200;
// How long a request that sends no final line on success is given to fail.
constexpr int kNoFinalLineGraceMs = 1000;

struct Options {
  std::string host = "127.0.0.1";
  int port = 6062;
  std::string tag = "ctl";
  double timeoutSeconds = 30.0;
  bool ackOnly = false;
  bool quiet = false;
  std::vector<std::string> words;  // the command word and its arguments
};

void printUsage(FILE* out) {
  fputs(
      "usage: quorin-ctl [--host H] [--port P] [--tag T] [--timeout S] [--ack-only] [--quiet]\n"
      "                  COMMAND [ARGS...]\n"
      "Sends \"T COMMAND ARGS...\" to the engine's UI port, prints every reply line,\n"
      "polls \"T ?\" for progress while a task runs, and exits with the outcome:\n"
      "  0 OK, 1 ERR, 2 NAK, 3 no final line within the timeout, 64 bad command line.\n"
      "  --host H      engine address (default 127.0.0.1)\n"
      "  --port P      engine UI port (default 6062)\n"
      "  --tag T       session tag (default ctl; no blanks, at most 63 characters used)\n"
      "  --timeout S   seconds to wait for the final line (default 30; fractions allowed)\n"
      "  --ack-only    stop with 0 at the acknowledge\n"
      "Requests that send no final line when they succeed (check acpower|peak|read,\n"
      "getprop of a page not in the catalogue, reset, ta1..ta3) end with 0 when no\n"
      "ERR line follows within 1 s.\n"
      "  --quiet       print only the final line\n",
      out);
}

// Whole-word number reading: scanInt/scanDouble read a leading number like
// "%d"/"%f"; an option value must be nothing but that number.
bool isWholeNumber(const char* text, bool allowFraction) {
  if (*text == '\0') return false;
  bool seenDigit = false;
  bool seenPoint = false;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p >= '0' && *p <= '9') {
      seenDigit = true;
    } else if (*p == '.' && allowFraction && !seenPoint) {
      seenPoint = true;
    } else {
      return false;
    }
  }
  return seenDigit;
}

bool parsePort(const char* text, int* port) {
  return isWholeNumber(text, false) && scanInt(text, port) && *port >= 1 && *port <= 65535;
}

bool parseTimeout(const char* text, double* seconds) {
  return isWholeNumber(text, true) && scanDouble(text, seconds) && *seconds > 0 && *seconds <= 86400;
}

// A tag is one token of the request: the engine splits at blank, CR and LF.
bool isValidTag(const std::string& tag) {
  return !tag.empty() && tag.find_first_of(" \r\n") == std::string::npos && tag != "?";
}

bool parseOptions(int argc, char** argv, Options* options) {
  int i = 1;
  for (; i < argc; ++i) {
    const char* arg = argv[i];
    if (strcmp(arg, "--") == 0) {
      ++i;
      break;
    }
    if (strncmp(arg, "--", 2) != 0) break;
    if (strcmp(arg, "--help") == 0) {
      printUsage(stdout);
      exit(kExitOk);
    }
    if (strcmp(arg, "--ack-only") == 0) {
      options->ackOnly = true;
      continue;
    }
    if (strcmp(arg, "--quiet") == 0) {
      options->quiet = true;
      continue;
    }
    if (i + 1 >= argc) {
      fprintf(stderr, "quorin-ctl: %s needs a value\n", arg);
      return false;
    }
    const char* value = argv[++i];
    if (strcmp(arg, "--host") == 0) {
      options->host = value;
    } else if (strcmp(arg, "--port") == 0) {
      if (!parsePort(value, &options->port)) {
        fprintf(stderr, "quorin-ctl: bad port '%s'\n", value);
        return false;
      }
    } else if (strcmp(arg, "--tag") == 0) {
      options->tag = value;
      if (!isValidTag(options->tag)) {
        fprintf(stderr, "quorin-ctl: bad tag '%s' (one word without blanks)\n", value);
        return false;
      }
      if (options->tag.size() > kEngineTagLength) options->tag.resize(kEngineTagLength);
    } else if (strcmp(arg, "--timeout") == 0) {
      if (!parseTimeout(value, &options->timeoutSeconds)) {
        fprintf(stderr, "quorin-ctl: bad timeout '%s'\n", value);
        return false;
      }
    } else {
      fprintf(stderr, "quorin-ctl: unknown option '%s'\n", arg);
      return false;
    }
  }
  for (; i < argc; ++i) options->words.emplace_back(argv[i]);
  if (options->words.empty()) {
    fprintf(stderr, "quorin-ctl: no command given\n");
    return false;
  }
  return true;
}

bool isAnalyzerProbe(const std::vector<std::string>& words);

// The requests the engine ends without a final line when they succeed.
bool sendsNoFinalLine(const std::vector<std::string>& words) {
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

// "ta1" to "ta3" with an argument: handled without even an acknowledge.
bool isAnalyzerProbe(const std::vector<std::string>& words) {
  return words.size() >= 2 && (words[0] == "ta1" || words[0] == "ta2" || words[0] == "ta3");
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

// ---- reading the engine's replies ----

enum class ReplyKind { Ack, Progress, EmptyProgress, Ok, Err, Nak, Other };

// Classifies one reply datagram against our tag. Replies for other tags
// (another UI's task ending while we were the latest sender) are Other.
ReplyKind classify(const std::string& reply, const std::string& tag) {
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

void printReply(const std::string& reply) {
  fwrite(reply.data(), 1, reply.size(), stdout);
  if (reply.empty() || reply.back() != '\n') fputc('\n', stdout);
  fflush(stdout);
}

using Clock = std::chrono::steady_clock;  // a wall-clock step must not end the wait

int millisUntil(Clock::time_point when) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

class Session {
 public:
  Session(const Options& options, int fd, const sockaddr_in& engine) : options_(options), fd_(fd), engine_(engine) {}

  int run() {
    request_ = options_.tag;
    for (const std::string& word : options_.words) request_ += " " + word;
    isQuery_ = options_.words.size() == 1 && options_.words[0] == "?";
    noFinalLine_ = !isQuery_ && sendsNoFinalLine(options_.words);
    deadline_ = Clock::now() + std::chrono::milliseconds(static_cast<long long>(options_.timeoutSeconds * 1000));
    send(request_);
    if (isAnalyzerProbe(options_.words)) startGrace();
    for (;;) {
      const Clock::time_point now = Clock::now();
      if (now >= deadline_) return timedOut();
      if (now >= graceEnd_) return kExitOk;
      if (now >= nextPoll_) {
        send(options_.tag + " ?");
        ++pollsPending_;
        nextPoll_ = now + std::chrono::milliseconds(kPollIntervalMs);
      }
      std::string reply;
      Clock::time_point wakeUp = nextPoll_ < deadline_ ? nextPoll_ : deadline_;
      if (graceEnd_ < wakeUp) wakeUp = graceEnd_;
      int got = receive(millisUntil(wakeUp), &reply);
      if (got < 0) {
        onRefused();
        continue;
      }
      if (got == 0) continue;
      answered_ = true;
      int status = onReply(reply);
      if (status >= 0) return status;
    }
  }

 private:
  // Nothing listens on the port (yet): the request was dropped there, so
  // sending it again cannot run the command twice. The engine may still be
  // starting up; once any reply came, a refusal is only waited out.
  void onRefused() {
    if (answered_) return;
    if (!warnedRefused_) {
      fprintf(stderr, "quorin-ctl: no engine answers on %s:%d yet; retrying\n", options_.host.c_str(), options_.port);
      warnedRefused_ = true;
    }
    usleep(kPollIntervalMs * 1000);
    if (Clock::now() < deadline_) send(request_);
    // An unacknowledged probe gets its grace again from the new sending.
    if (graceEnd_ != Clock::time_point::max()) startGrace();
  }

  void startGrace() { graceEnd_ = Clock::now() + std::chrono::milliseconds(kNoFinalLineGraceMs); }

  // Prints the reply as the rules above say; returns the exit status when it
  // was the final line, -1 otherwise.
  int onReply(const std::string& reply) {
    ReplyKind kind = classify(reply, options_.tag);
    if (isQuery_) {
      // A progress query is answered by exactly one line, whatever it is.
      printReply(reply);
      return exitStatusOf(kind);
    }
    if (kind == ReplyKind::EmptyProgress) {
      // Nothing new for a poll of ours; with no poll outstanding it is the
      // command's own answer: OK with an empty text.
      if (pollsPending_ > 0) {
        --pollsPending_;
        return -1;
      }
      kind = ReplyKind::Ok;
    }
    switch (kind) {
      case ReplyKind::Progress:
        if (pollsPending_ > 0) --pollsPending_;
        if (reply != lastProgress_ && !options_.quiet) printReply(reply);
        lastProgress_ = reply;
        return -1;
      case ReplyKind::Other:
        if (!options_.quiet) printReply(reply);
        return -1;
      case ReplyKind::Ack:
        if (!options_.quiet) printReply(reply);
        if (options_.ackOnly) return kExitOk;
        if (noFinalLine_) {
          // Nothing follows a success; only a failure line can still come.
          startGrace();
          return -1;
        }
        // Immediate commands follow their acknowledge at once; only then is
        // it worth asking for progress.
        nextPoll_ = Clock::now() + std::chrono::milliseconds(kPollIntervalMs);
        return -1;
      default:
        printReply(reply);
        return exitStatusOf(kind);
    }
  }

  static int exitStatusOf(ReplyKind kind) {
    if (kind == ReplyKind::Err) return kExitErr;
    if (kind == ReplyKind::Nak) return kExitNak;
    return kExitOk;
  }

  void send(const std::string& text) {
    sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&engine_), sizeof(engine_));
  }

  // 1 with a reply, 0 when nothing came in time, -1 when the engine's port
  // refused a datagram (reported through IP_RECVERR).
  int receive(int timeoutMs, std::string* reply) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return 0;
    if ((p.revents & POLLERR) != 0) return drainErrors() ? -1 : 0;
    char buffer[65536];
    ssize_t n = recvfrom(fd_, buffer, sizeof(buffer), MSG_DONTWAIT, nullptr, nullptr);
    if (n < 0) return errno == ECONNREFUSED ? -1 : 0;
    reply->assign(buffer, static_cast<size_t>(n));
    return 1;
  }

  // Empties the socket's error queue (poll keeps reporting POLLERR until it
  // is empty); true when a refusal was among the errors.
  bool drainErrors() {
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

  int timedOut() {
    fprintf(stderr, "quorin-ctl: no final reply for tag '%s' within %g s\n", options_.tag.c_str(),
            options_.timeoutSeconds);
    return kExitNoAnswer;
  }

  const Options& options_;
  int fd_;
  sockaddr_in engine_;
  std::string request_;
  bool isQuery_ = false;
  bool noFinalLine_ = false;
  Clock::time_point graceEnd_ = Clock::time_point::max();
  bool answered_ = false;  // any reply seen: the request reached the engine
  Clock::time_point deadline_;
  Clock::time_point nextPoll_ = Clock::time_point::max();
  int pollsPending_ = 0;
  bool warnedRefused_ = false;
  std::string lastProgress_;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, &options)) {
    printUsage(stderr);
    return kExitUsage;
  }
  sockaddr_in engine{};
  if (!resolveHost(options.host, options.port, &engine)) {
    fprintf(stderr, "quorin-ctl: cannot resolve host '%s'\n", options.host.c_str());
    return kExitUsage;
  }
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    perror("quorin-ctl: socket");
    return kExitNoAnswer;
  }
  // Report "port unreachable" on this unconnected socket, so a request sent
  // before the engine is up can be told apart from a slow answer.
  int one = 1;
  setsockopt(fd, IPPROTO_IP, IP_RECVERR, &one, sizeof(one));
  Session session(options, fd, engine);
  int status = session.run();
  close(fd);
  return status;
}
