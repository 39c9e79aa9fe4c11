// quorin-ctl: the station engineer's command-line client for the engine's UI
// port. It sends one request "TAG COMMAND ARGS..." from one socket, prints
// every reply as it arrives, polls "TAG ?" while a task runs, and turns the
// final line into an exit status a script can test:
//   0 OK, 1 ERR, 2 NAK, 3 no final line in time, 64 bad command line.
//
// The request rules themselves (acknowledge, polls, final line, the
// requests that never send one) live in tools/uiclient, shared with
// quorin-station.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/text_utils.h"
#include "uiclient/ui_client.h"

namespace {

// Exit statuses match the usage text; 64 also covers a host that cannot be resolved, and 3 covers
// a socket that cannot be opened.
constexpr int kExitOk = 0;
constexpr int kExitErr = 1;
constexpr int kExitNak = 2;
constexpr int kExitNoAnswer = 3;
constexpr int kExitUsage = 64;

// The defaults hold when an option is absent; parseOptions overwrites the fields in place as it
// reads each option.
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
  // Empty text is rejected before the loop; "." alone passes the loop but fails at the end because
  // no digit was seen.
  if (*text == '\0') return false;
  bool seenDigit = false;
  bool seenPoint = false;
  // Only digits and, when allowFraction is set, one point pass, so "-5", "1e3", " 7" and "1.2.3"
  // are all rejected while "5." and ".5" are accepted.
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
  // The range check comes after the scan: "0" and "65536" are whole numbers but fail here.
  return isWholeNumber(text, false) && scanInt(text, port) && *port >= 1 && *port <= 65535;
}

bool parseTimeout(const char* text, double* seconds) {
  // The timeout must be above zero and at most one day, so "0.0" fails and "0.25" passes.
  return isWholeNumber(text, true) && scanDouble(text, seconds) && *seconds > 0 && *seconds <= 86400;
}

bool parseOptions(int argc, char** argv, Options* options) {
  int i = 1;
  for (; i < argc; ++i) {
    const char* arg = argv[i];
    // "--" ends the options and is itself dropped, so a command word beginning with "--" can
    // follow it.
    if (strcmp(arg, "--") == 0) {
      ++i;
      break;
    }
    // The first word not starting with "--" ends the options, so a single-dash word such as "-x"
    // becomes the command word.
    if (strncmp(arg, "--", 2) != 0) break;
    // Exits with 0 at once, without reading the rest of the line; a bad option before it has
    // already returned false.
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
    // Every option other than the three flags takes the next word as its value, so an unknown last
    // option reports "needs a value" instead of "unknown option".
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
      if (!uiclient::isValidTag(options->tag)) {
        fprintf(stderr, "quorin-ctl: bad tag '%s' (one word without blanks)\n", value);
        return false;
      }
      // The tag is validated before it is shortened; the usage text states the resulting length as
      // 63 characters.
      if (options->tag.size() > uiclient::kEngineTagLength) options->tag.resize(uiclient::kEngineTagLength);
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
  // Everything after the options, including later words starting with "--", becomes the command
  // and its arguments.
  for (; i < argc; ++i) options->words.emplace_back(argv[i]);
  if (options->words.empty()) {
    fprintf(stderr, "quorin-ctl: no command given\n");
    return false;
  }
  return true;
}

// A newline is added only when the reply lacks one, and the flush makes each line appear at once
// even when stdout is a pipe.
void printReply(const std::string& reply) {
  fwrite(reply.data(), 1, reply.size(), stdout);
  if (reply.empty() || reply.back() != '\n') fputc('\n', stdout);
  fflush(stdout);
}

// Prints the lines of a request as they come; the final line is printed by
// main, always, even with --quiet.
class Printer : public uiclient::Listener {
 public:
  explicit Printer(const Options& options) : options_(options) {}
  void onAck(const std::string& line) override { show(line); }
  void onProgress(const std::string& line) override { show(line); }
  void onOtherLine(const std::string& line) override { show(line); }
  // Written to stderr so that stdout carries only the engine's reply lines.
  void onNotAnsweringYet() override {
    fprintf(stderr, "quorin-ctl: no engine answers on %s:%d yet; retrying\n", options_.host.c_str(), options_.port);
  }

 private:
  void show(const std::string& line) {
    if (!options_.quiet) printReply(line);
  }
  // A reference: the Printer must not outlive the Options it was built from; in main both live
  // until return.
  const Options& options_;
};

// Every outcome other than Ok, Err and Nak, NoFinalLine included, maps to 3.
int exitStatusOf(const uiclient::Result& result) {
  switch (result.outcome) {
    case uiclient::Outcome::Ok:
      return kExitOk;
    case uiclient::Outcome::Err:
      return kExitErr;
    case uiclient::Outcome::Nak:
      return kExitNak;
    default:
      return kExitNoAnswer;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, &options)) {
    printUsage(stderr);
    return kExitUsage;
  }
  sockaddr_in engine{};
  if (!uiclient::resolveHost(options.host, options.port, &engine)) {
    fprintf(stderr, "quorin-ctl: cannot resolve host '%s'\n", options.host.c_str());
    return kExitUsage;
  }
  uiclient::Session session;
  std::string error;
  if (!session.open(engine, &error)) {
    fprintf(stderr, "quorin-ctl: %s\n", error.c_str());
    return kExitNoAnswer;
  }
  Printer printer(options);
  uiclient::Result result;
  // A lone "?" goes through query with the session tag instead of being built as an ordinary
  // request.
  if (options.words.size() == 1 && options.words[0] == "?") {
    result = session.query(options.tag, options.timeoutSeconds, &printer);
  } else {
    uiclient::Request request = uiclient::makeRequest(options.tag, options.words, options.timeoutSeconds);
    request.ackOnly = options.ackOnly;
    result = session.exchange(request, &printer);
  }
  // Returns 3 without printing any final line; the timeout is echoed with %g, so 30.0 shows as
  // "30".
  if (result.outcome == uiclient::Outcome::NoFinalLine) {
    fprintf(stderr, "quorin-ctl: no final reply for tag '%s' within %g s\n", options.tag.c_str(),
            options.timeoutSeconds);
    return kExitNoAnswer;
  }
  // Printed even with --quiet, since Printer prints only the other lines; an empty final line is
  // not printed.
  if (!result.finalLine.empty()) printReply(result.finalLine);
  return exitStatusOf(result);
}
