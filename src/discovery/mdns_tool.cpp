// The mDNS search facility: sockets per interface, the one-shot PTR query and
// the reading of answers into the found-device record. Opened by the search
// task at the start of each pass and closed as soon as it has a device.
#include "discovery/mdns_tool.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/bounded.h"
#include "config/console.h"

// The single search record that every function below shares. inUse, reading and closePending
// together decide which calls may run and when the sockets are closed.
MdnsContext gMdnsContext;

namespace {

// This bounds how many usable interface addresses are collected from getifaddrs. Only the first
// kMdnsMaxSockets of them whose socket opens are kept.
constexpr int kMaxCandidates = 32;

void reportNotInitialized() { consoleLine("  ERR: MdnsTool not initialized"); }

// The group address at kMdnsPort serves both as the membership address and as the sendto
// destination of the query.
sockaddr_in groupAddress() {
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(kMdnsPort);
  inet_pton(AF_INET, kMdnsGroup, &group.sin_addr);
  return group;
}

// One socket on one interface, or -1 when the membership or the bind fails.
int openClientSocket(in_addr interfaceAddress) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return -1;
  int one = 1;
  // Both reuse options let each per-interface socket, and any other mDNS responder on the host,
  // bind port 5353 on INADDR_ANY at the same time. These results are not checked.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
  unsigned char ttl = 1;
  unsigned char loop = 1;
  // A TTL of 1 keeps the query on the local link. Loopback lets a responder on this same host hear
  // it.
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop));
  ip_mreq membership{};
  membership.imr_multiaddr = groupAddress().sin_addr;
  membership.imr_interface = interfaceAddress;
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0) {
    close(fd);
    return -1;
  }
  // This makes the query leave through this socket's interface instead of the default route.
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interfaceAddress, sizeof(interfaceAddress));
  // Each socket belongs to one interface: without this every socket would
  // also receive the group traffic of the other interfaces, and every answer
  // would be handled once per socket.
  int all = 0;
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &all, sizeof(all));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(kMdnsPort);
  // Binding the wildcard address at the mDNS port is what delivers the group's datagrams to this
  // socket. The membership is added before the bind.
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    close(fd);
    return -1;
  }
  // Non-blocking, so a socket that select reported readable but that has nothing left does not
  // stall the service thread.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
  return fd;
}

// Opened sockets are appended at context->socketCount. An interface whose socket fails is skipped
// without a message, so socketCount can stay 0.
void openClientSockets(MdnsContext* context) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    consoleLine("Unable to get interface addresses");
    return;
  }
  in_addr candidates[kMaxCandidates];
  int count = selectMdnsInterfaces(list, candidates, kMaxCandidates);
  // The list can be freed here because the candidate addresses were copied out of it.
  freeifaddrs(list);
  for (int i = 0; i < count && context->socketCount < kMdnsMaxSockets; ++i) {
    int fd = openClientSocket(candidates[i]);
    if (fd < 0) continue;
    context->sockets[context->socketCount++] = fd;
    char address[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &candidates[i], address, sizeof(address));
    char text[64];
    int length = static_cast<int>(formatText(text, sizeof(text), "%s:%d", address, kMdnsPort));
    consoleLine("Local IPv4 address: %.*s\n", length, text);
  }
}

// Every slot is reset to -1 and closePending is cleared, so both the immediate and the deferred
// close leave the same state.
void closeSockets(MdnsContext* context) {
  for (int i = 0; i < context->socketCount; ++i) {
    if (context->sockets[i] >= 0) close(context->sockets[i]);
    context->sockets[i] = -1;
  }
  context->socketCount = 0;
  context->closePending = false;
}

bool isUsable(const ifaddrs* entry) {
  if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) return false;
  unsigned flags = entry->ifa_flags;
  if ((flags & IFF_UP) == 0 || (flags & IFF_MULTICAST) == 0) return false;
  if ((flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) != 0) return false;
  const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
  return address->sin_addr.s_addr != htonl(INADDR_LOOPBACK);
}

// found is cleared before each read, so a datagram that yields no PTR and no IP skips the
// callback. The record is reused for every datagram, so the callback must copy what it keeps.
void readOneDatagram(MdnsContext* context, int fd, void* owner, MdnsFoundCallback callback) {
  memset(&context->found, 0, sizeof(context->found));
  sockaddr_in from{};
  socklen_t fromLength = sizeof(from);
  ssize_t received = recvfrom(fd, context->buffer, sizeof(context->buffer), MSG_DONTWAIT,
                              reinterpret_cast<sockaddr*>(&from), &fromLength);
  // A result of zero or less (including EAGAIN) or a non-IPv4 sender drops the read.
  if (received <= 0 || from.sin_family != AF_INET) return;
  readMdnsAnswer(context->buffer, static_cast<size_t>(received), &from, &context->found);
  if (callback != nullptr && (context->found.ptr[0] != '\0' || context->found.ip[0] != '\0')) {
    callback(owner, &context->found);
  }
}

}  // namespace

int selectMdnsInterfaces(const ifaddrs* list, in_addr* out, int capacity) {
  int count = 0;
  for (const ifaddrs* entry = list; entry != nullptr && count < capacity; entry = entry->ifa_next) {
    if (!isUsable(entry)) continue;
    out[count++] = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
  }
  return count;
}

// A new search is refused while one is active or while checkMdnsReply is still reading. If no
// socket opens, inUse stays 0 and later calls report "not initialized".
void prepareMdnsSearch(const char* serviceName) {
  MdnsContext* context = &gMdnsContext;
  if (context->inUse != 0 || context->reading) {
    consoleLine("  ERR: MdnsTool is in-use");
    return;
  }
  context->socketCount = 0;
  openClientSockets(context);
  if (context->socketCount == 0) {
    consoleLine("Failed to open any client sockets");
    return;
  }
  copyText(context->serviceName, serviceName);
  context->inUse = 1;
}

// The query is built once into the shared buffer and sent on every socket. queryIds records 0 for
// a socket that sent it and -1 for one that failed.
void sendMdnsQuery() {
  MdnsContext* context = &gMdnsContext;
  if (context->inUse == 0) {
    reportNotInitialized();
    return;
  }
  consoleLine("  query %s %s\n", "PTR", context->serviceName);
  int length = buildMdnsQuery(context->serviceName, context->buffer, sizeof(context->buffer));
  sockaddr_in group = groupAddress();
  for (int i = 0; i < context->socketCount; ++i) {
    bool sent = length > 0 && sendto(context->sockets[i], context->buffer, static_cast<size_t>(length), 0,
                                     reinterpret_cast<const sockaddr*>(&group), sizeof(group)) == length;
    context->queryIds[i] = sent ? 0 : -1;
    // A length of 0 or less means buildMdnsQuery rejected the name, so errno is not meaningful
    // there.
    if (!sent) consoleLine("Failed to send mDNS query: %s\n", length > 0 ? strerror(errno) : "bad service name");
  }
}

bool isMdnsInSearch() { return gMdnsContext.inUse != 0; }

// highestFd becomes select's nfds, the largest descriptor plus one. For example, sockets 5 and 7
// starting from 0 give 8.
void addMdnsListener(fd_set* readSet, int* highestFd) {
  MdnsContext* context = &gMdnsContext;
  if (context->inUse == 0) {
    reportNotInitialized();
    return;
  }
  for (int i = 0; i < context->socketCount; ++i) {
    int fd = context->sockets[i];
    if (fd < 0 || fd >= FD_SETSIZE) continue;  // select cannot watch it
    FD_SET(fd, readSet);
    if (fd + 1 > *highestFd) *highestFd = fd + 1;
  }
}

// At most one datagram is read from each readable socket per call. If a callback stops the search,
// the loop still reads the remaining readable sockets and may call the callback again; the close
// follows afterwards.
void checkMdnsReply(fd_set* readSet, void* owner, MdnsFoundCallback found) {
  MdnsContext* context = &gMdnsContext;
  if (context->inUse == 0) {
    reportNotInitialized();
    return;
  }
  context->reading = true;
  for (int i = 0; i < context->socketCount; ++i) {
    int fd = context->sockets[i];
    if (fd < 0 || fd >= FD_SETSIZE || !FD_ISSET(fd, readSet)) continue;
    readOneDatagram(context, fd, owner, found);
  }
  context->reading = false;
  if (context->closePending) closeSockets(context);
}

// Called from inside a callback, this only marks the close. checkMdnsReply performs it once its
// loop ends.
void stopMdnsSearch() {
  MdnsContext* context = &gMdnsContext;
  if (context->inUse == 0) {
    reportNotInitialized();
    return;
  }
  context->inUse = 0;
  if (context->reading) {
    context->closePending = true;
  } else {
    closeSockets(context);
  }
}
