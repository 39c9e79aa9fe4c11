// Search task: each pass forgets all connections, asks mDNS for the device
// service, takes the first device under test that answers, stops listening
// and waits for its login. Three passes without a ready device fail.
#include "runners/search_runner.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "config/bounded.h"
#include "config/console.h"
#include "config/text_utils.h"
#include "device/ump_manager.h"
#include "discovery/mdns_tool.h"

namespace {

enum SearchStatus : int32_t {
  SEARCH_PASS_RUNNING = 1,
};

const char* const kDevicePrefixes[] = {"vomni", "VOMNI", "VM", "QD"};

void beginPass(SearchRunner* runner) {
  // A pass that found nothing still listens; each pass opens its own.
  stopSearchRunnerListening();
  clearUmpClients(runner->manager);
  prepareMdnsSearch(kSearchServiceName);
  sendMdnsQuery();
  switchRunnerStatus(&runner->head, SEARCH_PASS_RUNNING);
}

void checkPass(SearchRunner* runner) {
  RunnerHead* head = &runner->head;
  char addresses[256];
  int ready = checkUmpTarget(runner->manager, addresses, sizeof(addresses));
  if (ready == 1) {
    completeRunner(head, addresses);
  }
  if (head->ticks <= kSearchPassTicks) return;
  if (ready == 0) {
    runner->num++;
    consoleLine("num = %d", runner->num);
    if (runner->num == kSearchPasses) {
      abortRunner(head, -11, "未找到目标设备");
      stopSearchRunnerListening();
    }
    // The next tick begins a new pass; after the abort the task ends in this
    // tick anyway and the status left behind does not matter.
    head->status = RUNNER_NEW;
    head->ticks = 0;
  } else if (ready > 1) {
    abortRunner(head, -12, addresses);
    stopSearchRunnerListening();
  }
}

}  // namespace

bool isDeviceInstanceName(const char* ptr) {
  for (const char* prefix : kDevicePrefixes) {
    if (startsWith(ptr, prefix)) return true;
  }
  return false;
}

void initSearchRunner(SearchRunner* runner, UmpManager* manager) {
  initRunnerRecord(runner, searchRunnerOnTimer);
  runner->manager = manager;
  runner->head.onDeviceFound = searchRunnerOnDeviceFound;
}

void startSearchRunner(SearchRunner* runner, const char* session) {
  initRunnerSession(&runner->head, session, nullptr, "check target");
  runner->num = 0;
}

void stopSearchRunnerListening() {
  if (isMdnsInSearch()) stopMdnsSearch();
}

int32_t searchRunnerOnTimer(void* userData) {
  auto* runner = static_cast<SearchRunner*>(userData);
  RunnerHead* head = &runner->head;
  head->ticks++;
  if (head->status == RUNNER_NEW) {
    beginPass(runner);
  } else if (head->status == SEARCH_PASS_RUNNING) {
    checkPass(runner);
  }
  return head->result;
}

void searchRunnerOnDeviceFound(void* userData, const DnsFound* found) {
  auto* runner = static_cast<SearchRunner*>(userData);
  in_addr address{};
  if (inet_pton(AF_INET, found->ip, &address) != 1) address.s_addr = 0;
  consoleLine("dnsFound->ptr = %s\n", found->ptr);
  if (!isDeviceInstanceName(found->ptr) || address.s_addr == 0 || hasUmpClient(runner->manager, address.s_addr)) {
    return;
  }
  addUmpClient(runner->manager, address.s_addr, UCS_INIT);
  consoleLine("  found device %s @ %s\n", found->ptr, found->ip);
  stopMdnsSearch();
}
