// The mDNS search facility (MdnsTool): while the search task runs it holds one
// multicast socket per usable IPv4 interface, sends the PTR question for the
// device service and turns every received answer into a DnsFound for the
// service loop. One engine-wide record, used only from the service thread.
#pragma once

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/select.h>

#include <cstdint>

#include "discovery/dns_message.h"

constexpr int kMdnsMaxSockets = 4;
constexpr int kMdnsPort = 5353;
constexpr int kMdnsBufferSize = 2048;
constexpr const char* kMdnsGroup = "224.0.0.251";

struct MdnsContext {
  int32_t inUse;
  int32_t sockets[kMdnsMaxSockets];
  int32_t queryIds[kMdnsMaxSockets];
  int32_t socketCount;
  char serviceName[64];
  uint8_t buffer[kMdnsBufferSize];
  DnsFound found;
  // Set while checkMdnsReply hands records out: a search stopped from inside
  // the callback closes its sockets only once the sockets that were already
  // readable have been read, so no closed descriptor is ever used.
  bool reading;
  bool closePending;
};

extern MdnsContext gMdnsContext;

using MdnsFoundCallback = void (*)(void* owner, const DnsFound* found);

void prepareMdnsSearch(const char* serviceName);
void sendMdnsQuery();
bool isMdnsInSearch();
void addMdnsListener(fd_set* readSet, int* highestFd);
void checkMdnsReply(fd_set* readSet, void* owner, MdnsFoundCallback found);
void stopMdnsSearch();

// The interface addresses a search uses, in list order: IPv4 addresses of
// interfaces that are up and multicast-capable, neither loopback nor
// point-to-point, and not 127.0.0.1. Returns how many were written (at most
// capacity).
int selectMdnsInterfaces(const ifaddrs* list, in_addr* out, int capacity);
