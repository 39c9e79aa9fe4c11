// One device connection: it logs in by itself on the engine's quiet-tick poll
// (public-key handshake, session key, login, serial number reads), then
// carries the task requests (device/ump_requests.h) and routes the device's
// answers to the callbacks held by its UmpManager.
//
// A record lives in a slot of the UmpManager and is set up by initUmpClient;
// it owns its two wolfCrypt key objects until the next handshake replaces
// them or releaseClientKeys frees them.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "device/link_security.h"
#include "device/ump_codec.h"
#include "device/ump_requests.h"

struct UmpManager;
struct ecc_key;
struct Aes;

// Connection states (status). A connection in UCS_AS_OLD_DEV or
// UCS_AS_NEW_DEV is ready: it may become the target and its tunnel frames go
// to the current task.
enum UmpClientStatus : int32_t {
  UCS_INIT = 0,         // the next poll starts the handshake
  UCS_LOGGED_IN = 2,    // token known; the next poll reads the serial numbers
  UCS_WAITING = 3,      // a login step was sent; waiting for the device
  UCS_AS_OLD_DEV = 4,   // ready; the device has a device serial number
  UCS_AS_NEW_DEV = 5,   // ready; the device has no device serial number yet
  UCS_AUTH_FAILED = 6,  // the device refused the login
};

constexpr uint16_t kDevicePort = 5656;
constexpr int32_t kFirstRequestNumber = 1000;
constexpr int kPublicKeyDerCapacity = 4096;
constexpr int kSessionKeyCapacity = 128;

struct UmpClient {
  uint8_t publicKeyDer[kPublicKeyDerCapacity];  // own public key as sent in the handshake
  int32_t publicKeyDerLength;                   // negative when making the key pair failed
  ecc_key* ownKey;
  ecc_key* remoteKey;
  uint8_t sessionKey[kSessionKeyCapacity];  // 16 bytes used
  int32_t sessionKeyLength;                 // 0: no session key
  uint8_t keyTable[kKeyTableSize];          // source of the HMAC key; all zero
  UmpManager* manager;
  uint32_t ip;  // the device's IPv4 address, network byte order
  int32_t status;
  int32_t requestCounter;  // next request number, from 1000
  sockaddr_in deviceAddress;
  int32_t socket;  // the manager's socket
  uint32_t token;  // session token from the login answer
  int32_t registerResult;
  // True from sending a handshake or login request until the device's
  // answer to it (its key, the login answer or a refusal). A handshake or a
  // refusal that arrives at any other time was not asked for: it would let
  // any host that can send from the device's address re-key or disable a
  // working session, so it is ignored.
  bool loginAnswerExpected;
  // AES-GCM context keyed with sessionKey, and the key it was keyed with.
  Aes* sessionCipher;
  uint8_t sessionCipherKey[kSessionKeySize];
  int32_t sessionCipherKeyLength;
};

inline bool isUmpClientReady(const UmpClient* client) {
  return client != nullptr && (client->status == UCS_AS_OLD_DEV || client->status == UCS_AS_NEW_DEV);
}

// Sets up a slot: releases the key objects a reused slot still holds, clears
// the record and makes a key pair. ip is in network byte order. The record
// must be zeroed or have been set up before.
void initUmpClient(UmpClient* client, UmpManager* manager, uint32_t ip, int32_t initialStatus);
// The next poll logs in again (after a reboot or an upgrade).
void reconnectClient(UmpClient* client);
// One login step; called for every connection on every quiet tick.
void pollUmpClient(UmpClient* client);
// Entry for every datagram from the connection's address.
void processClientPacket(UmpClient* client, const uint8_t* datagram, int length);
// Handles every frame that is not a ready connection's tunnel frame.
void processClientTspPacket(UmpClient* client, const TspFrame* frame);
// Reads the property answers of the login sequence.
void processClientUmpPacket(UmpClient* client, const uint8_t* frame, int length);
// Sends one datagram to the device; returns the system's send result.
long sendClientRequest(UmpClient* client, const uint8_t* frame, int length);

// Login-phase requests.
void requestClientHandshake(UmpClient* client);
void requestClientLogin(UmpClient* client);
