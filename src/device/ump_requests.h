// The requests the tasks send to a device over its connection. Each builds
// one body, frames it (TSP_UMP bodies sealed once the session key exists) and
// sends one datagram; none waits. Answers come back through the UmpManager's
// callbacks:
//   fab operation  -> TSP_FAB_OPER_ACK      -> onFabResponse (number, JSON text)
//   test operation -> TSP_TEST_OPER_ACK     -> onTestResponse (number, text)
//   fac_sip test   -> TSP_FAC_SIP_TEST_ACK  -> onFacSipTestResponse (number, text)
//   file save/load -> TSP_FILE_SAVE/LOAD    -> onFileResponse (type, record)
//   property read/write, reboot, upgrade -> UMP frames (UMP_GET_ACK,
//     UMP_UPGRADE_STATUS, ...) -> onDevicePacket once the connection is ready
//   registration   -> TSP_FACREG_ACK        -> the connection's registerResult
//
// Numbering: each connection counts from 1000; fab, test and fac_sip requests
// carry the number in their first four body bytes, property reads, writes and
// the reboot in the UMP head's seq, the upgrade at offset 17 of its record.
//
// Every operation does nothing when client is null, so a task started without
// a ready target cannot send through a dangling connection.
#pragma once

#include <cstdint>

struct UmpClient;

constexpr int kFabOperTextMax = 1005;     // characters of a fab-operation text
constexpr int kTestOperTextMax = 1006;    // characters of a test-operation text
constexpr int kFacSipDataMax = 2029;      // data bytes of a fac_sip test
constexpr int kFileRecordMax = 4000;      // bytes of a file record to save
constexpr int kFileRecordHeadSize = 32;   // file record head before the data
constexpr int kFileNameMax = 23;          // characters of a file name in a load request
constexpr int kRegisterRecordSize = 132;  // factory registration record
constexpr int kUpgradeRecordSize = 181;   // UMP_UPGRADE payload
constexpr int kUpgradeUrlMax = 127;       // characters of the image URL

enum UpgradeKind : uint8_t {
  UPGRADE_MCU = 2,  // MCU firmware
  UPGRADE_APP = 3,  // application software
};

// Takes the connection's next request number.
uint32_t takeRequestNumber(UmpClient* client);

// TSP_FAB_OPER: number, u16 length (text + NUL), text with NUL. Prints
// "send fab-oper request". Texts longer than kFabOperTextMax are refused.
void requestClientFabOper(UmpClient* client, const char* text);
// TSP_TEST_OPER: number, text, CR LF. Texts longer than kTestOperTextMax are refused.
void requestClientTestOper(UmpClient* client, const char* text);
// TSP_FAC_SIP_TEST: number, type, u16 L, L data bytes; L is fixed by the type
// (1, 4: 165; 2: 1; 3, 6: 4; 5, 8: 32; 7: 0), the data zero-filled and the
// caller's bytes copied only when at least L are given. Other types send the
// caller's bytes as they are (at most kFacSipDataMax).
void requestClientFacSipTest(UmpClient* client, uint8_t testType, const uint8_t* data, uint16_t length);
// TSP_FILE_SAVE with the file record unchanged; records over 4000 bytes print
// "  ERR: save file buffer overflow!" and are not sent.
void requestClientSaveFile(UmpClient* client, const uint8_t* record, int length);
// TSP_FILE_LOAD: 32 bytes, the name (at most 23 characters) at offset 8.
void requestClientLoadFile(UmpClient* client, const char* name);
// Login-time property read: page 1 for tags 1 and 5, page 3 otherwise;
// payload page, tag, 0, 0, 0.
void requestClientGetProp(UmpClient* client, uint8_t tag);
// The page requestClientGetProp reads tag from.
uint8_t clientPropertyPage(uint8_t tag);
// Property read: payload page, tag.
void requestGetProp(UmpClient* client, uint8_t page, uint8_t tag);
// Property write: page and one TLV item of size 1, 2 or 4 (any other size
// sends the page alone).
void requestSetProp(UmpClient* client, uint8_t page, uint8_t tag, uint32_t value, int size);
// UMP_REBOOT: 0x01 and nine zero bytes.
void requestClientReboot(UmpClient* client);
// UMP_UPGRADE: the 181-byte record with kind, number, the first 32 characters
// of md5 and the URL (at most 127 characters); tunnel token 0, len 0, seq 0.
void requestClientUpgrade(UmpClient* client, uint8_t kind, const char* md5, const char* url);
// TSP_FACREG with the caller's 132-byte registration record. Prints
// "send facreg request".
void requestClientRegister(UmpClient* client, const uint8_t* record);
