// Device reports through the tasks that read them. The input's first byte
// picks a task from the table below, which the engine starts from its UI
// command on a ready, sealed target. Each record after it is one report of
// the device, framed as the device frames it, with fuzzed content:
//   0 fab answer          u8 number, chunk text     (TSP_FAB_OPER_ACK)
//   1 self-test answer    u8 number, chunk text     (TSP_FAC_SIP_TEST_ACK)
//   2 test answer         u8 number, chunk text     (TSP_TEST_OPER_ACK)
//   3 file answer         chunk body                (TSP_FILE_LOAD)
//   4 UMP report          u8 command, u8 sequence, chunk payload; sealed
//                         in a tunnel record with the session token
//   5 ticks               u8 count (times 20), while the task runs
// The sequence byte 0 answers the engine's latest request; any other value
// is taken as the low byte of a stranger sequence number.
//
// Ticks are what an input costs most, so they are bounded: the tick records
// of one input run at most kTickBudget ticks together, enough for the
// longest wait this target can finish (a reboot's restart and the time-out
// of the fresh login that follows it, 4,502 ticks); and the end of an input
// ticks only a few times, for a task whose last answer has just come to
// finish, since a wait that should run out is reached by a tick record in
// the input itself. Not reached here: the upgrade's 16,000-tick work wait
// and the mesh build's 24,000 ticks running out (the runners' unit tests
// run those out).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "config/wire.h"
#include "device/ump_codec.h"
#include "engine_harness.h"
#include "fuzz_edge.h"
#include "fuzz_reader.h"

namespace {

// One line per task that reads device reports: its UI command. A new runner
// that reads the device's reports is one more line here.
const char* const kTasks[] = {
    "r cpuid",
    "r getsn device",
    "r getsn board",
    "r getsn cpuid",
    "r register board QDB-A1-0002",
    "r getprop 1 5",
    "r getprop 3 1c",
    "r setprop 1 9 2 4660",
    "r reboot",
    "r upgrade app 0123456789abcdef0123456789abcdef http://h/a.img",
    "r upgrade rom 0123456789abcdef0123456789abcdef http://h/r.bin",
    "r led 1",
    "r clean",
    "r cleardevicesn",
    "r test button",
    "r test port",
    "r test mesh",
    "r test fac_sip type=9 a=1",
    "r gpio",
    "r extopen tx",
    "r channel AB",
    "r bypass a 2 1",
    "r prepare",
    "r start radio",
    "r start spectrum flatness",
    "r start tone phaseNoise",
    "r start aging",
    "r measure phaseNoise",
    "r load rssi @",  // @: a file in a private directory
    // The RF calibrations: the generator and analyzer answer every read with
    // the fallback text below, so the device's readings reach their parsers.
    "r measure rssiA 5180",
    "r measure rssiB 5500",
    "r measure senseA",
    "r measure senseB",
    "r measure tssiA 5180 20",
    "r measure tssiB 5180 20 2 12 400 11 11",
    "r measure tssiChPA 5180 20",
    "r measure tssiChPB 5180 20 2 12 400 11 11",
};
constexpr size_t kTaskCount = sizeof(kTasks) / sizeof(kTasks[0]);

constexpr int kTickBudget = 6000;
constexpr int kEndTicks = 20;

// The UMP commands a device reports with; the fuzzer may pick any other.
const uint16_t kUmpCommands[] = {UMP_GET_ACK, UMP_UPGRADE_STATUS, UMP_MESH_TOPO, UMP_MESH_MEASURE,
                                 UMP_REBOOT,  UMP_UPGRADE,        UMP_SET};
constexpr size_t kUmpCommandCount = sizeof(kUmpCommands) / sizeof(kUmpCommands[0]);

// Where "load" writes: never a path outside the target's own directory,
// since the load replaces its destination (even a device node) by renaming.
std::string gLoadCommand;

uint8_t gBody[kDeviceDatagramCapacity];
uint8_t gFrame[kDeviceDatagramCapacity];

void deliverClear(ProxyServer* server, uint16_t type, const uint8_t* body, int length) {
  int n = engine_harness::clearFrame(type, body, length, gFrame, sizeof(gFrame));
  if (n > 0) engine_harness::deliverDevice(server, gFrame, static_cast<size_t>(n), engine_harness::kTargetIp);
}

// u32 number, u16 length, text: the fab and self-test answers.
void deliverNumberedText(ProxyServer* server, uint16_t type, uint32_t number, const uint8_t* text, size_t length) {
  if (length > sizeof(gBody) - 6) length = sizeof(gBody) - 6;
  putU32le(gBody, number);
  putU16le(gBody + 4, static_cast<uint16_t>(length));
  memcpy(gBody + 6, text, length);
  deliverClear(server, type, gBody, static_cast<int>(6 + length));
}

void deliverUmp(ProxyServer* server, const UmpClient* client, uint16_t cmd, uint32_t seq, const uint8_t* payload,
                size_t length) {
  if (length > sizeof(gBody) - kUmpHeadSize - 64) length = sizeof(gBody) - kUmpHeadSize - 64;
  memset(gBody, 0, kUmpHeadSize);
  gBody[0] = kUmpMagic;
  gBody[11] = kUmpHdrFlags;
  putU16le(gBody + 12, cmd);
  putU16le(gBody + 14, static_cast<uint16_t>(length));
  putU32le(gBody + 18, seq);
  memcpy(gBody + kUmpHeadSize, payload, length);
  int n = engine_harness::sealTunnel(client, gBody, static_cast<int>(kUmpHeadSize + length), gFrame, sizeof(gFrame));
  if (n > 0) engine_harness::deliverDevice(server, gFrame, static_cast<size_t>(n), engine_harness::kTargetIp);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  engine_harness::setUp();
  // An adjacent-channel reading (carrier, lower, upper): also a usable
  // channel power and identification, so the calibrations get past their
  // instruments to the device's answers.
  fuzz_edge::setInstrumentFallback("-12.50,-45.20,-44.80");
  gLoadCommand = "r load rssi " + fuzz_edge::makePrivateDirectory() + "/loaded.bin";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzReader in(data, size);
  const char* command = kTasks[in.u8() % kTaskCount];
  if (strchr(command, '@') != nullptr) command = gLoadCommand.c_str();
  ProxyServer* server = engine_harness::reset();
  UmpClient* client = engine_harness::addTarget(server, UCS_AS_OLD_DEV, true);
  engine_harness::deliverUi(server, reinterpret_cast<const uint8_t*>(command), strlen(command));
  engine_harness::tick(server);
  int budget = kTickBudget;
  while (!in.empty()) {
    uint8_t kind = in.u8() % 6;
    size_t taken = 0;
    if (kind <= 2) {
      uint32_t number = in.u8();
      const uint8_t* text = in.chunk(&taken);
      if (kind == 2) {
        if (taken > sizeof(gBody) - 4) taken = sizeof(gBody) - 4;
        putU32le(gBody, number);
        memcpy(gBody + 4, text, taken);
        deliverClear(server, TSP_TEST_OPER_ACK, gBody, static_cast<int>(4 + taken));
      } else {
        deliverNumberedText(server, kind == 0 ? TSP_FAB_OPER_ACK : TSP_FAC_SIP_TEST_ACK, number, text, taken);
      }
    } else if (kind == 3) {
      const uint8_t* body = in.chunk(&taken);
      deliverClear(server, TSP_FILE_LOAD, body, static_cast<int>(taken));
    } else if (kind == 4) {
      uint8_t pick = in.u8();
      uint16_t cmd = pick < kUmpCommandCount ? kUmpCommands[pick] : static_cast<uint16_t>(pick << 8 | pick);
      uint8_t sequence = in.u8();
      uint32_t seq = sequence == 0 ? static_cast<uint32_t>(client->requestCounter - 1) : sequence;
      const uint8_t* payload = in.chunk(&taken);
      deliverUmp(server, client, cmd, seq, payload, taken);
    } else {
      int ticks = in.u8() * 20;
      budget -= engine_harness::settle(server, ticks < budget ? ticks : budget);
    }
  }
  engine_harness::settle(server, kEndTicks);
  engine_harness::finish(server);
  return 0;
}
