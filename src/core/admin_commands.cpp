// Device administration commands: serial-number registration, identity
// reads, manual addition of a device ("add") and the factory self-test
// shortcuts (gpio, extopen, channel, bypass). Each checks its arguments and
// the target, then starts the runner that does the work and makes it the
// current task.
#include <arpa/inet.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/bounded.h"
#include "config/clock.h"
#include "config/serial_numbers.h"
#include "config/text_utils.h"
#include "core/commands.h"
#include "core/proxy_server.h"

extern char** environ;

namespace {

constexpr size_t kDescriptionSize = 512;
constexpr int kAddLossLimit = 50;

UmpClient* currentTarget(ProxyServer* server) { return server->umpManager.target; }

long nowMs() { return static_cast<long>(currentMSecsSinceEpoch()); }

void startFacSipTask(ProxyServer* server, UmpClient* target, const char* description) {
  startFacSipTestRunner(&server->facSipTestRunner, server->requestSession, target, description);
  server->curRunner = &server->facSipTestRunner.head;
}

// Serial numbers begin with three characters that are capital ASCII letters
// or "-"; anything else (digits, lower case, a shorter number) is refused.
bool hasUpperCasePrefix(const char* serialNumber) {
  for (int i = 0; i < 3; ++i) {
    char c = serialNumber[i];
    if (!((c >= 'A' && c <= 'Z') || c == '-')) return false;
  }
  return true;
}

void registerBoard(ProxyServer* server, UmpClient* target, const char* serialNumber) {
  char model[kSerialNumberSize];
  extractSubstring(serialNumber, "-", 2, model);
  if (strcmp(g_boardsn, serialNumber) == 0) {
    reportUiOk(server, "注册成功");
  } else if (g_boardsn[0] != '\0') {
    reportUiError(server, "该设备已注册");
  } else if (g_devicesn[0] != '\0') {
    reportUiError(server, "存在devicesn,不允许注册");
  } else {
    copyText(g_boardsn, serialNumber);
    startBoardRegRunner(&server->boardRegRunner, server->requestSession, target, model, serialNumber);
    server->curRunner = &server->boardRegRunner.head;
  }
}

// --- "add": reachability check without any shell ---------------------------

// The loss text of ping's summary line ("4 packets transmitted, 0 received,
// +4 errors, 100% packet loss, time 3052ms"): the first word of the field
// that ends in "% packet loss". Judging a fixed field number would read
// "+4 errors" as the loss when hosts are unreachable.
bool findLossText(const char* line, char* loss, size_t capacity) {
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

enum PingOutcome { PING_NOT_RUN, PING_NO_SUMMARY, PING_LOSS_TOO_HIGH, PING_REACHABLE };

// Runs "ping -c 4 -- ADDRESS" directly: the address is one literal argument
// that no shell ever reads, and "--" keeps it from being taken as an option.
// The request's own token is passed whole, so ping sees exactly the address
// that addTarget judges afterwards.
PingOutcome runPing(char* address) {
  int fds[2];
  if (pipe(fds) != 0) return PING_NOT_RUN;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  char program[] = "ping";
  char count[] = "-c";
  char four[] = "4";
  char endOfOptions[] = "--";
  char* argv[] = {program, count, four, endOfOptions, address, nullptr};
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    return PING_NOT_RUN;
  }
  PingOutcome outcome = PING_NO_SUMMARY;
  char line[1024];
  size_t used = 0;
  char chunk[512];
  ssize_t n;
  while ((n = read(fds[0], chunk, sizeof(chunk))) != 0) {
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
      if (outcome != PING_NO_SUMMARY || !findLossText(line, loss, sizeof(loss))) continue;
      printf("ping loss rate : %s\n", loss);
      int percent = 0;
      outcome = scanInt(loss, &percent) && percent > kAddLossLimit ? PING_LOSS_TOO_HIGH : PING_REACHABLE;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return outcome;
}

void addTarget(ProxyServer* server, const char* address) {
  in_addr ip{};
  if (inet_pton(AF_INET, address, &ip) != 1) {
    reportUiError(server, "bad ip address");
    return;
  }
  addUmpTarget(&server->umpManager, ip.s_addr);
  reportUiOk(server, address);
}

// --- factory self-test shortcuts --------------------------------------------

bool isPathWord(const char* word) {
  return strcmp(word, "A") == 0 || strcmp(word, "a") == 0 || strcmp(word, "B") == 0 || strcmp(word, "b") == 0;
}

const char* pathLetter(const char* word) { return (word[0] == 'A' || word[0] == 'a') ? "a" : "b"; }

void handleGpio(ProxyServer* server, UmpClient* target, char**, int) {
  startFacSipTask(server, target, "type=\"2\" start=\"1\"");
}

void handleExtopen(ProxyServer* server, UmpClient* target, char** tokens, int count) {
  if (count < 3) {
    reportUiError(server, "extopen指令缺少参数: tx/rx");
  } else if (strcmp(tokens[2], "tx") == 0) {
    startFacSipTask(server, target, "type=\"3\" trx=\"tx\"");
  } else if (strcmp(tokens[2], "rx") == 0) {
    startFacSipTask(server, target, "type=\"3\" trx=\"rx\"");
  } else {
    reportUiError(server, "extopen参数错误，只支持 tx 或 rx");
  }
}

void handleChannel(ProxyServer* server, UmpClient* target, char** tokens, int count) {
  if (count < 3) {
    reportUiError(server, "channel指令缺少参数: A/B");
  } else if (!isPathWord(tokens[2])) {
    reportUiError(server, "channel参数错误，只支持 A 或 B");
  } else {
    char description[kDescriptionSize];
    formatText(description, sizeof(description), "type=\"3\" path=\"%s\"", pathLetter(tokens[2]));
    startFacSipTask(server, target, description);
  }
}

void handleBypass(ProxyServer* server, UmpClient* target, char** tokens, int count) {
  if (count < 5) {
    reportUiError(server, "bypass指令缺少参数: <A/B> <2/5> <0/1>");
  } else if (!isPathWord(tokens[2])) {
    reportUiError(server, "bypass路径参数错误，只支持 A 或 B");
  } else if (strcmp(tokens[3], "2") != 0 && strcmp(tokens[3], "5") != 0) {
    reportUiError(server, "bypass频段参数错误，只支持 2 或 5");
  } else if (strcmp(tokens[4], "0") != 0 && strcmp(tokens[4], "1") != 0) {
    reportUiError(server, "bypass控制参数错误，只支持 0 或 1");
  } else {
    char description[kDescriptionSize];
    formatText(description, sizeof(description), "type=\"3\" path=\"%s\" band=\"%s\" bypass=\"%s\"",
               pathLetter(tokens[2]), strcmp(tokens[3], "2") == 0 ? "2.4" : "5", tokens[4]);
    startFacSipTask(server, target, description);
  }
}

using SelfTestShortcut = void (*)(ProxyServer* server, UmpClient* target, char** tokens, int count);

}  // namespace

void handleRegisterRequest(ProxyServer* server, char** tokens, int count) {
  if (count < 3) {
    reportUiError(server, "未指定注册内容!");
    return;
  }
  UmpClient* target = currentTarget(server);
  if (target == nullptr) {
    reportUiError(server, "目标设备未就绪");
    return;
  }
  const char* object = tokens[2];
  const char* missing = nullptr;
  if (strcmp(object, "model") == 0) {
    missing = "in-complete board registration command!";
  } else if (strcmp(object, "device") == 0 || strcmp(object, "board") == 0) {
    missing = "in-complete device registration command!";
  } else {
    reportUiError(server, "未知注册对象!");
    return;
  }
  if (count < 4) {
    reportUiError(server, missing);
    return;
  }
  const char* serialNumber = tokens[3];
  if (!hasUpperCasePrefix(serialNumber)) {
    reportUiError(server, "有小写字母");
    return;
  }
  if (strcmp(object, "board") == 0) {
    registerBoard(server, target, serialNumber);
    return;
  }
  char description[kDescriptionSize];
  formatText(description, sizeof(description), "type=\"%d\" sn=\"%s\"", strcmp(object, "model") == 0 ? 5 : 8,
             serialNumber);
  startFacSipTask(server, target, description);
}

void handleCpuidRequest(ProxyServer* server, UmpClient* target, const char* name) {
  if (target == nullptr) {
    reportUiError(server, "目标设备未就绪或未登陆!");
    return;
  }
  printf("%ld: start task Cpuid...\n", nowMs());
  startCpuidRunner(&server->cpuidRunner, server->requestSession, target, name);
  server->curRunner = &server->cpuidRunner.head;
}

void handleGetSnRequest(ProxyServer* server, const char* session, UmpClient* target, const char* what) {
  if (target == nullptr) {
    reportUiError(server, "目标设备未就绪或未登陆!");
    return;
  }
  // Without an item there is nothing to read; the identity task would only
  // fail on a name that is not there.
  if (what == nullptr || what[0] == '\0') {
    reportUiError(server, "getsn指令缺少参数: model/device/board/module/cpuid");
    return;
  }
  printf("%ld: start task GetSn...\n", nowMs());
  if (strcmp(what, "model") == 0) {
    startFacSipTask(server, target, "type=\"6\" cmd=\"10\"");
  } else if (strcmp(what, "device") == 0) {
    startFacSipTask(server, target, "type=\"6\" cmd=\"9\"");
  } else {
    startCpuidRunner(&server->cpuidRunner, session, target, what);
    server->curRunner = &server->cpuidRunner.head;
  }
}

void handleAddRequest(ProxyServer* server, char** tokens, int count) {
  if (count < 3) {
    reportUiError(server, "缺少设备IP地址");
    return;
  }
  char* address = tokens[2];
  switch (runPing(address)) {
    case PING_NOT_RUN:
      printf("Failed to run command\n");
      return;
    case PING_LOSS_TOO_HIGH:
      reportUiError(server, "add fail");
      return;
    case PING_NO_SUMMARY:
    case PING_REACHABLE:
      addTarget(server, address);
      return;
  }
}

// The shortcuts share one refusal when no device is ready.
static void runShortcut(ProxyServer* server, SelfTestShortcut shortcut, char** tokens, int count) {
  UmpClient* target = currentTarget(server);
  if (target == nullptr) {
    reportUiError(server, "待测设备未就绪");
    return;
  }
  shortcut(server, target, tokens, count);
}

void handleGpioRequest(ProxyServer* server, char** tokens, int count) {
  runShortcut(server, handleGpio, tokens, count);
}
void handleExtopenRequest(ProxyServer* server, char** tokens, int count) {
  runShortcut(server, handleExtopen, tokens, count);
}
void handleChannelRequest(ProxyServer* server, char** tokens, int count) {
  runShortcut(server, handleChannel, tokens, count);
}
void handleBypassRequest(ProxyServer* server, char** tokens, int count) {
  runShortcut(server, handleBypass, tokens, count);
}
