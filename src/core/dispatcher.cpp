// The UI dispatcher: splits a request, answers the protocol requests ("?",
// "interrupt", busy refusal, unknown command) itself and hands every other
// command to its handler after the acknowledge.
#include <cstdio>
#include <cstring>

#include "config/bounded.h"
#include "config/console.h"
#include "config/serial_numbers.h"
#include "config/text_utils.h"
#include "core/commands.h"
#include "core/proxy_server.h"

const char* const gCmdInterrupt = "interrupt";
const char* const gCmdReload = "reload";
const char* const gCmdVersion = "version";
const char* const gCmdAddTarget = "add";
const char* const gCmdReset = "reset";
const char* const gCmdPrepare = "prepare";
const char* const gCmdCheck = "check";
const char* const gCmdMeasure = "measure";
const char* const gCmdStart = "start";
const char* const gCmdStop = "stop";
const char* const gCmdTest = "test";
const char* const gCmdCpuid = "cpuid";
const char* const gCmdGetSn = "getsn";
const char* const gCmdRegister = "register";
const char* const gCmdLoad = "load";
const char* const gCmdSave = "save";
const char* const gCmdUpgrade = "upgrade";
const char* const gCmdGetProp = "getprop";
const char* const gCmdSetProp = "setprop";
const char* const gCmdReboot = "reboot";
const char* const gCmdLed = "led";
const char* const gCmdClean = "clean";
const char* const gCmdClearDeviceSN = "cleardevicesn";
const char* const gCmdGpio = "gpio";
const char* const gCmdExtopen = "extopen";
const char* const gCmdChannel = "channel";
const char* const gCmdBypass = "bypass";
const char* const gCmdHelp = "help";

namespace {

using Handler = void (*)(ProxyServer* server, char** tokens, int count);

// reloadState records the outcome of the last reload: 1 when loaded, 2 when loading failed.
void doReload(ProxyServer* server, char**, int) {
  FabConfig* config = server->config;
  // loadFabConfig rewrites the record on success, path included; keep the
  // name being loaded apart from it.
  char path[sizeof(config->path)];
  // The path is copied first because a successful load rewrites the record, path included. The old
  // results database name is kept so that it can be compared after the load.
  copyText(path, config->path);
  char resultsDb[sizeof(config->resultsDb)];
  copyText(resultsDb, config->resultsDb);
  if (loadFabConfig(config, path)) {
    server->reloadState = 1;
    // The results store is reopened only when the loaded configuration names a different database;
    // an unchanged name keeps the open one.
    if (strcmp(resultsDb, config->resultsDb) != 0) openProxyResults(server);
    reportUiOk(server, "配置文件已载入");
  } else {
    server->reloadState = 2;
    char text[512];
    formatText(text, sizeof(text), "载入 %s 失败", path);
    reportUiError(server, text);
  }
}

void doVersion(ProxyServer* server, char**, int) { reportUiOk(server, getAppVersion()); }

void doCheck(ProxyServer* server, char** tokens, int count) {
  // Every "check", even of an instrument, forgets the stored board and device numbers. A later
  // "register board" then starts from a blank state.
  memset(g_boardsn, 0, sizeof(g_boardsn));
  memset(g_devicesn, 0, sizeof(g_devicesn));
  handleCheckRequest(server, tokens, count);
}

void doCpuid(ProxyServer* server, char**, int) { handleCpuidRequest(server, currentTarget(server), "cpuid"); }

void doGetSn(ProxyServer* server, char** tokens, int count) {
  // A missing item is passed as "" so handleGetSnRequest reports the missing argument itself.
  handleGetSnRequest(server, server->requestSession, currentTarget(server), count > 2 ? tokens[2] : "");
}

// "getprop" alone lists the pages, "getprop <page>" lists one page and "getprop <page> <tag>"
// reads from the device. Any other count gets only the acknowledge.
void doGetProp(ProxyServer* server, char** tokens, int count) {
  if (count == 2 || count == 3) {
    handlePropCatalogue(server, tokens, count);
  } else if (count == 4) {
    handleGetPropRequest(server, currentTarget(server), tokens[2], tokens[3]);
  }
}

void doSetProp(ProxyServer* server, char** tokens, int count) {
  // The request order is page, tag, length, data, and the handler takes data before length, hence
  // tokens[5] before tokens[4]. Any count but 6 gets only the acknowledge.
  if (count == 6) handleSetPropRequest(server, currentTarget(server), tokens[2], tokens[3], tokens[5], tokens[4]);
}

// word points at the gCmd constant itself, so the table and the command words cannot drift apart.
struct Command {
  const char* const* word;
  Handler handler;
};

// Every command here is acknowledged before its handler runs.
const Command kCommands[] = {
    {&gCmdReload, doReload},
    {&gCmdVersion, doVersion},
    {&gCmdAddTarget, handleAddRequest},
    {&gCmdReset, handleResetRequest},
    {&gCmdPrepare, handlePrepareRequest},
    {&gCmdCheck, doCheck},
    {&gCmdMeasure, handleMeasureRequest},
    {&gCmdStart, handleStartRequest},
    {&gCmdStop, handleStopRequest},
    {&gCmdTest, handleTestRequest},
    {&gCmdCpuid, doCpuid},
    {&gCmdGetSn, doGetSn},
    {&gCmdRegister, handleRegisterRequest},
    {&gCmdLoad, handleLoadRequest},
    {&gCmdSave, handleSaveRequest},
    {&gCmdUpgrade, handleUpgradeRequest},
    {&gCmdGetProp, doGetProp},
    {&gCmdSetProp, doSetProp},
    {&gCmdReboot, handleRebootRequest},
    {&gCmdLed, handleLedRequest},
    {&gCmdClean, handleCleanRequest},
    {&gCmdClearDeviceSN, handleClearDeviceSnRequest},
    {&gCmdGpio, handleGpioRequest},
    {&gCmdExtopen, handleExtopenRequest},
    {&gCmdChannel, handleChannelRequest},
    {&gCmdBypass, handleBypassRequest},
    {&gCmdHelp, handleHelpRequest},
};

// The probes are matched after the busy test but before the table, so they get no acknowledge.
// With fewer than three tokens nothing is done at all.
bool isAnalyzerProbe(const char* word) {
  return strcmp(word, "ta1") == 0 || strcmp(word, "ta2") == 0 || strcmp(word, "ta3") == 0;
}

// A reply deposited for this session is sent once and then cleared, so a second "?" gets the plain
// "<session> OK ". Any other session gets that plain answer straight away.
void answerProgressQuery(ProxyServer* server, const char* session) {
  if (server->deposit.session[0] != '\0' && strcmp(session, server->deposit.session) == 0) {
    sendUiResponse(server, server->deposit.reply);
    clearProxyDeposit(server);
  } else {
    formatText(server->replyLine, sizeof(server->replyLine), "%s OK ", session);
    sendUiResponse(server, server->replyLine);
  }
}

// The acknowledge goes first, as for table commands. The message is formatted while task->session
// is still in place, before the log is closed and curRunner is dropped.
void interruptTask(ProxyServer* server) {
  sendUiAck(server);
  RunnerHead* task = server->curRunner;
  if (task == nullptr) {
    reportUiOk(server, "当前没有要中断的任务!");
    return;
  }
  char text[256];
  formatText(text, sizeof(text), "任务 %s 已被中断", task->session);
  // What the task left half done goes back to its idle state: a board
  // number it stored before the device confirmed it, an mDNS listener.
  if (task == &server->boardRegRunner.head) abandonBoardRegRunner(&server->boardRegRunner);
  if (task == &server->searchRunner.head) stopSearchRunnerListening();
  // Read before closeRunnerLog runs, so the record can tell whether the task had opened a run log.
  bool hadRunLog = task->logFile != nullptr;
  closeRunnerLog(task);
  server->curRunner = nullptr;
  reportUiOk(server, text);
  // Called last, so it gets replyLine as it stands after the reply above has been sent.
  recordInterruptedTask(server, task, server->replyLine, hadRunLog);
}

}  // namespace

void handleRequest(ProxyServer* server, char* text) {
  // The results store keeps the line exactly as received, before the
  // line-ending trim and the split below change it.
  noteUiRequest(server, text);
  // A line ending (CR LF or LF) from a terminal-style sender is not part of
  // the request; without this it would become an empty trailing argument.
  size_t len = strlen(text);
  while (len > 0 && (text[len - 1] == '\r' || text[len - 1] == '\n')) text[--len] = '\0';

  // "42 check target" gives tokens "42" (session), "check", "target" and a count of 3. A doubled
  // space gives an empty token, so "42  check" makes tokens[1] empty, and the request ends in a
  // NAK.
  char* tokens[kMaxUiTokens];
  int count = splitArgs(text, " \n\r", tokens, kMaxUiTokens);
  // An empty line gets no reply, and the previous session and command are left as they were.
  if (count == 0) return;
  // Cleared before any reply, so an incomplete request or a "?" query never carries the previous
  // request's session or command.
  clearText(server->requestSession);
  clearText(server->requestCommand);
  if (count == 1) {
    reportUiError(server, "UI指令不完整");
    return;
  }
  if (strcmp(tokens[1], "?") == 0) {
    answerProgressQuery(server, tokens[0]);
    return;
  }
  copyText(server->requestSession, tokens[0]);
  copyText(server->requestCommand, tokens[1]);
  consoleLine("  got ui request - session=%s command=%s\n", server->requestSession, server->requestCommand);
  clearText(server->replyLine);

  if (strcmp(tokens[1], gCmdInterrupt) == 0) {
    interruptTask(server);
    return;
  }
  // Only "?" and "interrupt" get past a running task; every other command is refused with the
  // running task's session.
  if (server->curRunner != nullptr) {
    char busy[256];
    formatText(busy, sizeof(busy), "指令 %s 尚未结束", server->curRunner->session);
    reportUiError(server, busy);
    return;
  }
  if (isAnalyzerProbe(tokens[1])) {
    if (count >= 3) handleAnalyzerProbe(server, tokens, count);
    return;
  }
  for (const Command& command : kCommands) {
    if (strcmp(tokens[1], *command.word) == 0) {
      sendUiAck(server);
      command.handler(server, tokens, count);
      // curRunner was null on entry (busy test above), so a non-null value here means this handler
      // started a task.
      if (server->curRunner != nullptr) noteTaskStarted(server);
      return;
    }
  }
  consoleLine("unknown command: %s\n", tokens[1]);
  reportUiNak(server);
}

// "%d" parsing with a leading number; "12abc" reads as 12. On failure the reply is, for example,
// 非法频率 'abc', and the caller must stop.
bool parseIntArg(ProxyServer* server, const char* what, const char* text, int* out) {
  if (scanInt(text, out)) return true;
  char message[512];
  formatText(message, sizeof(message), "非法%s '%s'", what, text);
  reportUiError(server, message);
  return false;
}

// Only separator[0] is used. Nothing found, or count <= 0, leaves destination empty.
// "ABC-X1-0001-7" with count 2 finds '-' at index 11 and then at index 6, and copies the 6 bytes
// "ABC-X1".
void extractSubstring(const char* text, const char* separator, int count, char* destination) {
  if (text == nullptr || separator == nullptr || destination == nullptr) {
    consoleLine("Error: NULL pointer in extractSubstring\n");
    if (destination != nullptr) destination[0] = '\0';
    return;
  }
  destination[0] = '\0';
  if (text[0] == '\0' || separator[0] == '\0') {
    consoleLine("Error: Empty string in extractSubstring\n");
    return;
  }
  if (count <= 0) return;
  int seen = 0;
  for (size_t i = strlen(text); i > 0; --i) {
    if (text[i - 1] != separator[0]) continue;
    if (++seen == count) {
      size_t prefix = i - 1;
      // destination is assumed to be 128 bytes, so at most 127 bytes are copied, leaving room for
      // the terminator.
      if (prefix > 127) {
        consoleLine("Error: String too long to extract\n");
        prefix = 127;
      }
      copyTextN(destination, 128, text, prefix);
      return;
    }
  }
}

// Null when the device manager has no target yet; every handler that needs a device checks for
// this.
UmpClient* currentTarget(ProxyServer* server) { return server->umpManager.target; }
