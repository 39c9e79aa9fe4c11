// Device service commands: property reads and writes, calibration files,
// firmware upgrade, reboot and the factory checks ("test", "led", "clean",
// "cleardevicesn"). Each checks its arguments and the target in a fixed
// order, answers a refusal with one failure line, or starts its runner and
// makes it the current task. Everything a runner would send is checked
// here first, so a refused command sends nothing.
#include <cstdio>
#include <cstring>

#include "config/bounded.h"
#include "config/clock.h"
#include "config/console.h"
#include "core/commands.h"
#include "core/proxy_server.h"

namespace {

// The answer for commands that look up their own target through currentTarget. The property
// commands, which are handed a target, answer kNotLoggedIn instead.
const char* const kNotReady = "待测设备未就绪";
const char* const kNotLoggedIn = "目标设备未就绪或未登陆!";

// Milliseconds since the epoch, used only to stamp console lines.
long nowMs() { return static_cast<long>(currentMSecsSinceEpoch()); }

// Only makes an already started runner the current task, the one the event entry points forward
// to. Call it after the runner's own start function.
void start(ProxyServer* server, RunnerHead* head) { server->curRunner = head; }

// "非法%s '%s'": a number text that is not one, or a value its field cannot hold.
void refuseNumber(ProxyServer* server, const char* what, const char* text) {
  char line[512];
  formatText(line, sizeof(line), "非法%s '%s'", what, text);
  reportUiError(server, line);
}

// The length must be strictly shorter so the terminator still fits: with capacity 8, a 7-byte path
// passes and an 8-byte one is refused.
bool fitsPath(const char* path, size_t capacity) { return strlen(path) < capacity; }

void startFacSipFromWords(ProxyServer* server, UmpClient* target, char** tokens, int count) {
  // Joins the tokens from the fourth on with single spaces, so "a" and "b=1" become "a b=1", and
  // hands the text to startSelfTest. No runner is made current here.
  char description[kDescriptionSize] = "";
  for (int i = 3; i < count; ++i) {
    if (i > 3) appendText(description, " ");
    appendText(description, tokens[i]);
  }
  startSelfTest(server, target, description);
}

}  // namespace

void handleTestRequest(ProxyServer* server, char** tokens, int count) {
  // Checks run in a fixed order: function word present, then target, then the word itself. So an
  // unknown word on a station with no device is answered as not ready.
  if (count < 3) {
    reportUiError(server, "test指令未指定功能!");
    return;
  }
  UmpClient* target = currentTarget(server);
  if (target == nullptr) {
    reportUiError(server, kNotReady);
    return;
  }
  const char* what = tokens[2];
  if (strcmp(what, "port") == 0) {
    startTestPortRunner(&server->testPortRunner, server->requestSession, target, kTestPortSamples);
    start(server, &server->testPortRunner.head);
  } else if (strcmp(what, "button") == 0) {
    startButtonRunner(&server->buttonRunner, server->requestSession, target);
    start(server, &server->buttonRunner.head);
  } else if (strcmp(what, "mesh") == 0) {
    startMeshRunner(&server->meshRunner, server->requestSession, target);
    start(server, &server->meshRunner.head);
  } else if (strcmp(what, "fac_sip") == 0) {
    // Only fac_sip needs words after it; they become the self-test description.
    if (count < 4) {
      reportUiError(server, "fac_sip测试指令未指定参数!");
      return;
    }
    startFacSipFromWords(server, target, tokens, count);
  } else {
    reportUiError(server, "test指令指定了未知功能!");
  }
}

// Order of checks: argument count, target, data kind (only "rssi" or "tssi_200m_2tx"), then path
// length.
void handleLoadRequest(ProxyServer* server, char** tokens, int count) {
  if (count < 4) {
    reportUiError(server, "load!");
    return;
  }
  UmpClient* target = currentTarget(server);
  if (target == nullptr) {
    reportUiError(server, kNotReady);
    return;
  }
  if (strcmp(tokens[2], "rssi") != 0 && strcmp(tokens[2], "tssi_200m_2tx") != 0) {
    reportUiError(server, "load指令指定了未知数据!");
    return;
  }
  // A path cut to fit would name another file.
  if (!fitsPath(tokens[3], sizeof(server->loadRunner.pcPath))) {
    reportUiError(server, "无法打开要保存的文件");
    return;
  }
  startLoadRunner(&server->loadRunner, server->requestSession, target, tokens[2], tokens[3]);
  start(server, &server->loadRunner.head);
}

void handleSaveRequest(ProxyServer* server, char** tokens, int count) {
  if (count < 3) {
    reportUiError(server, "save指令参数不足!");
    return;
  }
  UmpClient* target = currentTarget(server);
  if (target == nullptr) {
    reportUiError(server, kNotReady);
    return;
  }
  // The path is checked against the runner's own field before anything starts, so a refused save
  // leaves curRunner as it was.
  if (!fitsPath(tokens[2], sizeof(server->saveRunner.pcPath))) {
    char line[700];
    formatText(line, sizeof(line), "无法打开文件 '%s'", tokens[2]);
    reportUiError(server, line);
    return;
  }
  startSaveRunner(&server->saveRunner, server->requestSession, target, tokens[2]);
  start(server, &server->saveRunner.head);
}

void handleUpgradeRequest(ProxyServer* server, char** tokens, int count) {
  if (count < 5) {
    reportUiError(server, "upgrade指令参数不足!");
    return;
  }
  UmpClient* target = currentTarget(server);
  if (target == nullptr) {
    reportUiError(server, kNotReady);
    return;
  }
  const char* kind = tokens[2];
  const char* md5 = tokens[3];
  const char* url = tokens[4];
  int32_t upgradeTarget = 0;
  bool selfTest = false;
  // ram and rom go to the device self test instead of the upgrade runner. The kind is still needed
  // later to pick the type number.
  if (strcmp(kind, "ram") == 0 || strcmp(kind, "rom") == 0) {
    selfTest = true;
  } else if (strcmp(kind, "mcu") == 0) {
    upgradeTarget = UPGRADE_MCU;
  } else if (strcmp(kind, "app") == 0) {
    upgradeTarget = UPGRADE_APP;
  } else {
    reportUiError(server, "upgrade指令指定了未知升级目标!");
    return;
  }
  // Both travel in fixed fields: a longer text would be cut on the wire and
  // the device would fetch or check something else.
  if (!isUpgradeMd5(md5)) {
    reportUiError(server, "upgrade指令的MD5必须是32位十六进制数字");
    return;
  }
  if (!isUpgradeUrl(url)) {
    reportUiError(server, "upgrade指令的URL无效或超过127个字符");
    return;
  }
  // Reached only after both checks, so the self test also gets a verified md5 and url. "ram" gives
  // type 1 and "rom" type 4, e.g. type="4" url="<url>" md5="<md5>".
  if (selfTest) {
    char description[kDescriptionSize];
    formatText(description, sizeof(description), "type=\"%d\" url=\"%s\" md5=\"%s\"", strcmp(kind, "ram") == 0 ? 1 : 4,
               url, md5);
    startSelfTest(server, target, description);
    return;
  }
  startUpgradeRunner(&server->upgradeRunner, server->requestSession, target, upgradeTarget, md5, url);
  start(server, &server->upgradeRunner.head);
}

void handleGetPropRequest(ProxyServer* server, UmpClient* target, const char* page, const char* tag) {
  if (target == nullptr) {
    reportUiError(server, kNotLoggedIn);
    return;
  }
  uint32_t pageNumber = 0;
  uint32_t tagNumber = 0;
  // Page and tag are hex texts parsed with 0xFF as the limit, so each must fit one byte; "1A"
  // gives 26.
  if (!parseHexNumber(page, 0xFF, &pageNumber)) {
    refuseNumber(server, "属性页", page);
    return;
  }
  if (!parseHexNumber(tag, 0xFF, &tagNumber)) {
    refuseNumber(server, "属性标签", tag);
    return;
  }
  consoleLine("%ld: start task GetProp...", nowMs());
  startGetPropRunner(&server->getPropRunner, server->requestSession, target, pageNumber, tagNumber);
  start(server, &server->getPropRunner.head);
}

void handleSetPropRequest(ProxyServer* server, UmpClient* target, const char* page, const char* tag, const char* data,
                          const char* length) {
  if (target == nullptr) {
    reportUiError(server, kNotLoggedIn);
    return;
  }
  uint32_t pageNumber = 0;
  uint32_t tagNumber = 0;
  uint32_t value = 0;
  int32_t width = 0;
  // The chain reports only the first bad field. Width is parsed signed and only then used to bound
  // value, so the value check never runs on an unparsed width.
  if (!parseHexNumber(page, 0xFF, &pageNumber)) {
    refuseNumber(server, "属性页", page);
  } else if (!parseHexNumber(tag, 0xFF, &tagNumber)) {
    refuseNumber(server, "属性标签", tag);
  } else if (!parseUnsignedNumber(data, 0xFFFFFFFFu, &value)) {
    refuseNumber(server, "属性值", data);
  } else if (!parseSignedNumber(length, &width)) {
    refuseNumber(server, "属性长度", length);
  } else if (value > propertyValueLimit(width)) {
    // The width decides how many bytes are sent; a value that does not fit
    // would be written cut.
    refuseNumber(server, "属性值", data);
  } else {
    consoleLine("%ld: start task SetProp.....", nowMs());
    // Logs the parsed numbers: page and tag in hex, value in decimal.
    consoleLine("page = %x, tag = %x, data = %u, len = %d", pageNumber, tagNumber, value, width);
    // The value as the request wrote it.
    consoleLine("data = %s", data);
    startSetPropRunner(&server->setPropRunner, server->requestSession, target, pageNumber, tagNumber, value, width);
    start(server, &server->setPropRunner.head);
  }
}

// Takes no arguments; extra words are ignored and only the target is checked.
void handleRebootRequest(ProxyServer* server, char**, int) {
  UmpClient* target = currentTarget(server);
  if (target == nullptr) {
    reportUiError(server, kNotReady);
    return;
  }
  startRebootRunner(&server->rebootRunner, server->requestSession, target);
  start(server, &server->rebootRunner.head);
}

void handleLedRequest(ProxyServer* server, char** tokens, int count) {
  // Too many words are refused before the target check and too few after it. With no device, a
  // two-word request is answered as not ready, but a five-word one as wrong usage.
  if (count > 4) {
    reportUiError(server, "wrong usage");
    return;
  }
  UmpClient* target = currentTarget(server);
  if (target == nullptr) {
    reportUiError(server, kNotReady);
    return;
  }
  if (count < 3) {
    reportUiError(server, "led指令缺少参数");
    return;
  }
  // Only the third word reaches the runner; a fourth one, allowed by the count check, is not used
  // here.
  startLedRunner(&server->ledRunner, server->requestSession, target, tokens[2]);
  start(server, &server->ledRunner.head);
}

// Like reboot: no arguments are read, and only the target must exist.
void handleCleanRequest(ProxyServer* server, char**, int) {
  UmpClient* target = currentTarget(server);
  if (target == nullptr) {
    reportUiError(server, kNotReady);
    return;
  }
  startCleanRunner(&server->cleanRunner, server->requestSession, target);
  start(server, &server->cleanRunner.head);
}

// Same shape as clean, with its own runner record.
void handleClearDeviceSnRequest(ProxyServer* server, char**, int) {
  UmpClient* target = currentTarget(server);
  if (target == nullptr) {
    reportUiError(server, kNotReady);
    return;
  }
  startClearDeviceRunner(&server->clearDeviceRunner, server->requestSession, target);
  start(server, &server->clearDeviceRunner.head);
}
