// The reachability check of "add". ping is started with posix_spawn from its
// absolute path: no shell ever reads the address and no PATH entry can put
// another program in its place. Its output is read line by line for the
// summary's loss figure.
#include "core/ping_check.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/bounded.h"
#include "config/console.h"
#include "config/text_utils.h"

extern char** environ;

namespace {

constexpr int kLossLimit = 50;  // percent; more than this and the host is not added

// Where Debian's iputils-ping lives (with and without the merged /usr).
const char* pingProgram() {
  static const char* const kPaths[] = {"/usr/bin/ping", "/bin/ping"};
  for (const char* path : kPaths) {
    if (access(path, X_OK) == 0) return path;
  }
  return nullptr;
}

// Reads ping's output to its end and judges the first loss figure found.
PingOutcome readPingOutput(int fd) {
  PingOutcome outcome = PING_NO_SUMMARY;
  char line[1024];
  size_t used = 0;
  char chunk[512];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof(chunk))) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (ssize_t i = 0; i < n; ++i) {
      // Lines longer than the buffer are cut; the summary line is short.
      if (chunk[i] != '\n') {
        if (used + 1 < sizeof(line)) line[used++] = chunk[i];
        continue;
      }
      line[used] = '\0';
      used = 0;
      char loss[64];
      if (outcome != PING_NO_SUMMARY || !findPingLossText(line, loss, sizeof(loss))) continue;
      consoleLine("ping loss rate : %s", loss);
      int percent = 0;
      outcome = scanInt(loss, &percent) && percent > kLossLimit ? PING_LOSS_TOO_HIGH : PING_REACHABLE;
    }
  }
  return outcome;
}

}  // namespace

bool findPingLossText(const char* line, char* loss, unsigned long capacity) {
  // Judging a fixed field number would read "+4 errors" as the loss when
  // hosts are unreachable.
  static const char kMarker[] = "% packet loss";
  const char* field = line;
  while (field != nullptr && *field != '\0') {
    const char* comma = strchr(field, ',');
    size_t length = comma != nullptr ? static_cast<size_t>(comma - field) : strcspn(field, "\r\n");
    while (length > 0 && (field[length - 1] == ' ' || field[length - 1] == '\n' || field[length - 1] == '\r')) {
      --length;
    }
    while (length > 0 && *field == ' ') {
      ++field;
      --length;
    }
    size_t marker = sizeof(kMarker) - 1;
    if (length >= marker && strncmp(field + length - marker, kMarker, marker) == 0) {
      copyTextN(loss, capacity, field, strcspn(field, " "));
      return true;
    }
    field = comma != nullptr ? comma + 1 : nullptr;
  }
  return false;
}

PingOutcome pingAddress(const char* address) {
  const char* program = pingProgram();
  if (program == nullptr) return PING_NOT_RUN;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return PING_NOT_RUN;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  // ping's argument vector is not const in the exec interface; these are
  // private copies of the literal words.
  char name[] = "ping";
  char count[] = "-c";
  char four[] = "4";
  char wait[] = "-W";
  char oneSecond[] = "1";
  char endOfOptions[] = "--";
  char target[64];
  copyText(target, address);
  char* argv[] = {name, count, four, wait, oneSecond, endOfOptions, target, nullptr};
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    return PING_NOT_RUN;
  }
  PingOutcome outcome = readPingOutput(fds[0]);
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return outcome;
}
