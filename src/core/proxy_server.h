// The engine's one central record and its service loop. The ProxyServer owns
// everything used at run time: the UI socket, the device connection table,
// both instrument drivers, one record per runner kind, the reply buffers and
// the deposit of undelivered task replies.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "config/fab_config.h"
#include "config/serial_numbers.h"
#include "core/runner.h"
#include "core/task_records.h"
#include "device/ump_manager.h"
#include "discovery/mdns_tool.h"
#include "instruments/analyzer.h"
#include "instruments/generator.h"
#include "runners/aging_runner.h"
#include "runners/board_reg_runner.h"
#include "runners/button_runner.h"
#include "runners/clean_runner.h"
#include "runners/cpuid_runner.h"
#include "runners/fac_sip_test_runner.h"
#include "runners/get_prop_runner.h"
#include "runners/led_runner.h"
#include "runners/load_runner.h"
#include "runners/mesh_runner.h"
#include "runners/phase_noise_runner.h"
#include "runners/prepare_runner.h"
#include "runners/radio_off_runner.h"
#include "runners/reboot_runner.h"
#include "runners/rssi_runner.h"
#include "runners/save_runner.h"
#include "runners/search_runner.h"
#include "runners/sense_runner.h"
#include "runners/set_prop_runner.h"
#include "runners/test_port_runner.h"
#include "runners/tssi_chp_runner.h"
#include "runners/tssi_runner.h"
#include "runners/tx_spectrum_runner.h"
#include "runners/tx_tone_runner.h"
#include "runners/upgrade_runner.h"

constexpr int kUiPort = 6062;
constexpr long kTickMicros = 10000;       // the tick: every 10 ms, whatever arrives in between
constexpr long kIdleWaitMicros = 250000;  // longest wait while nothing needs a tick
constexpr int kUiDatagramBuffer = 6144;   // at most 6143 bytes are read

struct ProxyDeposit {
  char session[64];
  char command[64];
  char reply[512];
};

// A sender the UI allow-list refused, and when that was last printed: one
// console line per sender per minute, however fast it sends.
struct UiRefusedSender {
  uint32_t address;  // network byte order; 0: free slot
  int64_t loggedMicros;
};
constexpr int kUiRefusedSenders = 16;
constexpr int64_t kUiRefusalLogMicros = 60 * 1000000LL;

struct ProxyServer {
  FabConfig* config;
  Generator generator;
  Analyzer analyzer;
  int32_t uiSocket;
  sockaddr_in uiAddress;
  sockaddr_in uiPeer;
  socklen_t uiPeerLength;
  UmpManager umpManager;
  // Runner records (one per task kind) are added here as the runners land,
  // each initialised by initProxyServer.
  SearchRunner searchRunner;
  CpuidRunner cpuidRunner;
  RunnerHead* curRunner;
  BoardRegRunner boardRegRunner;
  FacSipTestRunner facSipTestRunner;
  // RF receive calibrations: RSSI (paths A and B) and sensitivity.
  RssiRunner rssiRunner;
  SenseRunner senseRunner;
  // RF signal tests.
  PrepareRunner prepareRunner;
  RadioOffRunner radioOffRunner;
  TxToneRunner txToneRunner;
  TxSpectrumRunner txSpectrumRunner;
  PhaseNoiseRunner phaseNoiseRunner;
  AgingRunner agingRunner;
  // Device service tasks: properties, files, upgrade, reboot, factory checks.
  GetPropRunner getPropRunner;
  SetPropRunner setPropRunner;
  SaveRunner saveRunner;
  LoadRunner loadRunner;
  UpgradeRunner upgradeRunner;
  RebootRunner rebootRunner;
  ButtonRunner buttonRunner;
  LedRunner ledRunner;
  CleanRunner cleanRunner;
  ClearDeviceRunner clearDeviceRunner;
  TestPortRunner testPortRunner;
  MeshRunner meshRunner;
  // TX power calibrations: one record per path for the adjacent-channel
  // and for the channel-power variant, so no path sees another's state.
  TssiRunner tssiARunner;
  TssiRunner tssiBRunner;
  TssiRunner tssiChPARunner;
  TssiRunner tssiChPBRunner;
  char replyLine[1024];
  char requestSession[64];
  char requestCommand[64];
  ProxyDeposit deposit;
  int32_t reloadState;
  // Monotonic time of the last tick (monotonicMicros); the next one is due
  // kTickMicros later, however many datagrams arrive meanwhile.
  int64_t lastTickMicros;
  UiRefusedSender refusedSenders[kUiRefusedSenders];
  // Receive buffer of onUiPacket, kept here so nothing is allocated per datagram.
  char uiBuffer[kUiDatagramBuffer];
  // The station's results store and what it needs of the current task.
  TaskRecordState taskRecord;
};

extern ProxyServer gProxyServer;

const char* getAppVersion();

void initProxyServer(ProxyServer* server, FabConfig* config);
// Binds the UI socket and runs the loop; returns -101 when the bind fails and
// EINTR when select is interrupted (a stop signal).
int32_t runProxyService(ProxyServer* server);
// One pass of the loop: wait on the sockets up to timeoutMicros (in service
// proxyWaitMicros: a tick, or the idle wait), a tick's wait no longer than
// until the next tick is due (selectWaitMicros); serve what
// arrived; then tick when 10 ms have passed since the last tick. A UI or
// device that keeps sending can therefore delay no task's time-out, and
// ticks stay at least 10 ms apart. Returns 0, or EINTR when the wait was
// interrupted.
int32_t runProxyPass(ProxyServer* server, long timeoutMicros);
// The wait a pass hands to select: a timeout of a tick or less (something
// needs ticks) is cut to when the next tick is due; a longer one (the idle
// wait: nothing needs ticks, and whatever changes that arrives on a socket)
// is kept whole.
long selectWaitMicros(long timeoutMicros, int64_t lastTickMicros, int64_t nowMicros);
// How long the next pass may wait: the 10 ms tick, or longer while no task
// runs, no search is open and no connection has a login step to send.
long proxyWaitMicros(const ProxyServer* server);
void onUiPacket(ProxyServer* server);
// Async-signal-safe: makes runProxyService return EINTR at its next pass.
void requestProxyStop();
void proxyServerOnTimer(ProxyServer* server);

void sendUiResponse(ProxyServer* server, const char* text);
void sendUiAck(ProxyServer* server);
void reportUiOk(ProxyServer* server, const char* text);
void reportUiError(ProxyServer* server, const char* text);
void reportUiNak(ProxyServer* server);

void clearProxyDeposit(ProxyServer* server);
void setProxyDeposit(ProxyServer* server);

// Event entry points: each forwards to the same-named slot of curRunner.
void onFabResponse(void* server, int answerNumber, const char* text);
void onFileResponse(void* server, int msgType, const uint8_t* data, int length);
void onTestResponse(void* server, int answerNumber, const char* text);
void onFacSipTestResponse(void* server, int answerNumber, const char* text);
void onDevicePacket(void* server, const uint8_t* frame, int length);
void onMdnsFound(void* server, const DnsFound* found);
