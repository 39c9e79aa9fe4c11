// Mesh check. The device's reports are read at fixed offsets of their
// payload; each offset is checked against the bytes received, and a report
// too short for what it claims is ignored with a console line.
//
// Topology report (UMP 0x1111): format byte at 20; format 1 holds eight node
// ids (u16 at 23 + 2i) and their link statuses (two bits each at 39 and
// 40); format 3 holds a count at 44 and five-byte link entries from 45
// (node id, second node id, state). Measuring report (UMP 0x111A): client
// name (16), task (i32), version, state, node count, two node values (u16).
#include "runners/mesh_runner.h"

#include <cstring>

#include "config/bounded.h"
#include "config/clock.h"
#include "config/console.h"
#include "config/wire.h"
#include "device/ump_codec.h"
#include "device/ump_requests.h"
#include "runners/device_task.h"
#include "runners/fab_answer.h"

namespace {

enum MeshStatus : int32_t {
  MESH_ASKED = 1,
  MESH_BUILDING = 2,
};

// 200 ticks for the device to take the command, 24000 to build the network.
constexpr RunnerWait kBuildAnswer = {MESH_ASKED, 200, -12, "设备未响应组网指令", false};
constexpr RunnerWait kBuilt = {MESH_BUILDING, 24000, -12, "组网超时", false};

constexpr int kFormatOffset = 20;
constexpr int kNodeIdsOffset = 23;
constexpr int kLinkStatusOffset = 39;
constexpr int kNodeTableEnd = 41;
constexpr int kLinkCountOffset = 44;
constexpr int kLinksOffset = 45;
constexpr int kLinkEntrySize = 5;
constexpr int kMeasuringSize = 27;
constexpr int kNodes = 8;
constexpr uint16_t kWantedNode = 2;
constexpr int kLinked = 2;

long nowMs() { return static_cast<long>(currentMSecsSinceEpoch()); }

void ignoreShort(const char* what, int length, int needed) {
  consoleLine("  ERR: %s of %d bytes ignored (%d needed)", what, length, needed);
}

void readMeasuring(RunnerHead* head, const uint8_t* payload, int length) {
  if (length < kMeasuringSize) {
    ignoreShort("mesh measuring report", length, kMeasuringSize);
    return;
  }
  char client[17];
  copyTextN(client, sizeof(client), reinterpret_cast<const char*>(payload), 16);
  char text[256];
  formatText(text, sizeof(text), "measuring client=%s task=%d ver=%d stat=%d nodeNum=%d %d %d ...", client,
             static_cast<int32_t>(getU32le(payload + 16)), payload[20], payload[21], payload[22],
             getU16le(payload + 23), getU16le(payload + 25));
  consoleLine("%ld: %s", nowMs(), text);
  setRunnerProgress(head, text);
}

void decide(RunnerHead* head, bool joined) {
  presetRunner(head, joined ? 1 : -13, joined ? "组网成功" : "组网失败");
  submitRunner(head);
}

void readNodeTable(RunnerHead* head, const uint8_t* payload, int length) {
  if (length < kNodeTableEnd) {
    ignoreShort("mesh topology report (format 1)", length, kNodeTableEnd);
    return;
  }
  int ids[kNodes];
  int links[kNodes];
  char text[256];
  formatText(text, sizeof(text), "networking");
  for (int i = 0; i < kNodes; ++i) {
    ids[i] = getU16le(payload + kNodeIdsOffset + 2 * i);
    links[i] = (payload[kLinkStatusOffset + i / 4] >> (2 * (i % 4))) & 0x3;
    appendFormat(text, sizeof(text), " %d-%d", ids[i], links[i]);
  }
  consoleLine("%ld: %s", nowMs(), text);
  setRunnerProgress(head, text);
  consoleLine("  DBG: got topo response");
  consoleLine("  DBG: node_ids: %d %d %d %d", ids[0], ids[1], ids[2], ids[3]);
  consoleLine("  DBG: linkstatus: %d %d %d %d", links[0], links[1], links[2], links[3]);
  decide(head, (ids[0] == kWantedNode && links[0] == kLinked) || (ids[1] == kWantedNode && links[1] == kLinked));
}

void readLinkList(RunnerHead* head, const uint8_t* payload, int length) {
  if (length <= kLinkCountOffset) {
    ignoreShort("mesh topology report (format 3)", length, kLinkCountOffset + 1);
    return;
  }
  int count = payload[kLinkCountOffset];
  int needed = kLinksOffset + kLinkEntrySize * count;
  if (length < needed) {
    ignoreShort("mesh topology report (format 3)", length, needed);
    return;
  }
  consoleLine("  DBG: got topo response");
  for (int i = 0; i < count; ++i) {
    const uint8_t* entry = payload + kLinksOffset + kLinkEntrySize * i;
    consoleLine("  node link stat: n:%u p:%u s:%d", getU16le(entry), getU16le(entry + 2), entry[4]);
  }
  // Only the first two entries are judged; an entry the report does not
  // hold matches nothing.
  auto node = [&](int i) { return i < count ? getU16le(payload + kLinksOffset + kLinkEntrySize * i) : -1; };
  auto state = [&](int i) { return i < count ? payload[kLinksOffset + kLinkEntrySize * i + 4] : -1; };
  if ((node(0) == kWantedNode && state(0) == kLinked) || (node(1) == kWantedNode && state(1) == kLinked)) {
    decide(head, true);
  } else if (node(1) == kWantedNode && state(1) != 0) {
    decide(head, false);
  }
}

}  // namespace

void initMeshRunner(MeshRunner* runner) {
  initRunnerRecord(runner, meshRunnerOnTimer);
  runner->head.onFabResponse = meshRunnerOnFabResponse;
  runner->head.onDevicePacket = meshRunnerOnDevicePacket;
}

void startMeshRunner(MeshRunner* runner, const char* session, UmpClient* target) {
  initRunnerSession(&runner->head, session, target, "test mesh");
  runner->head.ticks = 0;
}

int32_t meshRunnerOnTimer(void* userData) {
  RunnerHead* head = &static_cast<MeshRunner*>(userData)->head;
  if (isRequestDue(head, &kBuildAnswer)) requestClientFabOper(head->target, "build 1001 0 1 1,2");
  endLateWait(head, &kBuilt);
  return head->result;
}

void meshRunnerOnFabResponse(void* userData, const char* text) {
  RunnerHead* head = &static_cast<MeshRunner*>(userData)->head;
  if (head->status != MESH_ASKED || !takeFabAnswer(head, text, "build", nullptr)) return;
  consoleLine("  DBG: device response to mesh command");
  setRunnerProgress(head, "已发起组网，等待组网结果");
  switchRunnerStatus(head, MESH_BUILDING);
}

void meshRunnerOnDevicePacket(void* userData, const uint8_t* packet, int length) {
  auto* runner = static_cast<MeshRunner*>(userData);
  RunnerHead* head = &runner->head;
  if (head->status != MESH_BUILDING || packet == nullptr || length < kUmpHeadSize) return;
  uint16_t cmd = getU16le(packet + 12);
  const uint8_t* payload = packet + kUmpHeadSize;
  int payloadLength = length - kUmpHeadSize;
  if (cmd == UMP_MESH_MEASURE) {
    readMeasuring(head, payload, payloadLength);
  } else if (cmd == UMP_MESH_TOPO) {
    if (payloadLength <= kFormatOffset) {
      ignoreShort("mesh topology report", payloadLength, kFormatOffset + 1);
    } else if (payload[kFormatOffset] == 1) {
      readNodeTable(head, payload, payloadLength);
    } else if (payload[kFormatOffset] == 3) {
      readLinkList(head, payload, payloadLength);
    }
  } else {
    dumpHexAndAlpha("un-expected ump packet", packet, length);
  }
}
