// Identity-read task: one property read of the item's tag, then the first TLV
// item of the answer becomes the reply (the CPU id as lowercase hex, the
// serial numbers as text).
#include "runners/cpuid_runner.h"

#include <cstdio>
#include <cstring>

#include "config/bounded.h"
#include "config/console.h"
#include "config/serial_numbers.h"
#include "config/wire.h"
#include "device/ump_codec.h"
#include "device/ump_requests.h"
#include "runners/device_task.h"
#include "runners/property_answer.h"

namespace {

enum CpuidStatus : int32_t {
  CPUID_WAITING = 1,
};

// afterLogin is true, so the property read is held until the target's login is over, and that wait
// counts against the same kCpuidTimeoutTicks.
constexpr RunnerWait kAnswer = {CPUID_WAITING, kCpuidTimeoutTicks, 200, "TIMEOUT", true};

struct IdentityItem {
  const char* name;
  uint8_t tag;
};

constexpr uint8_t kTagDeviceSn = 1;
constexpr uint8_t kTagBoardSn = 5;
constexpr uint8_t kTagModuleSn = 25;
constexpr uint8_t kTagCpuId = 28;
// The names here are the only items the task can read; identityItemTag returns 0 for any other
// name.
constexpr IdentityItem kItems[] = {
    {"cpuid", kTagCpuId}, {"module", kTagModuleSn}, {"device", kTagDeviceSn}, {"board", kTagBoardSn}};

// The reply has the form "<session> OK <text>".
void replyOk(RunnerHead* head, const char* text) {
  formatText(head->reply, sizeof(head->reply), "%s OK %s", head->session, text);
}

// A tag of 0 means no TLV item could be taken from the answer. The CPU id is raw bytes, so it is
// printed as two lowercase hex digits per byte; for example, header[1] = 3 and bytes 0x0a 0xbc
// 0xff give "0abcff". The module serial number is used as text.
void readPage3(RunnerHead* head, uint8_t tag, const uint8_t* header, const uint8_t* value) {
  if (tag == 0) {
    formatText(head->reply, sizeof(head->reply), "%s ERR %s", head->session,
               "failed to read cpuid (mcu firmware outdated?)");
  } else if (tag == kTagModuleSn) {
    consoleLine("module sn: %s\n", reinterpret_cast<const char*>(value));
    replyOk(head, reinterpret_cast<const char*>(value));
  } else if (tag == kTagCpuId) {
    int length = header[1];
    consoleLine("%d\n", length);
    // There are two hex digits per value byte plus the terminator, so the buffer holds a full
    // kTlvValueCapacity value.
    char hex[2 * kTlvValueCapacity + 1] = "";
    for (int i = 0; i < length; ++i) appendFormat(hex, sizeof(hex), "%02x", value[i]);
    replyOk(head, hex);
  } else {
    consoleLine("unknown tag: %d\n", tag);
  }
}

// The device and board serial numbers are also stored in g_devicesn and g_boardsn. A tag of 0
// leaves the reply empty, and the packet handler then reports the missing item.
void readPage1(RunnerHead* head, uint8_t tag, const uint8_t* value) {
  const char* text = reinterpret_cast<const char*>(value);
  if (tag == kTagDeviceSn) {
    consoleLine("device sn: %s\n", text);
    copyText(g_devicesn, text);
    replyOk(head, text);
  } else if (tag == kTagBoardSn) {
    consoleLine("board sn: %s\n", text);
    copyText(g_boardsn, text);
    replyOk(head, text);
  } else if (tag != 0) {
    consoleLine("unknown tag: %d\n", tag);
  }
}

}  // namespace

// This is a linear, case-sensitive exact match against the table, so "CPUID" gives 0.
uint8_t identityItemTag(const char* item) {
  for (const IdentityItem& entry : kItems) {
    if (strcmp(item, entry.name) == 0) return entry.tag;
  }
  return 0;
}

void initCpuidRunner(CpuidRunner* runner) {
  initRunnerRecord(runner, CpuidRunnerOnTimer);
  runner->head.onDevicePacket = CpuidRunnerOnDevicePacket;
}

void startCpuidRunner(CpuidRunner* runner, const char* session, UmpClient* target, const char* item) {
  initRunnerSession(&runner->head, session, target, item);
  copyText(runner->item, item);
}

// An unknown item fails the task with -13 on its first due tick, and nothing is sent to the
// device.
int32_t CpuidRunnerOnTimer(void* userData) {
  auto* runner = static_cast<CpuidRunner*>(userData);
  RunnerHead* head = &runner->head;
  if (!isRequestDue(head, &kAnswer)) return head->result;
  uint8_t tag = identityItemTag(runner->item);
  if (tag == 0) {
    // Only the four items have a tag; asking the device for anything else
    // would read a property nobody chose.
    char text[192];
    formatText(text, sizeof(text), "unknown identity item '%s'", runner->item);
    abortRunner(head, -13, text);
  } else {
    requestClientGetProp(head->target, tag);
  }
  return head->result;
}

// Only a property answer for this item's page and tag, taken while CPUID_WAITING, is read. The
// page byte follows the UMP header, and only the first TLV item after it is used. Any accepted
// answer ends the task with result 1, even when it yields no value.
void CpuidRunnerOnDevicePacket(void* userData, const uint8_t* packet, int length) {
  auto* runner = static_cast<CpuidRunner*>(userData);
  RunnerHead* head = &runner->head;
  if (head->status != CPUID_WAITING) return;
  uint8_t tag = identityItemTag(runner->item);
  // The length check guarantees that the page byte after the header exists.
  if (!isPropertyAnswer(packet, length, clientPropertyPage(tag), tag) || length < kUmpHeadSize + 1) return;
  uint8_t page = packet[kUmpHeadSize];
  const uint8_t* items = packet + kUmpHeadSize + 1;
  int itemsLength = length - kUmpHeadSize - 1;
  int position = 0;
  uint8_t header[2] = {0, 0};
  uint8_t value[kTlvValueCapacity] = {0};
  if (page == 3) {
    uint8_t tag = popTlvValue(items, itemsLength, &position, header, value);
    readPage3(head, tag, header, value);
  } else if (page == 1) {
    uint8_t tag = popTlvValue(items, itemsLength, &position, header, value);
    readPage1(head, tag, value);
  }
  // An answer that gave no text still ends the task; the UI gets a line
  // saying so instead of an empty datagram.
  if (head->reply[0] == '\0') {
    formatText(head->reply, sizeof(head->reply), "%s ERR no %s in the property answer", head->session, runner->item);
  }
  // Leaving CPUID_WAITING makes later packets for this task return at once.
  switchRunnerStatus(head, RUNNER_OK);
  head->result = 1;
}
