// PLACEHOLDER until the device link lands: a table that never has devices.
#include "device/ump_manager.h"

#include <cstring>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include "config/bounded.h"

void initUmpManager(UmpManager* manager, const char* accountName, void* userData, UmpOnAnswerText onFabResponse,
                    UmpOnFileResponse onFileResponse, UmpOnAnswerText onTestResponse,
                    UmpOnAnswerText onFacSipTestResponse, UmpOnDevicePacket onDevicePacket) {
  memset(manager, 0, sizeof(*manager));
  copyText(manager->accountName, accountName);
  manager->userData = userData;
  manager->onFabResponse = onFabResponse;
  manager->onFileResponse = onFileResponse;
  manager->onTestResponse = onTestResponse;
  manager->onFacSipTestResponse = onFacSipTestResponse;
  manager->onDevicePacket = onDevicePacket;
  manager->socket = socket(AF_INET, SOCK_DGRAM, 0);
}
void clearUmpClients(UmpManager* manager) {
  manager->count = 0;
  manager->targetLocked = false;
  manager->target = nullptr;
}
int addUmpTarget(UmpManager*, uint32_t) { return 0; }
int checkUmpTarget(UmpManager*, char* out, int capacity) {
  if (capacity > 0) out[0] = 0;
  return 0;
}
void pollUmpClients(UmpManager*) {}
void processUmpPacket(UmpManager* manager) {
  uint8_t buf[6144];
  recv(manager->socket, buf, sizeof(buf) - 1, 0);
}
