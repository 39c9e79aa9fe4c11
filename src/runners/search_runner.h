// The search task ("check target"): finds one device under test by mDNS, lets
// the connection table log in to it and answers with its address as soon as
// exactly one connection is ready; that connection is then the target.
#pragma once

#include <cstdint>

#include "core/runner.h"

struct UmpManager;
struct DnsFound;

// One search pass lasts until ticks exceeds this (800 ticks, about 8 s).
constexpr int32_t kSearchPassTicks = 799;
constexpr int32_t kSearchPasses = 3;
constexpr const char* kSearchServiceName = "_mesh._udp.local.";

struct SearchRunner {
  RunnerHead head;
  UmpManager* manager;  // the ProxyServer's connection table, for the record's whole life
  int32_t num;          // passes of the current run that ended with no ready device
};

void initSearchRunner(SearchRunner* runner, UmpManager* manager);
void startSearchRunner(SearchRunner* runner, const char* session);
// Ends the task's mDNS search, if one is open, however the task ends: a
// listener left open would keep parsing LAN answers and keep the idle
// engine waking up.
void stopSearchRunnerListening();
int32_t searchRunnerOnTimer(void* userData);
void searchRunnerOnDeviceFound(void* userData, const DnsFound* found);

// True when an mDNS instance name belongs to a device under test: it begins
// with exactly "vomni", "VOMNI", "VM" or "QD".
bool isDeviceInstanceName(const char* ptr);
