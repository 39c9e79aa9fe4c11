// Frame, head, tunnel and TLV layouts pinned by literal bytes from the wire
// tables, and the receive checks on malformed datagrams.
#include "device/ump_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "device_test_support.h"

namespace {

// Copies the text without its NUL.
Bytes bytesOf(const char* text) { return Bytes(text, text + strlen(text)); }

TEST(Crc16, CheckValueAndEmptyInput) {
  // 0x29B1 is the check value of the CRC-16 variant with initial value 0xFFFF (CCITT-FALSE); with
  // no input the initial value comes back, even for a null pointer.
  EXPECT_EQ(0x29B1, ap_crc16(reinterpret_cast<const uint8_t*>("123456789"), 9));
  EXPECT_EQ(0xFFFF, ap_crc16(nullptr, 0));
}

TEST(TspFrame, ClearFramesMatchTheWireTable) {
  struct Case {
    const char* name;
    uint16_t type;
    Bytes body;
    Bytes expected;
  };
  // The "login record" bytes are the same datagram the client test expects as kLoginRequest.
  const Case cases[] = {
      {"login record", TSP_LOGIN, {0x05, 0, 0, 0, 0, 0, 0, 0}, {0xAE, 0x31, 0x08, 0x00, 0xC2, 0x08, 0x80,
                                                                0x79, 0x00, 0x00, 0xF3, 0xA8, 0x05, 0x00,
                                                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      // An empty body carries body_crc 0xFFFF.
      {"empty body", TSP_FILE_LOAD, {}, {0xAE, 0x31, 0x00, 0x00, 0x07, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x05, 0xFC}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, clearFrame(c.type, c.body)) << c.name;
  }
}

TEST(UmpHead, FilledByTheHeadRules) {
  // Reboot: 0x01 and nine zeros, seq 1000.
  const Bytes reboot = {0x53, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05,
                        0x04, 0x11, 0x0A, 0x00, 0x7C, 0x8E, 0xE8, 0x03, 0x00, 0x00, 0x24, 0xB7,
                        0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  // 34 bytes: a 24-byte UMP head and the 10-byte payload.
  EXPECT_EQ(reboot, umpFrame(UMP_REBOOT, 1000, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  uint8_t head[kUmpHeadSize];
  const uint8_t payload[3] = {1, 2, 3};
  // Returns the head size plus the payload length: 24 + 3 = 27.
  EXPECT_EQ(27, fille_ump_head(head, UMP_GET, 7, payload, 3));
}

TEST(Tlv, AppendWritesTagLengthAndValue) {
  uint8_t buffer[16] = {};
  int position = appendInt8Tlv(buffer, 0, 9, 0xAB);
  position = appendInt16Tlv(buffer, position, 7, 0x1234);
  // Each append returns the next write position. The expected bytes show the 16-bit value written
  // low byte first and the 32-bit value high byte first.
  position = appendInt32Tlv(buffer, position, 7, 0x12345678);
  const Bytes expected = {0x09, 0x01, 0xAB, 0x07, 0x02, 0x34, 0x12, 0x07, 0x04, 0x12, 0x34, 0x56, 0x78};
  EXPECT_EQ(expected, Bytes(buffer, buffer + position));
}

TEST(Tlv, PopReadsItemsUntilTheListEnds) {
  const uint8_t data[] = {0x01, 0x03, 0x41, 0x42, 0x43, 0x05, 0x00};
  int position = 0;
  uint8_t header[2];
  uint8_t value[kTlvValueCapacity];
  // Returns the tag, fills header with tag and length, and NUL-terminates the value, so it reads
  // as a C string.
  EXPECT_EQ(1, popTlvValue(data, sizeof(data), &position, header, value));
  EXPECT_STREQ("ABC", reinterpret_cast<char*>(value));
  EXPECT_EQ(3, header[1]);
  // A zero-length item gives an empty string.
  EXPECT_EQ(5, popTlvValue(data, sizeof(data), &position, header, value));
  EXPECT_STREQ("", reinterpret_cast<char*>(value));
  // At the end of the data it returns 0; position 7 shows every byte was consumed.
  EXPECT_EQ(0, popTlvValue(data, sizeof(data), &position, header, value));
  EXPECT_EQ(7, position);
}

TEST(Tlv, TruncatedItemsEndTheListWithoutMovingThePosition) {
  struct Case {
    const char* name;
    Bytes data;
  };
  const Case cases[] = {
      {"declared length beyond the data", {0x01, 0x05, 0x41, 0x42}},
      {"lone tag byte", {0x01}},
      {"nothing", {}},
  };
  for (const Case& c : cases) {
    int position = 0;
    uint8_t header[2] = {9, 9};
    uint8_t value[kTlvValueCapacity];
    // A truncated item returns 0, keeps the position and sets header[0] to 0, overwriting the
    // preset 9.
    EXPECT_EQ(0, popTlvValue(c.data.data(), static_cast<int>(c.data.size()), &position, header, value)) << c.name;
    EXPECT_EQ(0, position) << c.name;
    EXPECT_EQ(0, header[0]) << c.name;
  }
  // A full 255-byte value fits the value buffer with its NUL.
  Bytes longItem(257, 'x');
  longItem[0] = 3;
  longItem[1] = 255;
  int position = 0;
  uint8_t header[2];
  uint8_t value[kTlvValueCapacity];
  // A 2-byte header plus 255 value bytes is 257; the NUL at value[255] shows kTlvValueCapacity
  // holds at least 256.
  EXPECT_EQ(3, popTlvValue(longItem.data(), 257, &position, header, value));
  EXPECT_EQ(0, value[255]);
}

TEST(Hex2Bin, ReadsPairsAndKeepsCountingBadOnes) {
  struct Case {
    const char* hex;
    Bytes expected;
  };
  const Case cases[] = {
      {"", {}},
      {"00ff7A", {0x00, 0xFF, 0x7A}},
      {"0g11", {0x00, 0x11}},  // a bad pair still counts as one byte
      {"abc", {0xAB, 0x0C}},   // a final single character is one digit
  };
  for (const Case& c : cases) {
    uint8_t out[8] = {};
    // Preset to -1 so the test proves hex2bin always writes the length.
    int length = -1;
    hex2bin(c.hex, out, sizeof(out), &length);
    // For "0g11" the bad pair becomes 0x00 and still counts; for "abc" the lone 'c' becomes 0x0C.
    EXPECT_EQ(c.expected, Bytes(out, out + length)) << c.hex;
  }
  uint8_t small[2];
  int length = 0;
  // Ten hex characters would give five bytes, but the count stops at the 2-byte capacity.
  hex2bin("0102030405", small, sizeof(small), &length);
  EXPECT_EQ(2, length);
}

TEST(ReceiveChecks, FrameLengthsAreCheckedAgainstTheDatagram) {
  Bytes exact = clearFrame(TSP_AP_INFO, {});
  TspFrame frame;
  // A frame with an empty body is exactly its 12-byte head; 11 bytes are rejected.
  EXPECT_TRUE(readTspFrame(exact.data(), 12, &frame));
  EXPECT_EQ(0, frame.bodyLength);
  EXPECT_FALSE(readTspFrame(exact.data(), 11, &frame));
  Bytes withBody = clearFrame(TSP_TEST_OPER_ACK, bytesOf("abcdef"));
  // One byte short of the declared body is rejected.
  EXPECT_FALSE(readTspFrame(withBody.data(), static_cast<int>(withBody.size()) - 1, &frame));
  withBody.push_back(0x77);  // trailing bytes are ignored
  ASSERT_TRUE(readTspFrame(withBody.data(), static_cast<int>(withBody.size()), &frame));
  // The body length comes from the frame head, not from the datagram size.
  EXPECT_EQ(6, frame.bodyLength);
  EXPECT_EQ(TSP_TEST_OPER_ACK, frame.type);
}

TEST(ReceiveChecks, TunnelRecordsAreCheckedBeforeUse) {
  Bytes good = tunnel(0x01020304, umpFrame(UMP_GET_ACK, 1, {1}));
  TunnelRecord record;
  ASSERT_TRUE(readTunnelRecord(good.data(), static_cast<int>(good.size()), &record));
  EXPECT_EQ(0x01020304u, record.token);
  // 25 = 24-byte UMP head + 1-byte payload; data points at the UMP frame after the 6-byte tunnel
  // head.
  EXPECT_EQ(25, record.length);
  EXPECT_EQ(0x53, record.data[0]);

  // A zero length is rejected.
  EXPECT_FALSE(readTunnelRecord(good.data(), 0, &record));

  struct Case {
    const char* name;
    Bytes opened;
  };
  Bytes badMagic = good;
  badMagic[6] = 0x54;
  Bytes longLen = good;
  // The low byte of the tunnel length, set to 64, runs past the 31 bytes present.
  longLen[4] = 0x40;
  const Case cases[] = {
      {"data not starting with 0x53", badMagic},
      {"len beyond the opened bytes", longLen},
      {"too short for any data", {1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    // Every rejection prints its diagnostics along with the error.
    EXPECT_FALSE(readTunnelRecord(c.opened.data(), static_cast<int>(c.opened.size()), &record)) << c.name;
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("plainlen = ")) << c.name;
    EXPECT_NE(std::string::npos, out.find("  ERR: tsp-ump decryption error\n> ts-ump decrypt error len:")) << c.name;
  }
  testing::internal::CaptureStdout();
  readTunnelRecord(badMagic.data(), static_cast<int>(badMagic.size()), &record);
  std::string out = testing::internal::GetCapturedStdout();
  // For badMagic the 31 opened bytes equal 6 + 25, so only the first data byte, printed in hex as
  // 54, fails.
  EXPECT_NE(std::string::npos,
            out.find("plainlen = 31\nump_payload->len + sizeof(st_tsp_ump_payload = 31\nump_payload->data[0] = 54\n"
                     "ump_payload->len = 25\nump_head->pload_len + sizeof(st_ump_head) = 25\n"));
}

}  // namespace
