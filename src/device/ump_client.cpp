// The connection's login and the routing of what the device sends. Every
// received length is checked against the bytes actually received before a
// field is read; texts handed to the callbacks are copied into bounded local
// buffers so the received datagram is never written.
#include "device/ump_client.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "config/bounded.h"
#include "config/console.h"
#include "config/serial_numbers.h"
#include "config/wire.h"
#include "device/ump_manager.h"

namespace {

// Offsets in the 8-byte handshake head: byte 5 is the crypt type and bytes 6–7 hold the
// little-endian key length. The remaining bytes are zero when sent and are not read on receipt.
constexpr int kHandshakeHeadSize = 8;
constexpr uint8_t kCryptTypeEcdhAesGcm = 1;
constexpr int kLoginRecordSize = 8;
constexpr int kLoginAnswerSize = 5;  // status u8, token u32
constexpr int kApInfoFixedSize = 152;
constexpr int kLoginTagBoardSn = 5;
constexpr int kLoginTagDeviceSn = 1;

// Text of a device answer (into the manager's scratch answer): at most the
// bytes received, always terminated.
void copyAnswerText(char* out, const uint8_t* bytes, int length) {
  // A non-positive length copies nothing, so out becomes an empty text. copyTextN is bounded by
  // the scratch answer's capacity whatever length the caller passes.
  copyTextN(out, kDeviceDatagramCapacity, reinterpret_cast<const char*>(bytes), length > 0 ? length : 0);
}

// Length-prefixed answers (fab, fac_sip): u32 number, u16 n, n text bytes.
// A length beyond the body is cut to the body; a body too short for its
// number and length is not an answer.
bool readLengthPrefixedAnswer(const TspFrame* frame, int* number, char* out) {
  if (frame->bodyLength < 6) return false;
  *number = static_cast<int>(getU32le(frame->body));
  int n = getU16le(frame->body + 4);
  // For example, a body of 10 bytes that claims n = 20 has only 4 text bytes after its 6-byte
  // prefix, so n becomes 4.
  if (n > frame->bodyLength - 6) n = frame->bodyLength - 6;
  copyAnswerText(out, frame->body + 6, n);
  return true;
}

// Result byte and message text (TSP_AUTH_FAIL, TSP_FACREG_ACK).
uint8_t readResultAndMessage(const TspFrame* frame, char* message) {
  // An empty body gives result 0 and an empty message, which callers such as handleRegisterAnswer
  // read as a success code.
  if (frame->bodyLength < 1) {
    message[0] = 0;
    return 0;
  }
  copyAnswerText(message, frame->body + 1, frame->bodyLength - 1);
  return frame->body[0];
}

// A text field of the device information record: terminated within its field.
void readInfoText(const uint8_t* record, int offset, int width, char* out, size_t capacity) {
  copyTextN(out, capacity, reinterpret_cast<const char*>(record + offset), static_cast<size_t>(width));
}

// Field layout of the record: device sn 0–31, model 32–47, type byte 48, mcu version 49–80, ap
// version 81–112, network id 113–116, node id 117–118, key version 119, hardware sn 120–151, and
// hardware model text from 152.
void handleApInfo(UmpClient* client, const TspFrame* frame) {
  // A short record reads as zeros past its end rather than past the datagram.
  uint8_t* record = client->manager->scratch.record;
  memset(record, 0, sizeof(client->manager->scratch.record));
  // The capacity passed is one byte below the record's size, so the last byte keeps the memset's
  // zero. That byte terminates the hardware model text read from offset 152.
  copyBytes(record, sizeof(client->manager->scratch.record) - 1, frame->body, static_cast<size_t>(frame->bodyLength));
  char deviceSn[33], deviceModel[17], mcuVersion[33], apVersion[33], hardwareSn[33];
  readInfoText(record, 0, 32, deviceSn, sizeof(deviceSn));
  readInfoText(record, 32, 16, deviceModel, sizeof(deviceModel));
  readInfoText(record, 49, 32, mcuVersion, sizeof(mcuVersion));
  readInfoText(record, 81, 32, apVersion, sizeof(apVersion));
  readInfoText(record, 120, 32, hardwareSn, sizeof(hardwareSn));
  const char* hardwareModel = reinterpret_cast<const char*>(record + kApInfoFixedSize);
  consoleLine("ap info:");
  consoleLine("    device_sn:%s\n", deviceSn);
  consoleLine("    device_model:%s\n", deviceModel);
  consoleLine("    device_type:%d\n", static_cast<int8_t>(record[48]));
  consoleLine("    hardware_sn:%s\n", hardwareSn);
  consoleLine("    hardware_model:%s\n", hardwareModel);
  consoleLine("    ap_version:%s\n", apVersion);
  consoleLine("    mcu_version:%s\n", mcuVersion);
  consoleLine("    network_id:%u\n", getU32le(record + 113));
  consoleLine("    node_id:%u\n", getU16le(record + 117));
  consoleLine("    key_ver:%u\n", record[119]);
  // Only the first byte of the device sn decides between old and new device; either state makes
  // the connection ready.
  client->status = deviceSn[0] != 0 ? UCS_AS_OLD_DEV : UCS_AS_NEW_DEV;
}

void handleRegisterAnswer(UmpClient* client, const TspFrame* frame) {
  char* message = client->manager->scratch.answer;
  uint8_t result = readResultAndMessage(frame, message);
  consoleLine("register ret:%u msg:%s\n", result, message);
  if (result == 0) {
    consoleLine("register success");
    client->registerResult = 1;
  } else {
    consoleLine("register fail");
    client->registerResult = 0;
  }
}

void handleAuthFail(UmpClient* client, const TspFrame* frame) {
  char* message = client->manager->scratch.answer;
  // Dropping the session key makes handleSealedFrame refuse sealed frames. It also makes
  // build_tsp_body send later TSP_UMP requests in clear, until a new handshake derives a key.
  client->sessionKeyLength = 0;
  uint8_t result = readResultAndMessage(frame, message);
  consoleLine("ERROR: auth fail ret:%u msg:%s\n", result, message);
  // UCS_AUTH_FAILED is not acted on by pollUmpClient, so the connection stays here until
  // reconnectClient sets UCS_INIT.
  client->status = UCS_AUTH_FAILED;
}

// The device's public key: agree the session key, then log in.
void handleHandshake(UmpClient* client, const TspFrame* frame) {
  const uint8_t* body = frame->body;
  // Both the short-body case and the wrong-crypt-type case print the same message, and the frame
  // is dropped without a login request.
  if (frame->bodyLength < kHandshakeHeadSize || body[5] != kCryptTypeEcdhAesGcm) {
    consoleLine("ERROR: unknonw crypt type.");
    return;
  }
  int keyLength = getU16le(body + 6);
  // A key length beyond the body cannot decode.
  int rc = keyLength <= frame->bodyLength - kHandshakeHeadSize
               ? setRemotePublicKey(body + kHandshakeHeadSize, keyLength, client->remoteKey)
               : -1;
  if (rc < 0) {
    consoleLine("ERROR setRemotePublicKey: %d\n", rc);
    return;
  }
  // The ECDH secret is agreed from the own private key and the device's public key, then turned
  // into the session key using keyTable.
  uint8_t shared[kSharedSecretSize];
  int sharedLength = getEccSharedKey(shared, client->ownKey, client->remoteKey);
  if (sharedLength < 0) {
    consoleLine("ERROR: getEccSharedKey %d\n", sharedLength);
    return;
  }
  // If derivation fails, sessionKeyLength is not set here. The login request still goes out, but
  // its answer cannot be opened while the length is 0.
  if (deriveSessionKey(client->keyTable, shared, sharedLength, client->sessionKey) == 0) {
    client->sessionKeyLength = kSessionKeySize;
  }
  // processClientTspPacket cleared loginAnswerExpected before calling this handler.
  // requestClientLogin sets it again, so only the answer to this login is taken.
  requestClientLogin(client);
}

// A login-phase frame that no request of the engine asked for is ignored.
void reportUnsolicited(const UmpClient* client, const char* what) {
  // The empty initial text is what gets printed if inet_ntop cannot convert the address.
  char address[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &client->deviceAddress.sin_addr, address, sizeof(address));
  consoleLine("  ignore unsolicited %s from %s", what, address);
}

// Opens a sealed body with the session key into out (kDeviceDatagramCapacity
// bytes). Returns the opened length, or -1 when opening failed.
int openSealedBody(UmpClient* client, const TspFrame* frame, uint8_t* out) {
  int openedLength = 0;
  // out is the manager's shared scratch buffer, so the opened bytes are valid only until the next
  // datagram is opened.
  int rc = openWithSessionKey(client, frame->body, frame->bodyLength, out, &openedLength);
  return rc == 0 ? openedLength : -1;
}

void handleSealedFrame(UmpClient* client, const TspFrame* frame) {
  // Sealed frames need a derived key; without one, every type that reaches here is dropped.
  if (client->sessionKeyLength == 0) {
    consoleLine("ERROR: why do not have session key?");
    return;
  }
  uint8_t* opened = client->manager->scratch.opened;
  int openedLength = openSealedBody(client, frame, opened);
  if (openedLength < 0) {
    consoleLine("ERROR: login failed.");
    return;
  }
  // Only TSP_LOGIN_ACK and TSP_UMP are acted on after opening; any other type is opened and then
  // dropped.
  if (frame->type == TSP_LOGIN_ACK) {
    // Only the answer to the engine's own login request counts. A copy of an
    // earlier one (a replay, or a late duplicate) seals correctly too, but
    // taking it would drop a ready connection back into the login reads and
    // hand the running task's answer to them.
    if (!client->loginAnswerExpected) {
      reportUnsolicited(client, "login answer");
      return;
    }
    // The answer must hold its status and token; anything shorter is not a login.
    if (openedLength < kLoginAnswerSize) {
      consoleLine("ERROR: login failed.");
      return;
    }
    client->loginAnswerExpected = false;
    // Opened login answer layout: byte 0 is the status, which is printed, and bytes 1–4 are the
    // little-endian token.
    client->token = getU32le(opened + 1);
    consoleLine("  DBG:aesGcmDecrypt error nouth success status:%d token:%u\n", opened[0], client->token);
    // The next pollUmpClient call sees UCS_LOGGED_IN and sends the serial number reads.
    client->status = UCS_LOGGED_IN;
  } else if (frame->type == TSP_UMP) {
    // A TSP_UMP frame arrives here only while the connection is not ready, because
    // processClientPacket sends ready connections' tunnel frames to routeReadyTunnelFrame. These
    // are therefore answers to the login reads.
    TunnelRecord record;
    if (!readTunnelRecord(opened, openedLength, &record)) return;
    // The record must carry the token from the login answer; a record with any other token is
    // reported and not read.
    if (record.token == client->token) {
      processClientUmpPacket(client, record.data, record.length);
    } else {
      consoleLine("ERROR: token diffenent?");
    }
  }
}

// A ready connection's tunnel frame goes to the current task.
void routeReadyTunnelFrame(UmpClient* client, const TspFrame* frame) {
  uint8_t* opened = client->manager->scratch.opened;
  int openedLength = openSealedBody(client, frame, opened);
  TunnelRecord record;
  // openSealedBody returns -1 on failure, so the check below 1 covers both a failed opening and an
  // empty result.
  if (openedLength < 1 || !readTunnelRecord(opened, openedLength, &record)) return;
  UmpManager* manager = client->manager;
  if (manager->onDevicePacket != nullptr) manager->onDevicePacket(manager->userData, record.data, record.length);
}

// Of these two reads, the device serial number answer moves the connection to a ready state, in
// readSerialNumberItem.
void requestLoginReads(UmpClient* client) {
  requestClientGetProp(client, kLoginTagBoardSn);
  requestClientGetProp(client, kLoginTagDeviceSn);
}

void readSerialNumberItem(UmpClient* client, uint8_t tag, const uint8_t* value) {
  const char* text = reinterpret_cast<const char*>(value);
  if (tag == kLoginTagDeviceSn) {
    char shown[kTlvValueCapacity];
    // The copy in shown is only for printing, with a trailing newline removed; g_devicesn keeps
    // the text exactly as received.
    copyText(shown, text);
    if (text[0] != 0) {
      copyText(g_devicesn, text);
      client->status = UCS_AS_OLD_DEV;
      consoleLine(" client->status = UCS_AS_OLD_DEV");
    } else {
      // An empty device serial number clears any value left in g_devicesn by an earlier device.
      memset(g_devicesn, 0, sizeof(g_devicesn));
      client->status = UCS_AS_NEW_DEV;
      consoleLine(" client->status = UCS_AS_NEW_DEV");
    }
    size_t length = strlen(shown);
    if (length > 0 && shown[length - 1] == '\n') shown[length - 1] = 0;
    consoleLine("device sn: %s\n", shown);
  } else if (tag == kLoginTagBoardSn) {
    // The board sn is stored and printed, but it does not change the connection state.
    copyText(g_boardsn, text);
    consoleLine("board sn: %s\n", text);
  } else {
    consoleLine("unknown tag: %d\n", tag);
  }
}

void printInformationItem(uint8_t tag, const uint8_t* value) {
  const char* text = reinterpret_cast<const char*>(value);
  switch (tag) {
    case 24:
      consoleLine("board version: %s\n", text);
      break;
    case 25:
      consoleLine("module sn version: %s\n", text);
      break;
    case 26:
      consoleLine("module model version: %s\n", text);
      break;
    case 28:
      consoleLine("cpu id: %s\n", text);
      break;
    default:
      // Tags other than 24, 25, 26 and 28 are printed as unknown and otherwise ignored.
      consoleLine("unknown tag: %d\n", tag);
  }
}

}  // namespace

void initUmpClient(UmpClient* client, UmpManager* manager, uint32_t ip, int32_t initialStatus) {
  // Keys are released before the memset clears the record; clearing first would lose the pointers
  // to key objects that a reused slot still holds. This is why the record must already be zeroed
  // or set up.
  releaseClientKeys(client);
  memset(client, 0, sizeof(*client));
  client->manager = manager;
  // With no manager, the socket is -1; processClientPacket and requestClientHandshake both return
  // early in that case.
  client->socket = manager != nullptr ? manager->socket : -1;
  client->ip = ip;
  client->status = initialStatus;
  client->requestCounter = kFirstRequestNumber;
  client->deviceAddress.sin_family = AF_INET;
  client->deviceAddress.sin_addr.s_addr = ip;
  client->deviceAddress.sin_port = htons(kDevicePort);
  // The result is not checked here, because requestClientHandshake calls initX509 again and does
  // not send if it fails.
  initX509(client);
}

void reconnectClient(UmpClient* client) {
  if (client != nullptr) client->status = UCS_INIT;
}

void pollUmpClient(UmpClient* client) {
  // Only UCS_INIT and UCS_LOGGED_IN start a step. UCS_WAITING, the two ready states and
  // UCS_AUTH_FAILED are left as they are, so each step is sent once per state change.
  if (client->status == UCS_INIT) {
    consoleLine("  DBG: logging to the device ...");
    requestClientHandshake(client);
    client->status = UCS_WAITING;
  } else if (client->status == UCS_LOGGED_IN) {
    requestLoginReads(client);
    client->status = UCS_WAITING;
  }
}

void processClientPacket(UmpClient* client, const uint8_t* datagram, int length) {
  TspFrame frame;
  if (client->manager == nullptr || !readTspFrame(datagram, length, &frame)) return;
  // Tunnel frames of a ready connection bypass the login handling and go to the current task
  // through onDevicePacket.
  if (frame.type == TSP_UMP && isUmpClientReady(client)) {
    routeReadyTunnelFrame(client, &frame);
    return;
  }
  if (client->status == UCS_WAITING) consoleLine("identing!!!");
  processClientTspPacket(client, &frame);
}

void processClientTspPacket(UmpClient* client, const TspFrame* frame) {
  UmpManager* manager = client->manager;
  if (manager == nullptr) return;
  char* answer = manager->scratch.answer;
  int number = 0;
  // Every callback receives the manager's scratch answer, which is overwritten by the next
  // datagram. A callback must copy the text if it needs it later.
  switch (frame->type) {
    case TSP_AP_INFO:
      handleApInfo(client, frame);
      break;
    case TSP_FACREG_ACK:
      handleRegisterAnswer(client, frame);
      break;
    case TSP_FAB_OPER_ACK:
      if (readLengthPrefixedAnswer(frame, &number, answer) && manager->onFabResponse != nullptr) {
        manager->onFabResponse(manager->userData, number, answer);
      }
      break;
    case TSP_FAC_SIP_TEST_ACK:
      if (readLengthPrefixedAnswer(frame, &number, answer) && manager->onFacSipTestResponse != nullptr) {
        manager->onFacSipTestResponse(manager->userData, number, answer);
      }
      break;
    case TSP_TEST_OPER_ACK:
      // Test answer body: a little-endian u32 number in bytes 0–3, followed by the text.
      if (frame->bodyLength < 4) break;
      copyAnswerText(answer, frame->body + 4, frame->bodyLength - 4);
      if (manager->onTestResponse != nullptr) {
        manager->onTestResponse(manager->userData, static_cast<int>(getU32le(frame->body)), answer);
      }
      break;
    case TSP_FILE_LOAD:
    case TSP_FILE_SAVE:
      // File answers are passed on as the raw body, with no parsing or copying.
      if (manager->onFileResponse != nullptr) {
        manager->onFileResponse(manager->userData, frame->type, frame->body, frame->bodyLength);
      }
      break;
    case TSP_HANDSHAKE:
    case TSP_AUTH_FAIL:
      // A handshake or refusal counts only while a handshake or login request is outstanding;
      // otherwise it is logged and ignored.
      if (!client->loginAnswerExpected) {
        reportUnsolicited(client, frame->type == TSP_HANDSHAKE ? "handshake" : "login refusal");
        break;
      }
      // The flag is cleared before the handler runs, so a duplicate of the same answer is refused.
      // handleHandshake sets it again through requestClientLogin.
      client->loginAnswerExpected = false;
      if (frame->type == TSP_HANDSHAKE) {
        handleHandshake(client, frame);
      } else {
        handleAuthFail(client, frame);
      }
      break;
    default:
      // Every other type goes to handleSealedFrame, including TSP_LOGIN_ACK and the TSP_UMP frames
      // of a connection that is not ready.
      handleSealedFrame(client, frame);
  }
}

void processClientUmpPacket(UmpClient* client, const uint8_t* frame, int length) {
  // Bytes 12–13 of the UMP head hold the command; only UMP_GET_ACK carries property answers, and
  // at least one byte must follow the head for the page.
  if (length < kUmpHeadSize + 1 || getU16le(frame + 12) != UMP_GET_ACK) return;
  uint8_t page = frame[kUmpHeadSize];
  // Page 3 items are only printed. Page 1 items are the serial numbers that set the connection
  // state.
  if (page != 1 && page != 3) return;
  const uint8_t* items = frame + kUmpHeadSize + 1;
  int itemsLength = length - kUmpHeadSize - 1;
  int position = 0;
  uint8_t header[2];
  uint8_t value[kTlvValueCapacity];
  // The loop stops at the first incomplete item or at an item whose tag is 0.
  for (uint8_t tag; (tag = popTlvValue(items, itemsLength, &position, header, value)) != 0;) {
    if (page == 3) {
      printInformationItem(tag, value);
    } else {
      readSerialNumberItem(client, tag, value);
    }
  }
}

long sendClientRequest(UmpClient* client, const uint8_t* frame, int length) {
  // The frame goes to the device's address on port kDevicePort through the manager's socket. The
  // callers shown here ignore the result.
  return sendto(client->socket, frame, static_cast<size_t>(length), 0,
                reinterpret_cast<const sockaddr*>(&client->deviceAddress), sizeof(client->deviceAddress));
}

void requestClientHandshake(UmpClient* client) {
  if (client->manager == nullptr || initX509(client) < 0) return;
  // The buffer is zeroed at declaration, so bytes 0–4 of the handshake head go out as zero.
  uint8_t body[kHandshakeHeadSize + kPublicKeyDerCapacity] = {};
  body[5] = kCryptTypeEcdhAesGcm;
  putU16le(body + 6, static_cast<uint16_t>(client->publicKeyDerLength));
  copyBytes(body + kHandshakeHeadSize, kPublicKeyDerCapacity, client->publicKeyDer,
            static_cast<size_t>(client->publicKeyDerLength));
  uint8_t* frame = client->manager->scratch.handshake;
  // TSP_HANDSHAKE is not TSP_UMP, so build_tsp_body writes a clear frame and frameLength cannot be
  // negative.
  int frameLength = build_tsp_body(frame, body, kHandshakeHeadSize + client->publicKeyDerLength, TSP_HANDSHAKE, client);
  // The flag is set just before sending, so the device's key or refusal is accepted by
  // processClientTspPacket.
  client->loginAnswerExpected = true;
  sendClientRequest(client, frame, frameLength);
  consoleLine("send login request");
}

void requestClientLogin(UmpClient* client) {
  // The login record is 8 bytes: 0x05 in byte 0 and zeros after it. The frame buffer is sized for
  // a sealed body, but TSP_LOGIN travels in clear.
  uint8_t body[kLoginRecordSize] = {0x05};
  uint8_t frame[kTspHeadSize + kLoginRecordSize + kSealOverhead];
  int frameLength = build_tsp_body(frame, body, kLoginRecordSize, TSP_LOGIN, client);
  client->loginAnswerExpected = true;
  sendClientRequest(client, frame, frameLength);
  consoleLine("send login request");
}
