// The RF signal tests: "prepare", "start tone|spectrum|aging", "stop" and
// the "phaseNoise" row of "measure". Each handler checks its arguments in a
// fixed order, refuses with one failure line, or starts its runner and makes
// it the current task.
#include <cstring>

#include "config/clock.h"
#include "config/console.h"
#include "core/commands.h"
#include "core/proxy_server.h"

namespace {

// The three function words of "start", compared against tokens[2]; "stop" accepts only the first
// two of them.
const char* const gRadioTone = "tone";
const char* const gRadioSpectrum = "spectrum";
const char* const gRadioAging = "aging";

// Handles the tone type named by the fourth token, which picks the configuration to check and the
// refusal text; e.g. "phaseNoise" checks config->phaseNoise and is passed on as the runner's type
// name.
void startTone(ProxyServer* server, UmpClient* target, char** tokens, int count) {
  // Without a fourth token the type is empty, matches neither name and ends in the unknown-type
  // refusal.
  const char* type = count > 3 ? tokens[3] : "";
  const ToneCtrl* tone = nullptr;
  const char* invalid = nullptr;
  if (strcmp(type, "freqBias") == 0) {
    tone = &server->config->freqBias;
    invalid = "非法频偏测试配置";
  } else if (strcmp(type, "phaseNoise") == 0) {
    tone = &server->config->phaseNoise;
    invalid = kBadPhaseNoiseConfig;
  } else {
    reportUiError(server, "未知单音测试类型");
    return;
  }
  if (!isValidToneCtrl(tone)) {
    reportUiError(server, invalid);
    return;
  }
  startTxToneRunner(&server->txToneRunner, server->requestSession, target, type, tone);
  // The runner becomes current only after it was started; every refusal above leaves the previous
  // current runner in place.
  server->curRunner = &server->txToneRunner.head;
}

void startSpectrum(ProxyServer* server, UmpClient* target, char** tokens, int count) {
  // The count test comes first so tokens[3] is never read past the end; "flatness" is the only
  // spectrum type accepted.
  if (count < 4 || strcmp(tokens[3], "flatness") != 0) {
    reportUiError(server, "未知频谱测试类型");
    return;
  }
  const SpectrumCtrl* flatness = &server->config->flatness;
  if (!isValidSpectrumCtrl(flatness)) {
    reportUiError(server, "非法平坦度测试配置");
    return;
  }
  float txLoss = 0;
  // The transmit loss is looked up at the configured flatness frequency; a frequency without an
  // entry refuses the test instead of running with a loss of 0.
  if (!lookupTxLoss(server->config, flatness->freq, &txLoss)) {
    reportUiError(server, kNoTxLossForFreq);
    return;
  }
  startTxSpectrumRunner(&server->txSpectrumRunner, server->requestSession, target, tokens[3], flatness, txLoss);
  server->curRunner = &server->txSpectrumRunner.head;
}

// Aging takes no subtype, so any tokens after "aging" are ignored.
void startAging(ProxyServer* server, UmpClient* target) {
  const AgingCtrl* aging = &server->config->aging;
  if (!isValidAgingCtrl(aging)) {
    reportUiError(server, "非法老化测试配置");
    return;
  }
  startAgingRunner(&server->agingRunner, server->requestSession, target, aging);
  server->curRunner = &server->agingRunner.head;
}

}  // namespace

// Runs from the same phaseNoise configuration that "start tone phaseNoise" checks and refuses with
// the same text when it is invalid; the tokens are not read.
void handleMeasurePhaseNoise(ProxyServer* server, UmpClient* target, char**, int) {
  const ToneCtrl* tone = &server->config->phaseNoise;
  if (!isValidToneCtrl(tone)) {
    reportUiError(server, kBadPhaseNoiseConfig);
    return;
  }
  consoleLine("%ld: start task phaseNoise ...", consoleTimestamp());
  startPhaseNoiseRunner(&server->phaseNoiseRunner, server->requestSession, target, tone);
  server->curRunner = &server->phaseNoiseRunner.head;
}

void handleStartRequest(ProxyServer* server, char** tokens, int count) {
  // The reload check comes before the argument count and the target, so in that state even an
  // incomplete "start" gets the not-loaded refusal.
  if (server->reloadState == 2) {
    reportUiError(server, kConfigNotLoaded);
    return;
  }
  if (count < 3) {
    reportUiError(server, "start指令参数不全!");
    return;
  }
  UmpClient* target = server->umpManager.target;
  if (target == nullptr) {
    reportUiError(server, kTargetNotReady);
    return;
  }
  if (strcmp(tokens[2], gRadioTone) == 0) {
    startTone(server, target, tokens, count);
  } else if (strcmp(tokens[2], gRadioSpectrum) == 0) {
    startSpectrum(server, target, tokens, count);
  } else if (strcmp(tokens[2], gRadioAging) == 0) {
    startAging(server, target);
  } else {
    reportUiError(server, "start指令指定了未知功能!");
  }
}

// "stop" works whatever the last "reload" did: a transmission must be
// stoppable even when the configuration is unusable.
void handleStopRequest(ProxyServer* server, char** tokens, int count) {
  if (count < 3) {
    reportUiError(server, "stop指令未指定功能!");
    return;
  }
  UmpClient* target = server->umpManager.target;
  if (target == nullptr) {
    reportUiError(server, kTargetNotReady);
    return;
  }
  // Tone and spectrum are both stopped by the same radio-off runner; "aging" and any other word
  // are refused here.
  if (strcmp(tokens[2], gRadioTone) != 0 && strcmp(tokens[2], gRadioSpectrum) != 0) {
    reportUiError(server, "stop指令指定了未知功能!");
    return;
  }
  startRadioOffRunner(&server->radioOffRunner, server->requestSession, target);
  server->curRunner = &server->radioOffRunner.head;
}

// Needs only a target: neither the reload state nor the tokens are looked at.
void handlePrepareRequest(ProxyServer* server, char**, int) {
  UmpClient* target = server->umpManager.target;
  if (target == nullptr) {
    reportUiError(server, "target device not ready");
    return;
  }
  consoleLine("%ld: start task Prepare ...", consoleTimestamp());
  startPrepareRunner(&server->prepareRunner, server->requestSession, target);
  server->curRunner = &server->prepareRunner.head;
}
