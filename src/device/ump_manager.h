// The device connection table: the engine's one device socket, up to eight
// connections found by the sender's IPv4 address, the choice of the target
// device, and the five callbacks through which device answers reach the
// owner (the ProxyServer), which passes them on to the current task.
//
// IPv4 addresses (ip arguments and UmpClient::ip) are in network byte order,
// as inet_pton / inet_addr give them.
#pragma once

#include <cstdint>

#include "device/ump_client.h"

using UmpOnAnswerText = void (*)(void* userData, int answerNumber, const char* text);
using UmpOnFileResponse = void (*)(void* userData, int msgType, const uint8_t* data, int length);
using UmpOnDevicePacket = void (*)(void* userData, const uint8_t* frame, int length);

constexpr int kUmpClientCapacity = 8;

// Working space of the connections' receive and login paths. The service
// loop handles one datagram at a time, so one area serves all eight
// connections; it lives here, in plain sight, rather than in hidden
// function-local buffers. Nothing in it outlives the call that filled it.
struct UmpScratch {
  uint8_t opened[kDeviceDatagramCapacity];      // a sealed body opened with the session key
  uint8_t record[kDeviceDatagramCapacity + 1];  // a device-information record, zero-padded
  char answer[kDeviceDatagramCapacity];         // answer text handed to the callbacks
  uint8_t handshake[kTspHeadSize + 8 + kPublicKeyDerCapacity + kSealOverhead];  // the handshake request
};

struct UmpManager {
  UmpClient* target;  // the connection tasks work on, or null
  UmpClient clients[kUmpClientCapacity];
  int32_t count;      // slots 0 .. count - 1 in use
  bool targetLocked;  // set once checkUmpTarget found exactly one ready connection
  int32_t socket;     // unbound UDP socket for all device traffic; negative if not created
  char accountName[64];
  UmpOnAnswerText onFabResponse;
  UmpOnFileResponse onFileResponse;
  UmpOnAnswerText onTestResponse;
  UmpOnAnswerText onFacSipTestResponse;
  UmpOnDevicePacket onDevicePacket;
  void* userData;  // first argument of every callback
  // Receive buffer of processUmpPacket, kept here so nothing is allocated per datagram.
  uint8_t receiveBuffer[kDeviceDatagramCapacity];
  UmpScratch scratch;
};

// Clears the record, stores the callbacks and creates the socket. The record
// must be zeroed or set up before (key objects of old slots are released).
void initUmpManager(UmpManager* manager, const char* accountName, void* userData, UmpOnAnswerText onFabResponse,
                    UmpOnFileResponse onFileResponse, UmpOnAnswerText onTestResponse,
                    UmpOnAnswerText onFacSipTestResponse, UmpOnDevicePacket onDevicePacket);
// Releases every slot's key objects and closes the socket (for owners that
// do not live as long as the process, such as tests).
void closeUmpManager(UmpManager* manager);
// Empties the table; the slots are reused by later additions.
void clearUmpClients(UmpManager* manager);
UmpClient* lookupUmpClient(UmpManager* manager, uint32_t ip);
bool hasUmpClient(UmpManager* manager, uint32_t ip);
// Adds a connection for ip (true, nothing changed, when it exists); false
// when all eight slots are in use.
bool addUmpClient(UmpManager* manager, uint32_t ip, int32_t initialStatus);
// Resets the table to one connection for ip, makes it the target at once and
// polls so its handshake goes out now. 1, or 0 if it could not be added.
int addUmpTarget(UmpManager* manager, uint32_t ip);
// Chooses the target among the ready connections and returns how many there
// are, their dotted addresses (separated by blanks) in out. Once exactly one
// was found the choice is locked: 1 and an empty text until clearUmpClients.
int checkUmpTarget(UmpManager* manager, char* out, int capacity);
// True when a poll would do something: a connection is about to send its
// handshake or its login reads. The service loop may wait longer while
// nothing at all needs the tick.
bool umpClientsNeedPoll(const UmpManager* manager);
// pollUmpClient on every connection in slot order.
void pollUmpClients(UmpManager* manager);
// Receives one datagram and hands it to the connection of its sender.
void processUmpPacket(UmpManager* manager);
