// "measure": the RF calibrations (RSSI, sensitivity, TSSI and TSSI channel
// power on paths A and B) and the phase-noise measurement. The checks every
// "measure" shares come first; each row then checks its own arguments in a
// fixed order and starts its runner with exactly the values the row names.
#include <cstring>

#include "config/clock.h"
#include "config/console.h"
#include "core/commands.h"
#include "core/proxy_server.h"

namespace {

const char* const kNoRxLoss = "未定义指定频率的RX线损!";

// "rssiA <freq>", "rssiB <freq>": the generator feeds the frequency at the
// configured initial power; the runner moves it to the reference RSSI.
void startRssi(ProxyServer* server, UmpClient* target, char** tokens, int count) {
  if (count < 4) {
    reportUiError(server, "in-sufficient rssi measure settings!");
    return;
  }
  int freq = 0;
  if (!parseIntArg(server, "RX频率", tokens[3], &freq)) return;
  int loss = 0;
  if (!lookupRxLoss(server->config, freq, &loss)) {
    reportUiError(server, kNoRxLoss);
    return;
  }
  const RssiConfig* rssi = &server->config->rssi;
  if (!isValidRssiConfig(rssi)) {
    reportUiError(server, "rssi测试配置错误!");
    return;
  }
  int32_t path = strcmp(tokens[2], "rssiA") == 0 ? 'A' : 'B';
  consoleLine("%ld: start task Rssi%c ...", consoleTimestamp(), static_cast<char>(path));
  startRssiRunner(&server->rssiRunner, server->requestSession, target, path, freq, rssi->initPower,
                  static_cast<float>(loss), rssi->refRssi);
  server->curRunner = &server->rssiRunner.head;
}

// "senseA", "senseB": frequency and power come from the configuration; the
// request's own arguments are not read.
void startSense(ProxyServer* server, UmpClient* target, char** tokens) {
  const SenseConfig* sense = &server->config->sensitivity;
  if (!isValidSenseConfig(sense)) {
    reportUiError(server, "灵敏度测试配置错误!");
    return;
  }
  int loss = 0;
  if (!lookupRxLoss(server->config, sense->freq, &loss)) {
    reportUiError(server, kNoRxLoss);
    return;
  }
  int32_t path = strcmp(tokens[2], "senseA") == 0 ? 'A' : 'B';
  consoleLine("%ld: start task Sense%c ...", consoleTimestamp(), static_cast<char>(path));
  startSenseRunner(&server->senseRunner, server->requestSession, target, path, sense->freq, sense->initPower,
                   static_cast<float>(loss));
  server->curRunner = &server->senseRunner.head;
}

// ---- TX power calibrations: tssiA, tssiB, tssiChPA, tssiChPB -------------

// What the TSSI rows read from the request and the tables.
struct TssiArgs {
  int freq;
  int power;
  int maxGain;
  int initGain;
  int refCode;
  int gainA;
  int gainB;
  float loss;
  int dbc;
};

// The TX loss for the frequency, then the minimum DBC for the power, each
// refused in that order.
bool lookupTssiTables(ProxyServer* server, TssiArgs* args) {
  if (!lookupTxLoss(server->config, args->freq, &args->loss)) {
    reportUiError(server, "未定义指定频率的TX线损!");
    return false;
  }
  if (!lookupMinDBC(server->config, args->power, &args->dbc)) {
    reportUiError(server, "未定义指定功率的最小DBC!");
    return false;
  }
  return true;
}

// Path A: frequency and power, the tables, the tssi section.
bool readTssiAArgs(ProxyServer* server, char** tokens, int count, TssiArgs* args) {
  if (count < 5) {
    reportUiError(server, "缺少tssiA测试参数!");
    return false;
  }
  if (!parseIntArg(server, "TX频率", tokens[3], &args->freq)) return false;
  if (!parseIntArg(server, "TX功率", tokens[4], &args->power)) return false;
  if (!lookupTssiTables(server, args)) return false;
  if (!isValidTssiConfig(&server->config->tssi)) {
    reportUiError(server, "tssi测试配置错误!");
    return false;
  }
  return true;
}

// Path B: seven integers in order, then the tables.
bool readTssiBArgs(ProxyServer* server, char** tokens, int count, TssiArgs* args) {
  if (count < 10) {
    reportUiError(server, "缺少tssiB测试参数!");
    return false;
  }
  struct Arg {
    const char* name;
    int* field;
  } order[] = {{"TX频率", &args->freq},       {"TX功率", &args->power},     {"最大增益", &args->maxGain},
               {"初始增益", &args->initGain}, {"参考code", &args->refCode}, {"增益A", &args->gainA},
               {"增益B", &args->gainB}};
  for (int i = 0; i < 7; ++i) {
    if (!parseIntArg(server, order[i].name, tokens[3 + i], order[i].field)) return false;
  }
  return lookupTssiTables(server, args);
}

// The four TSSI rows: name, path, variant and the record that runs them.
struct TssiRow {
  const char* name;
  char path;
  bool channelPower;
  TssiRunner ProxyServer::*record;
};

const TssiRow kTssiRows[] = {
    {"tssiA", 'A', false, &ProxyServer::tssiARunner},
    {"tssiB", 'B', false, &ProxyServer::tssiBRunner},
    {"tssiChPA", 'A', true, &ProxyServer::tssiChPARunner},
    {"tssiChPB", 'B', true, &ProxyServer::tssiChPBRunner},
};

void startTssiRow(ProxyServer* server, UmpClient* target, const TssiRow* row, char** tokens, int count) {
  TssiArgs args{};
  const char* session = server->requestSession;
  long now = consoleTimestamp();
  TssiRunner* runner = &(server->*row->record);
  if (row->path == 'A') {
    if (!readTssiAArgs(server, tokens, count, &args)) return;
    consoleLine("%ld: start task TssiA ...", now);
    if (row->channelPower) {
      consoleLine("freq = %d, power = %d, txLoss = %f, dbc = %d", args.freq, args.power, args.loss, args.dbc);
    }
    auto start = row->channelPower ? startTssiChPARunner : startTssiARunner;
    start(runner, session, target, args.freq, args.power, args.loss, static_cast<float>(args.dbc));
  } else {
    if (!readTssiBArgs(server, tokens, count, &args)) return;
    consoleLine("%ld: start task TssiB ...", now);
    auto start = row->channelPower ? startTssiChPBRunner : startTssiBRunner;
    start(runner, session, target, args.freq, args.power, args.maxGain, args.loss, static_cast<float>(args.dbc),
          args.initGain, args.refCode, args.gainA, args.gainB);
  }
  server->curRunner = &runner->head;
}

}  // namespace

void handleMeasureRequest(ProxyServer* server, char** tokens, int count) {
  if (server->reloadState == 2) {
    reportUiError(server, "配置文件载入失败!");
    return;
  }
  if (count < 3) {
    reportUiError(server, "测量指令缺少待测功能!");
    return;
  }
  UmpClient* target = server->umpManager.target;
  if (target == nullptr) {
    reportUiError(server, "待测设备未就绪");
    return;
  }
  const char* function = tokens[2];
  if (strcmp(function, "rssiA") == 0 || strcmp(function, "rssiB") == 0) {
    startRssi(server, target, tokens, count);
    return;
  }
  if (strcmp(function, "senseA") == 0 || strcmp(function, "senseB") == 0) {
    startSense(server, target, tokens);
    return;
  }
  if (strcmp(function, "phaseNoise") == 0) {
    handleMeasurePhaseNoise(server, target, tokens, count);
    return;
  }
  for (const TssiRow& row : kTssiRows) {
    if (strcmp(function, row.name) == 0) {
      startTssiRow(server, target, &row, tokens, count);
      return;
    }
  }
  reportUiError(server, "unknown measure function!");
}
