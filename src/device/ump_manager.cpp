// The connection table: one unbound UDP socket, eight fixed slots, lookup by
// sender address, the target choice and the per-tick poll.
#include "device/ump_manager.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "config/bounded.h"
#include "config/console.h"

namespace {

// Dotted octets of an address in network byte order.
void octets(uint32_t ip, int out[4]) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&ip);
  for (int i = 0; i < 4; ++i) out[i] = bytes[i];
}

// Walks all eight slots rather than 0 .. count - 1, because clearUmpClients only resets count, so
// slots beyond it can still hold key objects from earlier connections.
void releaseAllSlots(UmpManager* manager) {
  for (UmpClient& client : manager->clients) releaseClientKeys(&client);
}

}  // namespace

void initUmpManager(UmpManager* manager, const char* accountName, void* userData, UmpOnAnswerText onFabResponse,
                    UmpOnFileResponse onFileResponse, UmpOnAnswerText onTestResponse,
                    UmpOnAnswerText onFacSipTestResponse, UmpOnDevicePacket onDevicePacket) {
  // The release has to come before the memset, because once the record is zeroed the slots no
  // longer refer to their key objects and those could never be released.
  releaseAllSlots(manager);
  memset(manager, 0, sizeof(*manager));
  copyText(manager->accountName, accountName);
  manager->userData = userData;
  manager->onFabResponse = onFabResponse;
  manager->onFileResponse = onFileResponse;
  manager->onTestResponse = onTestResponse;
  manager->onFacSipTestResponse = onFacSipTestResponse;
  manager->onDevicePacket = onDevicePacket;
  // The socket is never bound: the kernel picks a local port at the first send, and device replies
  // arrive there. SOCK_CLOEXEC keeps it out of programs started with exec. On failure socket stays
  // negative, which closeUmpManager checks.
  manager->socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (manager->socket < 0) consoleLine("ERR: fail to create socket for UmpManager");
}

void closeUmpManager(UmpManager* manager) {
  releaseAllSlots(manager);
  if (manager->socket >= 0) close(manager->socket);
  // With -1 stored, a second close call skips close, so a descriptor number that other code reuses
  // is not closed.
  manager->socket = -1;
  clearUmpClients(manager);
}

void clearUmpClients(UmpManager* manager) {
  manager->count = 0;
  manager->targetLocked = false;
  // target points into the slots, so it is cleared with the count. The slots' contents, keys
  // included, stay until initUmpClient overwrites a slot or releaseAllSlots runs.
  manager->target = nullptr;
}

UmpClient* lookupUmpClient(UmpManager* manager, uint32_t ip) {
  // Only the slots in use are searched. Because addUmpClient refuses duplicates, at most one slot
  // matches.
  for (int i = 0; i < manager->count; ++i) {
    if (manager->clients[i].ip == ip) return &manager->clients[i];
  }
  return nullptr;
}

bool hasUmpClient(UmpManager* manager, uint32_t ip) { return lookupUmpClient(manager, ip) != nullptr; }

bool addUmpClient(UmpManager* manager, uint32_t ip, int32_t initialStatus) {
  // An existing connection is left as it is: its status is not changed to initialStatus.
  if (hasUmpClient(manager, ip)) return true;
  if (manager->count >= kUmpClientCapacity) return false;
  UmpClient* client = &manager->clients[manager->count++];
  int o[4];
  octets(ip, o);
  consoleLine("MDNS Debug: addUmpClient: IP=%d.%d.%d.%d\n", o[0], o[1], o[2], o[3]);
  initUmpClient(client, manager, ip, initialStatus);
  return true;
}

int addUmpTarget(UmpManager* manager, uint32_t ip) {
  // After the clear the table is empty, so the new connection lands in slot 0. targetLocked stays
  // false, so a later checkUmpTarget call chooses again among the ready connections.
  clearUmpClients(manager);
  if (!addUmpClient(manager, ip, UCS_INIT)) return 0;
  manager->target = lookupUmpClient(manager, ip);
  pollUmpClients(manager);
  return 1;
}

int checkUmpTarget(UmpManager* manager, char* out, int capacity) {
  if (out != nullptr && capacity > 0) out[0] = 0;
  // A locked choice is returned without checking whether the target is still ready.
  if (manager->targetLocked) return 1;
  manager->target = nullptr;
  int found = 0;
  for (int i = 0; i < manager->count; ++i) {
    UmpClient* client = &manager->clients[i];
    if (!isUmpClientReady(client)) continue;
    manager->target = client;
    int o[4];
    octets(client->ip, o);
    if (out != nullptr && capacity > 0) {
      appendFormat(out, static_cast<size_t>(capacity), found > 0 ? " %d.%d.%d.%d" : "%d.%d.%d.%d", o[0], o[1], o[2],
                   o[3]);
    }
    ++found;
  }
  if (found == 1) manager->targetLocked = true;
  return found;
}

bool umpClientsNeedPoll(const UmpManager* manager) {
  for (int i = 0; i < manager->count; ++i) {
    int32_t status = manager->clients[i].status;
    if (status == UCS_INIT || status == UCS_LOGGED_IN) return true;
  }
  return false;
}

void pollUmpClients(UmpManager* manager) {
  for (int i = 0; i < manager->count; ++i) pollUmpClient(&manager->clients[i]);
}

void processUmpPacket(UmpManager* manager) {
  sockaddr_in sender{};
  char control[256];
  struct iovec iov {
    // One byte is held back so the NUL written after the data always fits: with a capacity of N,
    // at most N - 1 bytes are read and the NUL lands at index N - 1 at most.
    manager->receiveBuffer, sizeof(manager->receiveBuffer) - 1
  };
  struct msghdr msg {};
  msg.msg_name = &sender;
  msg.msg_namelen = sizeof(sender);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t length = recvmsg(manager->socket, &msg, 0);
  if (length < 0) {
    consoleLine("  ERR: recvmsg failed - %d\n", static_cast<int>(length));
    return;
  }
  if (length == 0) return;
  manager->receiveBuffer[length] = 0;
  // The sender is matched by address alone; its port is not compared.
  UmpClient* client = lookupUmpClient(manager, sender.sin_addr.s_addr);
  if (client == nullptr) {
    int o[4];
    octets(sender.sin_addr.s_addr, o);
    consoleLine("  ignore packet from unknown client %d.%d.%d.%d", o[0], o[1], o[2], o[3]);
    return;
  }
  processClientPacket(client, manager->receiveBuffer, static_cast<int>(length));
}
