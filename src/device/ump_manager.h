// PLACEHOLDER until the device link lands: the connection table as the
// ProxyServer sees it. The device link replaces this file and ump_client.h
// keeping these names and signatures.
#pragma once

#include <cstdint>

#include "device/ump_client.h"

using UmpOnAnswerText = void (*)(void* userData, int answerNumber, const char* text);
using UmpOnFileResponse = void (*)(void* userData, int msgType, const uint8_t* data, int length);
using UmpOnDevicePacket = void (*)(void* userData, const uint8_t* frame, int length);

constexpr int kUmpClientCapacity = 8;

struct UmpManager {
  UmpClient* target;
  UmpClient clients[kUmpClientCapacity];
  int32_t count;
  bool targetLocked;
  int32_t socket;
  char accountName[64];
  UmpOnAnswerText onFabResponse;
  UmpOnFileResponse onFileResponse;
  UmpOnAnswerText onTestResponse;
  UmpOnAnswerText onFacSipTestResponse;
  UmpOnDevicePacket onDevicePacket;
  void* userData;
};

void initUmpManager(UmpManager* manager, const char* accountName, void* userData, UmpOnAnswerText onFabResponse,
                    UmpOnFileResponse onFileResponse, UmpOnAnswerText onTestResponse,
                    UmpOnAnswerText onFacSipTestResponse, UmpOnDevicePacket onDevicePacket);
void clearUmpClients(UmpManager* manager);
int addUmpTarget(UmpManager* manager, uint32_t ip);
int checkUmpTarget(UmpManager* manager, char* out, int capacity);
void pollUmpClients(UmpManager* manager);
void processUmpPacket(UmpManager* manager);
