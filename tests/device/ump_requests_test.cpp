// Every request body as it leaves the engine, pinned by literal bytes, and
// the numbering of requests.
#include "device/ump_requests.h"

#include <gtest/gtest.h>

#include <string>

#include "device/ump_client.h"
#include "device_test_support.h"

namespace {

TspFrame frameOf(const Bytes& datagram) {
  TspFrame frame{};
  // Records a failure instead of aborting, so callers go on with whatever frame was read.
  EXPECT_TRUE(readTspFrame(datagram.data(), static_cast<int>(datagram.size()), &frame));
  return frame;
}

Bytes bodyOf(const Bytes& datagram) {
  TspFrame frame = frameOf(datagram);
  return Bytes(frame.body, frame.body + frame.bodyLength);
}

// Opens a sealed TSP_UMP body with the fixture's session key.
Bytes openedBody(const LinkFixture& link, const Bytes& datagram) {
  TspFrame frame = frameOf(datagram);
  uint8_t opened[kDeviceDatagramCapacity];
  int length = 0;
  EXPECT_EQ(0, aesGcmDecrypt(frame.body, frame.bodyLength, link.client->sessionKey, kSessionKeySize, opened, &length));
  return Bytes(opened, opened + length);
}

// The first four body bytes: the request number used by fab, test and FAC SIP requests.
uint32_t numberOf(const Bytes& datagram) { return getU32le(datagram.data() + kTspHeadSize); }
uint32_t seqOf(const Bytes& datagram) {  // clear tunnel record
  // The UMP sequence sits 18 bytes into the UMP head, after the frame head and the tunnel head;
  // this only holds for unsealed records.
  return getU32le(datagram.data() + kTspHeadSize + kTunnelHeadSize + 18);
}

TEST(Requests, TestOperationEndsInCrLf) {
  LinkFixture link;
  // Body: the number 1000 in four bytes, the text, then CR LF, 15 bytes in all.
  requestClientTestOper(link.client, "test_stop");
  const Bytes expected = {0xAE, 0x31, 0x0F, 0x00, 0x60, 0x01, 0xC6, 0xA0, 0x00, 0x00, 0xFF, 0x1F, 0xE8, 0x03,
                          0x00, 0x00, 0x74, 0x65, 0x73, 0x74, 0x5F, 0x73, 0x74, 0x6F, 0x70, 0x0D, 0x0A};
  EXPECT_EQ(expected, link.device.receive());
}

TEST(Requests, FabOperationCarriesLengthAndNul) {
  LinkFixture link;
  testing::internal::CaptureStdout();
  // Body: number, a 2-byte length of 5 counting the NUL, then "ping" and its NUL; 4 + 2 + 5 = 11.
  requestClientFabOper(link.client, "ping");
  EXPECT_EQ("send fab-oper request\n", testing::internal::GetCapturedStdout());
  const Bytes expected = {0xAE, 0x31, 0x0B, 0x00, 0xCF, 0x08, 0x18, 0x7C, 0x00, 0x00, 0x69, 0x86,
                          0xE8, 0x03, 0x00, 0x00, 0x05, 0x00, 0x70, 0x69, 0x6E, 0x67, 0x00};
  EXPECT_EQ(expected, link.device.receive());
}

TEST(Requests, NumbersCountFromOneThousandAcrossKinds) {
  LinkFixture link;
  // The login's two property reads take 1000 and 1001.
  requestClientGetProp(link.client, 5);
  // With no session key these reads go out in clear, so seqOf can read their sequence.
  requestClientGetProp(link.client, 1);
  requestClientFabOper(link.client, "a");
  requestGetProp(link.client, 3, 0x1c);
  requestClientFabOper(link.client, "b");
  requestClientTestOper(link.client, "c");
  requestClientFacSipTest(link.client, 7, nullptr, 0);
  requestClientReboot(link.client);
  // One counter starting at 1000 numbers all kinds of request in call order.
  EXPECT_EQ(1000u, seqOf(link.device.receive()));
  EXPECT_EQ(1001u, seqOf(link.device.receive()));
  EXPECT_EQ(1002u, numberOf(link.device.receive()));
  EXPECT_EQ(1003u, seqOf(link.device.receive()));
  EXPECT_EQ(1004u, numberOf(link.device.receive()));
  EXPECT_EQ(1005u, numberOf(link.device.receive()));
  EXPECT_EQ(1006u, numberOf(link.device.receive()));
  EXPECT_EQ(1007u, seqOf(link.device.receive()));
  // Load, save and registration take no number.
  requestClientLoadFile(link.client, "rssi");
  const uint8_t record[kRegisterRecordSize] = {};
  // The all-zero record only needs to be sent; its content is not checked here.
  requestClientRegister(link.client, record);
  requestClientFabOper(link.client, "d");
  link.device.receive();
  link.device.receive();
  // The load and the registration used no number, so the next fab request gets 1008.
  EXPECT_EQ(1008u, numberOf(link.device.receive()));
}

TEST(Requests, LoginTimeReadGrowsByTheSealWhenTheKeyExists) {
  LinkFixture link;
  requestClientGetProp(link.client, 5);
  const Bytes clear = {0xAE, 0x31, 0x23, 0x00, 0xC5, 0x08, 0x59, 0x76, 0x00, 0x00, 0x30, 0xBA, 0x00, 0x00, 0x00, 0x00,
                       0x1D, 0x00, 0x53, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x04, 0x00,
                       0x05, 0x00, 0x18, 0x07, 0xE8, 0x03, 0x00, 0x00, 0x2E, 0x05, 0x01, 0x05, 0x00, 0x00, 0x00};
  // Without a session key the read is a clear 35-byte body: 6-byte tunnel head, 24-byte UMP head
  // and 5-byte payload.
  EXPECT_EQ(clear, link.device.receive());

  link.giveSession(0, UCS_WAITING);
  // Resetting the counter gives the sealed read the same sequence 1000 as the clear one above.
  link.client->requestCounter = 1000;
  testing::internal::CaptureStdout();
  requestClientGetProp(link.client, 5);
  EXPECT_EQ("send  encrypted tsp data\n", testing::internal::GetCapturedStdout());
  Bytes sealed = link.device.receive();
  // Sealing adds 28 bytes to the 35-byte body, making 63.
  ASSERT_EQ(12u + 63u, sealed.size());
  EXPECT_EQ(63, getU16le(sealed.data() + 2));
  // The body CRC covers the sealed bytes as sent.
  EXPECT_EQ(ap_crc16(sealed.data() + 12, 63), getU16le(sealed.data() + 6));
  // Opening gives back exactly the clear body, token 0 included.
  EXPECT_EQ(Bytes(clear.begin() + 12, clear.end()), openedBody(link, sealed));
}

TEST(Requests, PropertyReadAndWritePayloads) {
  LinkFixture link;
  link.giveSession(0x11223344, UCS_AS_OLD_DEV);
  requestGetProp(link.client, 3, 0x1c);
  const Bytes read = {0x44, 0x33, 0x22, 0x11, 0x1A, 0x00, 0x53, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                      0x00, 0x05, 0x04, 0x00, 0x02, 0x00, 0xE1, 0x9B, 0xE8, 0x03, 0x00, 0x00, 0xC9, 0xB6, 0x03, 0x1C};
  // With a session key the read is sealed and starts with the token 0x11223344, little-endian; the
  // payload holds page 3 and tag 0x1c.
  EXPECT_EQ(read, openedBody(link, link.device.receive()));

  link.client->token = 0;
  link.client->sessionKeyLength = 0;
  // Without token or session key the next request goes out in clear, with number 1001.
  link.client->requestCounter = 1001;
  testing::internal::CaptureStdout();
  // Width 4 carries the 32-bit value; the print shows it in decimal, 3735928559.
  requestSetProp(link.client, 1, 9, 0xDEADBEEF, 4);
  EXPECT_EQ(" page = 1\n tag = 9\n data = 3735928559\n", testing::internal::GetCapturedStdout());
  const Bytes write32 = {0x53, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x05, 0x00, 0x07, 0x00,
                         0x1C, 0x4C, 0xE9, 0x03, 0x00, 0x00, 0x4F, 0x68, 0x01, 0x09, 0x04, 0xDE, 0xAD, 0xBE, 0xEF};
  Bytes body = bodyOf(link.device.receive());
  EXPECT_EQ(write32, Bytes(body.begin() + kTunnelHeadSize, body.end()));

  // Width 3 sends the page alone.
  link.client->requestCounter = 1000;
  requestSetProp(link.client, 2, 9, 77, 3);
  const Bytes pageOnly = {0x53, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x05,
                          0x00, 0x01, 0x00, 0xB2, 0xC1, 0xE8, 0x03, 0x00, 0x00, 0x11, 0xFC, 0x02};
  body = bodyOf(link.device.receive());
  EXPECT_EQ(pageOnly, Bytes(body.begin() + kTunnelHeadSize, body.end()));

  // Tag 28 asks page 3, tag 5 page 1.
  requestClientGetProp(link.client, 28);
  // kTunnelHeadSize + kUmpHeadSize is the first payload byte, the page chosen from the tag.
  EXPECT_EQ(3, bodyOf(link.device.receive())[kTunnelHeadSize + kUmpHeadSize]);
}

TEST(Requests, UpgradeRecordHasTokenAndLengthZero) {
  LinkFixture link;
  link.client->token = 0x55667788;
  // The token is set but there is no session key, so the request goes out in clear; the hash text
  // is longer than 32 characters.
  requestClientUpgrade(link.client, UPGRADE_APP, "0123456789abcdef0123456789abcdefEXTRA", "http://h/x.bin");
  Bytes datagram = link.device.receive();
  // 211 = 6-byte tunnel head + 24-byte UMP head + 181-byte record.
  ASSERT_EQ(12u + 211u, datagram.size());
  Bytes body = bodyOf(datagram);
  const Bytes start = {0, 0, 0, 0, 0, 0, 0x53};
  // Tunnel token and length are both zero although client->token is set, and the UMP frame starts
  // at byte 6.
  EXPECT_EQ(start, Bytes(body.begin(), body.begin() + 7));
  const Bytes head = {0x53, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05,
                      0x0A, 0x11, 0xB5, 0x00, 0xBB, 0x80, 0x00, 0x00, 0x00, 0x00, 0xEF, 0x0D};
  EXPECT_EQ(head, Bytes(body.begin() + 6, body.begin() + 30));
  const uint8_t* record = body.data() + 30;
  // The record starts with a six-character name, then ten zero bytes.
  EXPECT_EQ("Quorin", std::string(reinterpret_cast<const char*>(record)));
  EXPECT_EQ(Bytes(10, 0), Bytes(record + 6, record + 16));
  // Byte 16 holds 3 for UPGRADE_APP, and bytes 17-20 the request number.
  EXPECT_EQ(3, record[16]);
  EXPECT_EQ(1000u, getU32le(record + 17));
  // Only the first 32 characters of the hash are kept.
  EXPECT_EQ("0123456789abcdef0123456789abcdef", std::string(reinterpret_cast<const char*>(record + 21), 32));
  EXPECT_EQ("http://h/x.bin", std::string(reinterpret_cast<const char*>(record + 53)));
  // The URL field runs from byte 53 to 181, 128 bytes, zero-padded after the 14-character URL.
  EXPECT_EQ(Bytes(128 - 14, 0), Bytes(record + 53 + 14, record + 181));
}

TEST(Requests, FacSipDataLengthFollowsTheTestType) {
  struct Case {
    uint8_t type;
    Bytes given;
    Bytes expectedData;
  };
  Bytes long165(165);
  for (size_t i = 0; i < long165.size(); ++i) long165[i] = static_cast<uint8_t>(i + 1);
  const Case cases[] = {
      {3, {0xAA, 0xBB}, Bytes(4, 0)},  // too short to copy: four zero bytes
      {6, {1, 2, 3, 4, 5}, {1, 2, 3, 4}},
      {2, {9}, {9}},
      {7, {1, 2}, {}},
      {1, long165, long165},
      {5, Bytes(31, 7), Bytes(32, 0)},
      {9, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {9, {}, {}},
  };
  for (const Case& c : cases) {
    LinkFixture link;
    requestClientFacSipTest(link.client, c.type, c.given.empty() ? nullptr : c.given.data(),
                            static_cast<uint16_t>(c.given.size()));
    Bytes body = bodyOf(link.device.receive());
    ASSERT_GE(body.size(), 7u);
    // Body: 4-byte number, the type, a 2-byte data length, then the data.
    EXPECT_EQ(1000u, getU32le(body.data())) << int(c.type);
    EXPECT_EQ(c.type, body[4]);
    EXPECT_EQ(c.expectedData.size(), getU16le(body.data() + 5)) << int(c.type);
    EXPECT_EQ(c.expectedData, Bytes(body.begin() + 7, body.end())) << int(c.type);
  }
  LinkFixture link;
  const Bytes tooLong(kFacSipDataMax + 1, 1);
  // A request one byte over kFacSipDataMax is dropped and nothing is sent.
  requestClientFacSipTest(link.client, 9, tooLong.data(), static_cast<uint16_t>(tooLong.size()));
  EXPECT_TRUE(link.device.idle());
}

TEST(Requests, FileRecordLimitIsFourThousandBytes) {
  LinkFixture link;
  Bytes record(4000, 0x5A);
  // Exactly 4000 bytes go out as the whole body.
  requestClientSaveFile(link.client, record.data(), 4000);
  Bytes sent = link.device.receive();
  EXPECT_EQ(TSP_FILE_SAVE, getU16le(sent.data() + 4));
  EXPECT_EQ(record, bodyOf(sent));
  record.push_back(0);
  testing::internal::CaptureStdout();
  // 4001 bytes print the error and send nothing.
  requestClientSaveFile(link.client, record.data(), 4001);
  EXPECT_EQ("  ERR: save file buffer overflow!\n", testing::internal::GetCapturedStdout());
  EXPECT_TRUE(link.device.idle());
}

TEST(Requests, LoadRequestCarriesTheNameAtOffsetEight) {
  LinkFixture link;
  requestClientLoadFile(link.client, "tssi_200m_2tx");
  // A 32-byte body: eight zero bytes, then the name from byte 8, padded with NULs.
  const Bytes expected = {0xAE, 0x31, 0x20, 0x00, 0x07, 0x01, 0x0B, 0xDE, 0x00, 0x00, 0x27, 0x63, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x74, 0x73, 0x73, 0x69, 0x5F, 0x32, 0x30, 0x30, 0x6D, 0x5F,
                          0x32, 0x74, 0x78, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(expected, link.device.receive());
  requestClientLoadFile(link.client, "abcdefghijklmnopqrstuvwxyz");
  Bytes body = bodyOf(link.device.receive());
  ASSERT_EQ(32u, body.size());
  // A 26-letter name is cut to 23 characters so the NUL fits in the 24-byte field.
  EXPECT_EQ("abcdefghijklmnopqrstuvw", std::string(reinterpret_cast<const char*>(body.data() + 8)));
}

TEST(Requests, RegistrationAndRebootBodies) {
  LinkFixture link;
  uint8_t record[kRegisterRecordSize];
  for (int i = 0; i < kRegisterRecordSize; ++i) record[i] = static_cast<uint8_t>(i);
  testing::internal::CaptureStdout();
  requestClientRegister(link.client, record);
  EXPECT_EQ("send facreg request\n", testing::internal::GetCapturedStdout());
  Bytes sent = link.device.receive();
  EXPECT_EQ(TSP_FACREG, getU16le(sent.data() + 4));
  // The body is the record as given, with no request number.
  EXPECT_EQ(Bytes(record, record + kRegisterRecordSize), bodyOf(sent));

  // Registration stays in clear after login.
  link.giveSession(1, UCS_AS_NEW_DEV);
  requestClientRegister(link.client, record);
  EXPECT_EQ(Bytes(record, record + kRegisterRecordSize), bodyOf(link.device.receive()));
}

TEST(Requests, NoTargetSendsNothing) {
  LinkFixture link;
  // Each request function returns without sending when given no client.
  requestClientFabOper(nullptr, "x");
  requestClientTestOper(nullptr, "x");
  requestClientFacSipTest(nullptr, 1, nullptr, 0);
  requestClientSaveFile(nullptr, nullptr, 0);
  requestClientLoadFile(nullptr, "x");
  requestClientGetProp(nullptr, 1);
  requestGetProp(nullptr, 1, 1);
  requestSetProp(nullptr, 1, 1, 1, 1);
  requestClientReboot(nullptr);
  requestClientUpgrade(nullptr, 2, "", "");
  requestClientRegister(nullptr, nullptr);
  EXPECT_TRUE(link.device.idle());
}

}  // namespace
