// Upgrade task: request, progress reports (download steps, then installation
// steps up to "finished"), a fixed wait for the restart, then a forced new
// login that must complete in time.
#include "runners/upgrade_runner.h"

#include <cstring>

#include "config/bounded.h"
#include "config/clock.h"
#include "config/console.h"
#include "config/wire.h"
#include "device/ump_client.h"
#include "device/ump_codec.h"
#include "device/ump_requests.h"
#include "runners/device_task.h"
#include "runners/target_login_wait.h"

namespace {

// Statuses used after the login wait: the request is sent (reports accepted), installation
// finished (restart wait), and the wait for the fresh login.
enum UpgradeStatus : int32_t {
  UPGRADE_WORKING = 1,
  UPGRADE_RESTARTING = 2,
  UPGRADE_RECONNECTING = 3,
};

// One budget of kUpgradeWorkTicks (16000) ticks covers both download and installation, failing
// with code -12.
constexpr RunnerWait kWork = {UPGRADE_WORKING, kUpgradeWorkTicks, -12, "升级过程超时", false};
// Pairs the restart status and kRestartWaitTicks (1500) with the reconnect status and
// kReconnectWaitTicks (3000) for followRestart.
constexpr RestartWait kRestart = {UPGRADE_RESTARTING, kRestartWaitTicks, UPGRADE_RECONNECTING, kReconnectWaitTicks,
                                  "升级、重启结束"};

// Report kinds 1 to 3 and 0x1107 count as download, 4 to 6 and 0x110F as installation; a report of
// any other kind is only logged.
bool isDownloadKind(uint32_t kind) { return kind == 1 || kind == 2 || kind == 3 || kind == 0x1107; }
bool isInstallKind(uint32_t kind) { return kind == 4 || kind == 5 || kind == 6 || kind == 0x110F; }

// Gives the session's command name; any upgradeTarget outside 1 to 3 still gets a name instead of
// failing.
const char* commandOf(int32_t upgradeTarget) {
  switch (upgradeTarget) {
    case 1:
      return "upgrade rom";
    case 2:
      return "upgrade mcu";
    case 3:
      return "upgrade app";
    default:
      return "upgrade <unknown>";
  }
}

}  // namespace

// A null pointer fails, and so does any length but 32, before the loop reads a character; digits
// of either case pass, so "ABCDEF..." and "abcdef..." are both accepted.
bool isUpgradeMd5(const char* md5) {
  if (md5 == nullptr || strlen(md5) != 32) return false;
  for (int i = 0; i < 32; ++i) {
    char c = md5[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Accepts only a non-empty text of at most kUpgradeUrlMax characters without a double quote.
bool isUpgradeUrl(const char* url) {
  // A double quote would end the value early in a self-test description.
  return url != nullptr && url[0] != '\0' && strlen(url) <= static_cast<size_t>(kUpgradeUrlMax) &&
         strchr(url, '"') == nullptr;
}

void initUpgradeRunner(UpgradeRunner* runner, FabConfig* config) {
  initRunnerRecord(runner, upgradeRunnerOnTimer);
  runner->config = config;
  runner->head.onDevicePacket = upgradeRunnerOnDevicePacket;
}

void startUpgradeRunner(UpgradeRunner* runner, const char* session, UmpClient* target, int32_t upgradeTarget,
                        const char* md5, const char* url) {
  initRunnerSession(&runner->head, session, target, commandOf(upgradeTarget));
  // The timer counts its own ticks from here, one per call, including the ones spent waiting for
  // the login.
  runner->head.ticks = 0;
  // Without a configuration the log directory passed is null.
  openRunnerLog(&runner->head, runner->config != nullptr ? runner->config->logDir : nullptr, session);
  runner->upgradeTarget = upgradeTarget;
  copyText(runner->md5, md5);
  copyText(runner->url, url);
}

int32_t upgradeRunnerOnTimer(void* userData) {
  auto* runner = static_cast<UpgradeRunner*>(userData);
  RunnerHead* head = &runner->head;
  head->ticks++;
  if (head->status == RUNNER_NEW || head->status == RUNNER_WAIT_TARGET) {
    // The login wait uses the same 16000-tick budget, code and text as the work wait.
    if (!awaitTargetLogin(head, kUpgradeWorkTicks, kWork.code, kWork.text)) return head->result;
    // The narrowing to uint8_t keeps targets 1 to 3 unchanged.
    requestClientUpgrade(head->target, static_cast<uint8_t>(runner->upgradeTarget), runner->md5, runner->url);
    switchRunnerStatus(head, UPGRADE_WORKING);
    setRunnerProgress(head, "开始升级 ...");
  } else {
    // Both run on every tick after the request: kWork covers the working status and kRestart the
    // restart and reconnection.
    endLateWait(head, &kWork);
    followRestart(head, &kRestart);
  }
  return head->result;
}

void upgradeRunnerOnDevicePacket(void* userData, const uint8_t* packet, int length) {
  auto* runner = static_cast<UpgradeRunner*>(userData);
  RunnerHead* head = &runner->head;
  // Reports count only while working, so packets after installation finished, or shorter than a
  // head, are dropped silently.
  if (head->status != UPGRADE_WORKING || packet == nullptr || length < kUmpHeadSize) return;
  if (getU16le(packet + 12) != UMP_UPGRADE_STATUS) {
    dumpHexAndAlpha("un-expected ump packet", packet, length);
    return;
  }
  const uint8_t* payload = packet + kUmpHeadSize;
  int payloadLength = length - kUmpHeadSize;
  // 25 payload bytes are needed because the fields read below reach payload[23] and the message
  // starts at offset 25; a 24-byte payload is reported and skipped.
  if (payloadLength < kUpgradeReportMessageOffset) {
    consoleLine("  ERR: upgrade report of %d bytes ignored (at least %d needed)", payloadLength,
                kUpgradeReportMessageOffset);
    return;
  }
  uint32_t kind = getU16le(payload + 16);
  uint32_t task = getU32le(payload + 18);
  // The progress byte is signed, so 0xFF reads as -1.
  int progress = static_cast<int8_t>(payload[22]);
  int finished = payload[23];
  char message[512];
  // At most payloadLength - 25 bytes are copied, stopping at a zero byte and cut to 511 characters
  // plus terminator.
  copyTextN(message, sizeof(message), reinterpret_cast<const char*>(payload + kUpgradeReportMessageOffset),
            static_cast<size_t>(payloadLength - kUpgradeReportMessageOffset));
  logRunner(head, "    task %d finished=%d progress=%d msg=%s\n", static_cast<int>(task), finished, progress, message);
  char text[600];
  // Only a finished installation changes status; the gate above then stops all further report
  // handling, while a finished download stays in the working status.
  if (isInstallKind(kind)) {
    if (finished != 0) {
      setRunnerProgress(head, "升级 100% - 等待重启 ...\n");
      switchRunnerStatus(head, UPGRADE_RESTARTING);
    } else {
      formatText(text, sizeof(text), "升级 %d%% - %s\n", progress, message);
      setRunnerProgress(head, text);
    }
  } else if (isDownloadKind(kind)) {
    if (finished != 0) {
      // "%%" prints one percent sign through formatText; the installation text above is not
      // formatted and so has a single one.
      formatText(text, sizeof(text), "下载 100%% - %s\n", message);
    } else {
      formatText(text, sizeof(text), "下载 %d%% - %s\n", progress, message);
    }
    setRunnerProgress(head, text);
  }
}
