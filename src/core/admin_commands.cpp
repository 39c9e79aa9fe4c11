// Device administration commands: serial-number registration, identity
// reads, manual addition of a device ("add") and the factory self-test
// shortcuts (gpio, extopen, channel, bypass). Each checks its arguments and
// the target, then starts the runner that does the work and makes it the
// current task.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "config/bounded.h"
#include "config/clock.h"
#include "config/console.h"
#include "config/serial_numbers.h"
#include "config/text_utils.h"
#include "core/commands.h"
#include "core/ping_check.h"
#include "core/proxy_server.h"

namespace {

// Serial numbers begin with three characters that are capital ASCII letters
// or "-"; anything else (digits, lower case, a shorter number) is refused.
bool hasUpperCasePrefix(const char* serialNumber) {
  // Index 2 is the furthest byte read; a string shorter than three bytes hits its '\0' first and
  // returns false there, so nothing past the terminator is touched.
  for (int i = 0; i < 3; ++i) {
    char c = serialNumber[i];
    if (!((c >= 'A' && c <= 'Z') || c == '-')) return false;
  }
  return true;
}

// Gets the model as everything before the second "-" counted from the end, e.g. "ABC-X1-0001-7"
// gives "ABC-X1", and only the last branch uses it. The number stored by an earlier registration
// decides the outcome: the same number answers success at once, another number refuses. A stored
// device number also refuses. Otherwise the registration task starts. doCheck clears both stored
// numbers, so a fresh "check" reopens registration.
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
    startBoardRegRunner(&server->boardRegRunner, server->requestSession, target, model, serialNumber);
    server->curRunner = &server->boardRegRunner.head;
  }
}

// --- "add" --------------------------------------------------------------

// An address a device under test can have: a dotted IPv4 unicast address.
// "This network" (0.0.0.0/8), multicast (224.0.0.0/4) and the reserved block
// with the broadcast address (240.0.0.0/4) can never answer as one device.
bool parseDeviceAddress(const char* text, in_addr* ip) {
  if (inet_pton(AF_INET, text, ip) != 1) return false;
  uint32_t host = ntohl(ip->s_addr);
  uint32_t first = host >> 24;
  return first != 0 && first < 224;
}

// --- factory self-test shortcuts --------------------------------------------

bool isPathWord(const char* word) {
  return strcmp(word, "A") == 0 || strcmp(word, "a") == 0 || strcmp(word, "B") == 0 || strcmp(word, "b") == 0;
}

// Only called after isPathWord has passed, so the word is one of A, a, B or b, and each maps to
// the lower-case letter the self-test text uses.
const char* pathLetter(const char* word) { return (word[0] == 'A' || word[0] == 'a') ? "a" : "b"; }

// Takes no arguments: any words after "gpio" are ignored.
void handleGpio(ProxyServer* server, UmpClient* target, char**, int) {
  startSelfTest(server, target, "type=\"2\" start=\"1\"");
}

// tokens[0] is the session and tokens[1] the command word, so the first argument is tokens[2].
void handleExtopen(ProxyServer* server, UmpClient* target, char** tokens, int count) {
  if (count < 3) {
    reportUiError(server, "extopen指令缺少参数: tx/rx");
  } else if (strcmp(tokens[2], "tx") == 0) {
    startSelfTest(server, target, "type=\"3\" trx=\"tx\"");
  } else if (strcmp(tokens[2], "rx") == 0) {
    startSelfTest(server, target, "type=\"3\" trx=\"rx\"");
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
    startSelfTest(server, target, description);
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
    // The band word is turned into the test's own value. "bypass A 2 1" gives path="a" band="2.4"
    // bypass="1". tokens[4] is passed through as written only after it has been checked to be "0"
    // or "1".
    formatText(description, sizeof(description), "type=\"3\" path=\"%s\" band=\"%s\" bypass=\"%s\"",
               pathLetter(tokens[2]), strcmp(tokens[3], "2") == 0 ? "2.4" : "5", tokens[4]);
    startSelfTest(server, target, description);
  }
}

using SelfTestShortcut = void (*)(ProxyServer* server, UmpClient* target, char** tokens, int count);

}  // namespace

// Every self-test runs under the session of the current request. Once curRunner is set, the
// dispatcher refuses further commands as busy until the task ends or "interrupt" clears it.
void startSelfTest(ProxyServer* server, UmpClient* target, const char* description) {
  startFacSipTestRunner(&server->facSipTestRunner, server->requestSession, target, description);
  server->curRunner = &server->facSipTestRunner.head;
}

// Only "model", "device" and "board" are accepted as objects; any other word, "product" included,
// gets the unknown-object error.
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
  // The prefix test runs before the branch on the object, so it applies to board numbers as well.
  if (!hasUpperCasePrefix(serialNumber)) {
    reportUiError(server, "有小写字母");
    return;
  }
  if (strcmp(object, "board") == 0) {
    registerBoard(server, target, serialNumber);
    return;
  }
  char description[kDescriptionSize];
  // "model" sends type 5 and "device" sends type 8, each with the serial number as the sn word.
  formatText(description, sizeof(description), "type=\"%d\" sn=\"%s\"", strcmp(object, "model") == 0 ? 5 : 8,
             serialNumber);
  startSelfTest(server, target, description);
}

void handleCpuidRequest(ProxyServer* server, UmpClient* target, const char* name) {
  if (target == nullptr) {
    reportUiError(server, "目标设备未就绪或未登陆!");
    return;
  }
  consoleLine("%ld: start task Cpuid...\n", consoleTimestamp());
  startCpuidRunner(&server->cpuidRunner, server->requestSession, target, name);
  server->curRunner = &server->cpuidRunner.head;
}

// "model" and "device" go through the factory self-test. Every other word ("board", "module",
// "cpuid" or anything unknown) is handed to the identity task as the name to read. session comes
// from the caller; the dispatcher passes requestSession.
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
  consoleLine("%ld: start task GetSn...\n", consoleTimestamp());
  if (strcmp(what, "model") == 0) {
    startSelfTest(server, target, "type=\"6\" cmd=\"10\"");
  } else if (strcmp(what, "device") == 0) {
    startSelfTest(server, target, "type=\"6\" cmd=\"9\"");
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
  const char* address = tokens[2];
  in_addr ip{};
  if (!parseDeviceAddress(address, &ip)) {
    reportUiError(server, "bad ip address");
    return;
  }
  // The acknowledge has already gone out. A ping that could not run is only logged, so the UI gets
  // no further answer.
  switch (pingAddress(address)) {
    case PING_NOT_RUN:
      consoleLine("Failed to run command");
      return;
    case PING_LOSS_TOO_HIGH:
      reportUiError(server, "add fail");
      return;
    // A ping whose output had no summary line counts as reachable, and the device is added like
    // one that answered.
    case PING_NO_SUMMARY:
    case PING_REACHABLE:
      // The address is stored in network byte order as inet_pton gave it, and the reply echoes the
      // text the user typed.
      addUmpTarget(&server->umpManager, ip.s_addr);
      reportUiOk(server, address);
      return;
  }
}

// The shortcuts share one refusal when no device is ready.
static void runShortcut(ProxyServer* server, SelfTestShortcut shortcut, char** tokens, int count) {
  // Checked once here, so each shortcut can assume a ready target and only has its own arguments
  // to validate.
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
