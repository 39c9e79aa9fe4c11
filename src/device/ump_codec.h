// The device protocol's three layers: the TSP frame (12-byte head and a body),
// the tunnel record that carries one UMP frame inside a TSP_UMP body, and the
// UMP frame (24-byte head and payload) with TLV property items. Every field is
// written and read byte by byte; nothing here trusts a length it was not given.
#pragma once

#include <cstdint>

struct UmpClient;

// TSP message types.
enum TspType : uint16_t {
  TSP_FILE_LOAD = 0x0107,
  TSP_FILE_SAVE = 0x0108,
  TSP_TEST_OPER = 0x0160,
  TSP_TEST_OPER_ACK = 0x0161,
  TSP_HANDSHAKE = 0x08C1,
  TSP_LOGIN = 0x08C2,
  TSP_LOGIN_ACK = 0x08C3,
  TSP_AUTH_FAIL = 0x08C4,
  TSP_UMP = 0x08C5,
  TSP_AP_INFO = 0x08C8,
  TSP_FACREG = 0x08CB,
  TSP_FACREG_ACK = 0x08CC,
  TSP_FAB_OPER = 0x08CF,
  TSP_FAB_OPER_ACK = 0x08D0,
  TSP_FAC_SIP_TEST = 0x08D3,
  TSP_FAC_SIP_TEST_ACK = 0x08D4,
};

// UMP commands.
enum UmpCmd : uint16_t {
  UMP_GET = 0x0004,
  UMP_SET = 0x0005,
  UMP_GET_ACK = 0x0006,
  UMP_REBOOT = 0x1104,
  UMP_UPGRADE = 0x110A,
  UMP_UPGRADE_STATUS = 0x110F,
  UMP_MESH_TOPO = 0x1111,
  UMP_MESH_MEASURE = 0x111A,
};

constexpr uint16_t kTspMagic = 0x31AE;
constexpr int kTspHeadSize = 12;               // st_tsp_head
constexpr int kUmpHeadSize = 24;               // st_ump_head
constexpr int kTunnelHeadSize = 6;             // st_tsp_ump_payload before its data
constexpr uint8_t kUmpMagic = 0x53;            // 'S'
constexpr uint8_t kUmpHdrFlags = 0x05;         // low nibble 5, high nibble 0
constexpr int kSealOverhead = 28;              // 12-byte IV + 16-byte tag
constexpr int kTlvValueCapacity = 256;         // a value of up to 255 bytes and its NUL
constexpr int kDeviceDatagramCapacity = 6144;  // receive buffers; at most 6143 bytes are read

// CRC-16/CCITT-FALSE (poly 0x1021, init 0xFFFF, no reflection, no final XOR).
uint16_t ap_crc16(const uint8_t* data, int length);

// Writes a clear TSP frame (head + body) into out, which must hold
// kTspHeadSize + length bytes. Returns the frame length.
int writeTspFrame(uint8_t* out, uint16_t type, const uint8_t* body, int length);
// Seals body with key (Part of the link security) and writes the frame; out
// must hold kTspHeadSize + length + kSealOverhead bytes. Returns the frame
// length, or a negative code when sealing failed (nothing is to be sent).
int writeSealedTspFrame(uint8_t* out, uint16_t type, const uint8_t* body, int length, const uint8_t* key,
                        int keyLength);
// The connection's framing rule: a TSP_UMP body is sealed once the connection
// has a session key, every other type travels in clear. out must hold
// kTspHeadSize + length + kSealOverhead bytes. Returns the frame length, or a
// negative code when sealing failed.
int build_tsp_body(uint8_t* out, const uint8_t* body, int length, uint16_t type, UmpClient* client);

// Fills the 24-byte UMP head for a payload that the caller places right after
// it. Returns length + 24.
int fille_ump_head(uint8_t* head, uint16_t cmd, uint32_t seq, const uint8_t* payload, int length);

// TLV writers: tag, length (1, 2 or 4), value. 16-bit values go low byte
// first, 32-bit values high byte first. Return the position after the item.
int appendInt8Tlv(uint8_t* buffer, int position, uint8_t tag, uint8_t value);
int appendInt16Tlv(uint8_t* buffer, int position, uint8_t tag, uint16_t value);
int appendInt32Tlv(uint8_t* buffer, int position, uint8_t tag, uint32_t value);
// Reads the item at *position of data[0..length): copies its value into
// value (kTlvValueCapacity bytes, NUL added), tag and length into header and
// advances *position. Returns the tag, or 0 when no complete item remains (the
// position is then unchanged).
uint8_t popTlvValue(const uint8_t* data, int length, int* position, uint8_t header[2], uint8_t* value);

// Reads hex text two characters at a time into out (capacity bytes at most);
// *outLength counts the bytes written. A pair that is not hexadecimal prints
// "hex conver error." and stores 0 for it.
void hex2bin(const char* hex, uint8_t* out, int capacity, int* outLength);

// A received TSP frame after the length checks.
struct TspFrame {
  uint16_t type;
  int bodyLength;
  const uint8_t* body;
};
// The receive checks: false when the datagram is shorter than the head or than
// the head plus body_len (dropped without a message). Bytes beyond the body
// are ignored; magic and CRCs are not checked.
bool readTspFrame(const uint8_t* datagram, int length, TspFrame* frame);

// An opened tunnel record after its checks.
struct TunnelRecord {
  uint32_t token;
  int length;  // len: bytes of the UMP frame
  const uint8_t* data;
};
// The tunnel checks: an opened length below 1 fails silently; a record whose
// len runs beyond the opened bytes or whose data does not start with the UMP
// magic prints the diagnostic lines and a dump, and fails.
bool readTunnelRecord(const uint8_t* opened, int openedLength, TunnelRecord* record);
// Writes a tunnel record (token, len, UMP frame) into out; returns its length.
int writeTunnelRecord(uint8_t* out, uint32_t token, uint16_t len, const uint8_t* frame, int frameLength);
