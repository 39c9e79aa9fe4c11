// The shared engine set-up of the fuzz targets (see engine_harness.h).
#include "engine_harness.h"

#include <cjson/cJSON.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "config/bounded.h"
#include "config/clock.h"
#include "device/link_security.h"
#include "device/ump_codec.h"
#include "discovery/mdns_tool.h"
#include "fuzz_edge.h"

namespace engine_harness {

// Copied into the target's connection by addTarget when sealed, and used by sealFrame whenever the
// given connection has no key of its own.
const uint8_t kSessionKey[16] = {0x51, 0x0e, 0x77, 0x21, 0x9a, 0x03, 0xc4, 0x5d,
                                 0x66, 0xf0, 0x18, 0x2b, 0x8e, 0x34, 0xa9, 0x40};

namespace {

// Loaded once by setUp and handed to initProxyServer on every reset, so all inputs share the same
// parsed configuration.
FabConfig gConfig;
bool gReady = false;
// The pretend clock: reset sets it back to zero and each tick adds kTickMicros, so time depends
// only on how many ticks an input runs.
int64_t gNowMicros = 0;

// The clocks move only with the ticks, so an input replays the same way.
int64_t pretendWallMs() { return 1700000000000 + gNowMicros / 1000; }
int64_t pretendMonotonicMicros() { return gNowMicros; }

}  // namespace

// Each field is left at its empty value (null runner, socket -1), so reset can call this again on
// a server that is already finished.
void finish(ProxyServer* server) {
  if (server->curRunner != nullptr) closeRunnerLog(server->curRunner);
  server->curRunner = nullptr;
  closeUmpManager(&server->umpManager);
  if (server->uiSocket >= 0) close(server->uiSocket);
  server->uiSocket = -1;
  if (isMdnsInSearch()) stopMdnsSearch();
}

// Runs its body once per process; reset calls it every time, and later calls return at once.
void setUp() {
  if (gReady) return;
  gReady = true;
  fuzz_edge::quietConsole();
  setClockSource(pretendWallMs);
  setMonotonicSource(pretendMonotonicMicros);
  // The example station configuration, with run logs in a private directory
  // (beside the copy, so "reload" finds the same), no results store, and
  // instruments on names that go straight to the library.
  std::string directory = fuzz_edge::makePrivateDirectory();
  // A missing or unreadable example file gives empty text, which cJSON_Parse rejects, so the
  // process aborts below.
  std::ifstream in(QUORIN_SOURCE_DIR "/config/fab.cfg", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  cJSON* root = cJSON_Parse(text.c_str());
  if (root == nullptr) abort();
  cJSON_ReplaceItemInObject(root, "logDir", cJSON_CreateString("."));
  cJSON_ReplaceItemInObject(root, "resultsDb", cJSON_CreateString(""));
  cJSON_ReplaceItemInObject(root, "analyzerIP", cJSON_CreateString("fuzz-analyzer"));
  cJSON_ReplaceItemInObject(root, "generatorIP", cJSON_CreateString("fuzz-generator"));
  // The edited tree is printed and written out, and loadFabConfig reads that file, so the engine
  // parses the configuration through its normal path.
  char* printed = cJSON_Print(root);
  cJSON_Delete(root);
  std::string path = directory + "/fab.cfg";
  std::ofstream(path, std::ios::binary) << printed;
  cJSON_free(printed);
  initFabConfig(&gConfig);
  if (!loadFabConfig(&gConfig, path.c_str())) {
    fprintf(stderr, "fuzz: cannot use %s\n", path.c_str());
    abort();
  }
  // Sockets are set to -1 after the zero fill so that finish never closes descriptor 0.
  memset(&gProxyServer, 0, sizeof(gProxyServer));
  gProxyServer.uiSocket = -1;
  gProxyServer.umpManager.socket = -1;
}

ProxyServer* reset() {
  setUp();
  ProxyServer* server = &gProxyServer;
  // Tears down what the previous input left behind before the clock, inbound queue and instrument
  // script are cleared and the engine is rebuilt.
  finish(server);
  fuzz_edge::restartInput();
  gNowMicros = 0;
  fuzz_edge::clearInbound();
  fuzz_edge::setInstrumentScript(nullptr, 0);
  fuzz_edge::setInstrumentFallback(nullptr);
  initProxyServer(server, &gConfig);
  return server;
}

UmpClient* addTarget(ProxyServer* server, int32_t status, bool sealed) {
  UmpManager* manager = &server->umpManager;
  // Returns null when the connection table refuses the address; nothing else is changed then.
  if (!addUmpClient(manager, kTargetIp, status)) return nullptr;
  UmpClient* client = lookupUmpClient(manager, kTargetIp);
  client->token = kTargetToken;
  if (sealed) {
    memcpy(client->sessionKey, kSessionKey, sizeof(kSessionKey));
    client->sessionKeyLength = sizeof(kSessionKey);
  }
  manager->target = client;
  return client;
}

void deliverUi(ProxyServer* server, const uint8_t* data, size_t length) {
  // The datagram is queued only for this one receive call and cleared after it, so later receives
  // find nothing left over.
  fuzz_edge::queueInbound(data, length, kUiIp, kUiPeerPort);
  onUiPacket(server);
  fuzz_edge::clearInbound();
}

void deliverDevice(ProxyServer* server, const uint8_t* data, size_t length, uint32_t ip) {
  fuzz_edge::queueInbound(data, length, ip, kDevicePort);
  processUmpPacket(&server->umpManager);
  fuzz_edge::clearInbound();
}

void tick(ProxyServer* server) {
  gNowMicros += kTickMicros;
  server->lastTickMicros = gNowMicros;
  // The engine's own test for a tick that does nothing (no task, no search,
  // no connection to advance): the clock still moves, the calls are skipped.
  if (server->curRunner == nullptr && proxyWaitMicros(server) > kTickMicros) return;
  proxyServerOnTimer(server);
  pollUmpClients(&server->umpManager);
}

// Stops early once no task runs: with limit 50 and a task ending on its third tick, it returns 3.
int settle(ProxyServer* server, int limit) {
  int i = 0;
  for (; i < limit && server->curRunner != nullptr; ++i) tick(server);
  return i;
}

int sealFrame(const UmpClient* client, uint16_t type, const uint8_t* body, int length, uint8_t* out, int capacity) {
  // Rejects a body whose header, body and seal overhead would not fit in capacity; a failed write
  // also becomes 0.
  if (length < 0 || kTspHeadSize + length + kSealOverhead > capacity) return 0;
  const uint8_t* key = client != nullptr && client->sessionKeyLength > 0 ? client->sessionKey : kSessionKey;
  int n = writeSealedTspFrame(out, type, body, length, key, kSessionKeySize);
  return n > 0 ? n : 0;
}

int sealTunnel(const UmpClient* client, const uint8_t* ump, int length, uint8_t* out, int capacity) {
  static uint8_t record[kDeviceDatagramCapacity];
  // The tunnel length goes into a 16-bit field, so bodies over 0xffff bytes are refused rather
  // than cut.
  if (length < 0 || length > 0xffff || kTunnelHeadSize + length > static_cast<int>(sizeof(record))) return 0;
  uint32_t token = client != nullptr ? client->token : kTargetToken;
  int n = writeTunnelRecord(record, token, static_cast<uint16_t>(length), ump, length);
  // A negative record length from writeTunnelRecord is refused by sealFrame's length check.
  return sealFrame(client, TSP_UMP, record, n, out, capacity);
}

int clearFrame(uint16_t type, const uint8_t* body, int length, uint8_t* out, int capacity) {
  if (length < 0 || kTspHeadSize + length > capacity) return 0;
  return writeTspFrame(out, type, body, length);
}

}  // namespace engine_harness
