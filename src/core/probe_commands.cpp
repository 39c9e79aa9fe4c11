// Analyzer probes "ta1", "ta2", "ta3": bench diagnostics for the station
// engineer, run against the analyzer address given in the request. They use
// a session of their own (never the engine's analyzer), print to the console
// only, send nothing to the UI and close whatever they open.
#include <cstdio>
#include <cstring>

#include "config/bounded.h"
#include "config/console.h"
#include "core/commands.h"
#include "core/proxy_server.h"
#include "instruments/analyzer.h"
#include "instruments/lxi_link.h"

namespace {

constexpr int kProbeNameRead = 65536;
constexpr int kProbeShortRead = 512;

// Sends one command; the outcome is reported either way and the sequence
// goes on.
bool probeSend(int32_t handle, const char* command, const char* failure) {
  if (sendInstrumentText(handle, command) >= 0) return true;
  consoleLine("%s\n", failure);
  return false;
}

// "ta1": the library calls themselves, with no driver in between.
void probeLibrary(const char* address) {
  // The identification is read with the library's 64 KiB limit; the reply
  // is kept here, not on the stack, and always ends within the buffer.
  static char reply[kProbeNameRead + 1];
  char command[64];
  int32_t handle = connectInstrument(address);
  consoleLine("  DBG: open analyzer at %s - %d\n", address, handle);
  if (handle < 0) {
    consoleLine("    failed to open analyzer\n");
    return;
  }
  sendInstrumentText(handle, "*IDN?");
  receiveInstrumentReply(handle, reply, sizeof(reply), kProbeNameRead, kInstrumentTimeoutMs);
  consoleLine("  DBG: got analyzer name %s\n", reply);

  formatText(command, sizeof(command), "FREQ:CENT %dMHz", 5170);
  if (probeSend(handle, command, "  ERR: Fail to set frequency"))
    consoleLine("  DBG: set analyzer freq - %s\n", command);
  formatText(command, sizeof(command), "CORR:SA:GAIN -%f", 32.5);
  if (probeSend(handle, command, "  ERR: Fail to set external gain")) consoleLine("  DBG: set loss - %s\n", command);
  copyText(command, sizeof(command), "FETC:ACPower?");
  if (probeSend(handle, command, "  ERR: Fail to send request of ACPower")) {
    consoleLine("  DBG: send ACPower request '%s' to device\n", command);
  }
  if (receiveInstrumentReply(handle, reply, sizeof(reply), kProbeShortRead, kInstrumentTimeoutMs) < 0) {
    consoleLine("  ERR: Fail to read ACPower\n");
  } else {
    consoleLine("  DBG: read ACPower - %s\n", reply);
  }
  disconnectInstrument(handle);
}

// "ta2": the driver's open and close around a bare identification.
void probeSession(const char* address) {
  Analyzer analyzer;
  initAnalyzer(&analyzer);
  if (openAnalyzer(&analyzer, address) < 0) {
    consoleLine("  ERR: Fail to open analyzer\n");
    return;
  }
  sendInstrumentText(analyzer.handle, "*IDN?");
  receiveInstrumentReply(analyzer.handle, analyzer.rxBuffer, sizeof(analyzer.rxBuffer), kProbeShortRead,
                         kInstrumentTimeoutMs);
  consoleLine("  DBG: got analyzer name %s\n", analyzer.rxBuffer);
  consoleLine("  DBG: close analyzer\n");
  closeAnalyzer(&analyzer);
}

// "ta3": the driver's operations as a measurement uses them.
void probeDriver(const char* address) {
  Analyzer analyzer;
  initAnalyzer(&analyzer);
  if (openAnalyzer(&analyzer, address) < 0) {
    consoleLine("  ERR: Fail to open analyzer\n");
    return;
  }
  if (!queryAnalyzerName(&analyzer)) {
    consoleLine("  ERR: Fail to query analyzer name\n");
  } else {
    consoleLine("  DBG: got analyzer name %s\n", analyzer.instrumentName);
    if (setSpectrumAnalysis(&analyzer, 5200, 33.5f) != 0) consoleLine("  ERR: Fail to set frequency and load\n");
    AcpResult acp{};
    if (queryAnalyzerACPower(&analyzer, &acp) != 0) {
      consoleLine("  ERR: Fail to query AC Power\n");
    } else {
      consoleLine("  DBG: AC Power query result %f, (%f, %f)\n", acp.carrier, acp.lower, acp.upper);
    }
  }
  consoleLine("  DBG: close analyzer\n");
  closeAnalyzer(&analyzer);
}

}  // namespace

void handleAnalyzerProbe(ProxyServer*, char** tokens, int count) {
  if (count < 3) return;
  const char* address = tokens[2];
  if (strcmp(tokens[1], "ta1") == 0) {
    probeLibrary(address);
  } else if (strcmp(tokens[1], "ta2") == 0) {
    probeSession(address);
  } else if (strcmp(tokens[1], "ta3") == 0) {
    probeDriver(address);
  }
}
