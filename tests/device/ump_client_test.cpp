// The connection's login against a small in-process device, the routing of
// answers to the callbacks, and what happens to malformed datagrams.
#include "device/ump_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/serial_numbers.h"
#include "device_test_support.h"

namespace {

// The device's half of the key agreement, done with the same primitives.
struct TestDevice {
  // The device's own key pair; the constructor encodes it into der, answerHandshake sends that DER
  // back and computes the shared secret with it.
  ecc_key* key = newEccKey();
  // Filled from the engine's handshake by setRemotePublicKey in answerHandshake; the destructor
  // frees both keys, so copying a TestDevice would free the same keys twice.
  ecc_key* engineKey = newEccKey();
  uint8_t der[kEccDerCapacity] = {};
  // Set once by the constructor from makeEccKeyDer and sent as the key length in bytes 6-7 of the
  // handshake answer.
  int derLength = 0;
  // Stays zero until answerHandshake derives it, so loginAck and propertyAnswer only produce
  // frames the engine can open after a handshake.
  uint8_t sessionKey[kSessionKeySize] = {};

  TestDevice() { derLength = makeEccKeyDer(key, der, sizeof(der)); }
  ~TestDevice() {
    freeEccKey(key);
    freeEccKey(engineKey);
  }
  // Reads the engine's handshake and answers with the device's key.
  Bytes answerHandshake(const Bytes& request, uint8_t cryptType = 1) {
    TspFrame frame{};
    EXPECT_TRUE(readTspFrame(request.data(), static_cast<int>(request.size()), &frame));
    EXPECT_EQ(TSP_HANDSHAKE, frame.type);
    // Same body layout as the engine's handshake pinned in
    // HandshakeSendsTheOwnKeyWithCryptTypeOne: byte 5 crypt type, bytes 6-7 key length
    // little-endian, key DER from byte 8.
    int length = getU16le(frame.body + 6);
    EXPECT_EQ(0, setRemotePublicKey(frame.body + 8, length, engineKey));
    uint8_t shared[kSharedSecretSize];
    // Both sides reach the same 32-byte secret from their own private key and the other's public
    // key, which is why logIn can compare the two derived session keys byte for byte.
    EXPECT_EQ(32, getEccSharedKey(shared, key, engineKey));
    uint8_t table[kKeyTableSize] = {};
    EXPECT_EQ(0, deriveSessionKey(table, shared, 32, sessionKey));
    // Mirrors the engine's layout with bytes 0-4 left zero; for a 91-byte DER, the size of the
    // engine's own key, the body is 99 bytes.
    Bytes body(8 + static_cast<size_t>(derLength), 0);
    // The refusals test passes 2 here, which makes the engine reject the answer and send nothing
    // further.
    body[5] = cryptType;
    putU16le(body.data() + 6, static_cast<uint16_t>(derLength));
    std::copy(der, der + derLength, body.begin() + 8);
    // Sent in clear because no session key exists yet on either side.
    return clearFrame(TSP_HANDSHAKE, body);
  }
  Bytes loginAck(uint32_t token) {
    // Five bytes: byte 0 left zero and the token in bytes 1-4; the short-answer case delivers only
    // two bytes, which the engine refuses.
    Bytes body = {0, 0, 0, 0, 0};
    putU32le(body.data() + 1, token);
    return sealedFrame(TSP_LOGIN_ACK, body, sessionKey);
  }
  Bytes propertyAnswer(uint32_t token, uint8_t page, uint8_t tag, const std::string& value) {
    // One property item as the engine reads it: the page, then a tag-length-value item. It goes
    // into a UMP_GET_ACK frame with sequence 1, inside a tunnel record that carries the token,
    // sealed with the session key.
    Bytes payload = {page, tag, static_cast<uint8_t>(value.size())};
    payload.insert(payload.end(), value.begin(), value.end());
    return sealedFrame(TSP_UMP, tunnel(token, umpFrame(UMP_GET_ACK, 1, payload)), sessionKey);
  }
};

// The exact clear datagram the engine sends right after accepting the handshake; it equals
// clearFrame(TSP_LOGIN, {5,0,0,0,0,0,0,0}) as pinned in ump_codec_test. It travels unsealed
// although the session key already exists at that point.
const Bytes kLoginRequest = {0xAE, 0x31, 0x08, 0x00, 0xC2, 0x08, 0x80, 0x79, 0x00, 0x00,
                             0xF3, 0xA8, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Handshake, key agreement and login answer; leaves the connection in
// UCS_LOGGED_IN with the token.
void logIn(LinkFixture& link, TestDevice& device, uint32_t token) {
  // The first poll starts the login: it sends the handshake and moves the connection to
  // UCS_WAITING.
  pollUmpClient(link.client);
  ASSERT_EQ(UCS_WAITING, link.client->status);
  // The device answers with its own DER key; delivering that answer makes the engine derive its
  // session key.
  link.deliver(device.answerHandshake(link.device.receive()));
  // The engine follows the handshake answer at once with the login request; no poll is needed in
  // between.
  ASSERT_EQ(kLoginRequest, link.device.receive());
  ASSERT_EQ(kSessionKeySize, link.client->sessionKeyLength);
  // If the two derivations differed, every sealed frame below would fail to open.
  EXPECT_EQ(0, memcmp(device.sessionKey, link.client->sessionKey, kSessionKeySize));
  // The sealed login answer moves the connection to UCS_LOGGED_IN and copies the token from bytes
  // 1-4 into client->token.
  link.deliver(device.loginAck(token));
  ASSERT_EQ(UCS_LOGGED_IN, link.client->status);
  EXPECT_EQ(token, link.client->token);
}

TEST(Login, HandshakeSendsTheOwnKeyWithCryptTypeOne) {
  LinkFixture link;
  testing::internal::CaptureStdout();
  pollUmpClient(link.client);
  // The first poll prints both lines, so the handshake is sent within that call.
  EXPECT_EQ("  DBG: logging to the device ...\nsend login request\n", testing::internal::GetCapturedStdout());
  Bytes first = link.device.receive();
  // A 12-byte frame head, an 8-byte handshake head and the 91-byte DER of the engine's public key.
  ASSERT_EQ(12u + 8u + 91u, first.size());
  // The frame type sits at bytes 4-5 of the frame head, little-endian.
  EXPECT_EQ(TSP_HANDSHAKE, getU16le(first.data() + 4));
  // Crypt type 1 in byte 5 and key length 91 as little-endian bytes 6-7; bytes 0-4 are zero.
  const Bytes head = {0, 0, 0, 0, 0, 1, 91, 0};
  EXPECT_EQ(head, Bytes(first.begin() + 12, first.begin() + 20));
  EXPECT_EQ(Bytes(link.client->publicKeyDer, link.client->publicKeyDer + 91), Bytes(first.begin() + 20, first.end()));
  // A reconnect sends a new handshake with a new key.
  link.client->status = UCS_AS_OLD_DEV;
  // The status is forced to a logged-in value first, so this covers reconnecting a working session
  // rather than a fresh one.
  reconnectClient(link.client);
  pollUmpClient(link.client);
  Bytes second = link.device.receive();
  ASSERT_EQ(first.size(), second.size());
  // The lengths match but the key bytes differ, so each reconnect makes a new key pair rather than
  // resending the old one.
  EXPECT_NE(Bytes(first.begin() + 20, first.end()), Bytes(second.begin() + 20, second.end()));
  // Nothing more until the device answers: no time-out, no resend.
  pollUmpClient(link.client);
  EXPECT_TRUE(link.device.idle());
}

TEST(Login, NewAndOldDevicesFollowTheSerialNumberAnswers) {
  struct Case {
    const char* deviceSn;
    int expectedStatus;
    const char* expectedDeviceSn;
    const char* consoleLine;
  };
  // An empty device serial number makes the connection a new device; any other text makes it an
  // old device. The answer's text is stored in g_devicesn as given, newline included.
  const Case cases[] = {
      {"", UCS_AS_NEW_DEV, "", " client->status = UCS_AS_NEW_DEV\ndevice sn: \n"},
      {"D456\n", UCS_AS_OLD_DEV, "D456\n", " client->status = UCS_AS_OLD_DEV\ndevice sn: D456\n"},
  };
  for (const Case& c : cases) {
    LinkFixture link;
    TestDevice device;
    // Presetting "stale" proves the answer overwrites g_devicesn even with an empty value;
    // clearing g_boardsn proves the board number comes from the answer.
    copyText(g_devicesn, "stale");
    memset(g_boardsn, 0, sizeof(g_boardsn));
    logIn(link, device, 0xA1B2C3D4);
    // This poll sends both property reads and leaves the status at UCS_WAITING until they are
    // answered.
    pollUmpClient(link.client);
    EXPECT_EQ(UCS_WAITING, link.client->status);
    // Two sealed reads: board serial number first, then device serial number.
    for (uint8_t tag : {5, 1}) {
      Bytes request = link.device.receive();
      TspFrame frame{};
      ASSERT_TRUE(readTspFrame(request.data(), static_cast<int>(request.size()), &frame));
      uint8_t opened[256];
      int length = 0;
      // Only the device's session key opens the reads, which shows they are sealed.
      ASSERT_EQ(0, aesGcmDecrypt(frame.body, frame.bodyLength, device.sessionKey, kSessionKeySize, opened, &length));
      // 35 bytes: a 6-byte tunnel head (token and length), a 24-byte UMP head and a 5-byte
      // payload; opened[6 + 25] is the payload's second byte, the tag after the page.
      ASSERT_EQ(35, length);
      // The tunnel token is the one the login answer handed out.
      EXPECT_EQ(0xA1B2C3D4u, getU32le(opened));
      EXPECT_EQ(tag, opened[6 + 25]);
    }
    // The board answer is stored but does not change the status; only the device serial number
    // answer ends the wait.
    link.deliver(device.propertyAnswer(0xA1B2C3D4, 1, 5, "B123"));
    EXPECT_STREQ("B123", g_boardsn);
    EXPECT_EQ(UCS_WAITING, link.client->status);
    testing::internal::CaptureStdout();
    link.deliver(device.propertyAnswer(0xA1B2C3D4, 1, 1, c.deviceSn));
    EXPECT_EQ(std::string("identing!!!\n") + c.consoleLine, testing::internal::GetCapturedStdout());
    EXPECT_EQ(c.expectedStatus, link.client->status);
    EXPECT_STREQ(c.expectedDeviceSn, g_devicesn);
    // Answers read during login reach no callback.
    EXPECT_TRUE(recorded().empty());
  }
}

TEST(Login, RefusalsAndBrokenAnswersEndInTheirStates) {
  struct Case {
    const char* name;
    int expectedStatus;
    const char* consoleText;
  };
  const Case cases[] = {
      {"auth fail", UCS_AUTH_FAILED, "ERROR: auth fail ret:7 msg:locked\n"},
      {"bad crypt type", UCS_WAITING, "ERROR: unknonw crypt type."},
      {"corrupt login answer", UCS_WAITING, "ERROR: login failed."},
      {"short login answer", UCS_WAITING, "ERROR: login failed."},
      {"wrong token", UCS_WAITING, "ERROR: token diffenent?"},
      {"undecodable key", UCS_WAITING, "ERROR setRemotePublicKey: "},
  };
  for (const Case& c : cases) {
    LinkFixture link;
    TestDevice device;
    pollUmpClient(link.client);
    // Only the "bad crypt type" case answers with crypt type 2.
    Bytes handshake = device.answerHandshake(link.device.receive(), strcmp(c.name, "bad crypt type") == 0 ? 2 : 1);
    // Offset 20 is the first DER byte after the 12-byte frame head and the 8-byte handshake head;
    // flipping it makes setRemotePublicKey fail.
    if (strcmp(c.name, "undecodable key") == 0) handshake[12 + 8] ^= 0xFF;
    // Capture starts before the handshake answer, so errors from parsing it appear in out.
    testing::internal::CaptureStdout();
    link.deliver(handshake);
    std::string name = c.name;
    if (name == "auth fail") {
      // Byte 0 is printed as ret and the rest as msg, giving "ret:7 msg:locked".
      link.deliver(clearFrame(TSP_AUTH_FAIL, {7, 'l', 'o', 'c', 'k', 'e', 'd'}));
    } else if (name == "corrupt login answer") {
      Bytes ack = device.loginAck(5);
      // Flips a bit 8 bytes into the sealed body, so the login answer no longer opens.
      ack[20] ^= 0x40;
      link.deliver(ack);
    } else if (name == "short login answer") {
      // Two opened bytes cannot hold the token that loginAck places at bytes 1-4.
      link.deliver(sealedFrame(TSP_LOGIN_ACK, {0, 1}, device.sessionKey));
    } else if (name == "wrong token") {
      link.deliver(device.loginAck(5));
      pollUmpClient(link.client);
      // The login accepted token 5, but this answer carries 6; while waiting for its login reads
      // the engine compares tokens, unlike in the ready state shown in the routing test.
      link.deliver(device.propertyAnswer(6, 1, 1, "D1"));
    }
    std::string out = testing::internal::GetCapturedStdout();
    // Matched with find because other lines can precede the error.
    EXPECT_NE(std::string::npos, out.find(c.consoleText)) << name << ": " << out;
    EXPECT_EQ(c.expectedStatus, link.client->status) << name;
    if (name == "auth fail") {
      // A refusal also drops the session key.
      EXPECT_EQ(0, link.client->sessionKeyLength);
    }
    if (name == "bad crypt type" || name == "undecodable key") {
      // These two cases stop before the login request, so no datagram goes out.
      EXPECT_TRUE(link.device.idle()) << name;
    }
  }
}

// A handshake or a refusal that the engine did not ask for would re-key or
// disable a working session: any host able to send from the device's
// address could take it over. A replayed login answer of the session itself
// would drop the connection back into its login reads. Only the engine's own
// login steps open the door, so a reconnect (after a reboot) still logs in.
TEST(Login, UnaskedHandshakeOrRefusalLeavesAWorkingSessionAlone) {
  LinkFixture link;
  TestDevice device;
  logIn(link, device, 0x1234);
  // A ready status means the engine is waiting for no login step, so none of the frames below is
  // asked for.
  link.client->status = UCS_AS_NEW_DEV;
  uint8_t key[kSessionKeySize];
  memcpy(key, link.client->sessionKey, sizeof(key));
  TestDevice intruder;  // a valid key of another party
  // Built like answerHandshake's answer but with the intruder's DER and without any key agreement.
  Bytes body(8 + static_cast<size_t>(intruder.derLength), 0);
  body[5] = 1;
  putU16le(body.data() + 6, static_cast<uint16_t>(intruder.derLength));
  std::copy(intruder.der, intruder.der + intruder.derLength, body.begin() + 8);
  Bytes foreignKey = clearFrame(TSP_HANDSHAKE, body);
  testing::internal::CaptureStdout();
  link.deliver(foreignKey);
  link.deliver(clearFrame(TSP_AUTH_FAIL, {1, 'x'}));
  // A login answer sealed with the real session key opens fine, so only the connection state keeps
  // it from taking effect.
  link.deliver(device.loginAck(0x9999));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("  ignore unsolicited login answer from 127.0.0.1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  ignore unsolicited handshake from 127.0.0.1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  ignore unsolicited login refusal from 127.0.0.1\n"), std::string::npos) << out;
  EXPECT_EQ(UCS_AS_NEW_DEV, link.client->status);
  EXPECT_EQ(kSessionKeySize, link.client->sessionKeyLength);
  EXPECT_EQ(0, memcmp(key, link.client->sessionKey, sizeof(key)));
  EXPECT_EQ(0x1234u, link.client->token);
  // An idle device shows that no login request went out in reply to the foreign handshake.
  EXPECT_TRUE(link.device.idle()) << "an unasked handshake made the engine log in again";
  // The engine's own reconnect asks, so its answer is taken.
  reconnectClient(link.client);
  TestDevice restarted;
  // logIn's first poll sends the new handshake, and a device with a fresh key pair completes the
  // whole login.
  logIn(link, restarted, 0x5678);
}

TEST(Login, SealedFrameWithoutSessionKeyIsRefused) {
  LinkFixture link;
  uint8_t key[kSessionKeySize] = {};
  testing::internal::CaptureStdout();
  // The client is still in UCS_INIT and holds no session key, so the frame is refused before any
  // opening is tried.
  link.deliver(sealedFrame(TSP_LOGIN_ACK, {0, 1, 2, 3, 4}, key));
  EXPECT_EQ("ERROR: why do not have session key?\n", testing::internal::GetCapturedStdout());
  EXPECT_EQ(UCS_INIT, link.client->status);
}

TEST(Routing, ReadyConnectionHandsAnswersToTheCallbacks) {
  LinkFixture link;
  // Gives the connection token 77, a session key and a ready status.
  link.giveSession(77, UCS_AS_OLD_DEV);
  // A 4-byte little-endian number (0x03E9 = 1001), a 2-byte text length of 3, then "{}" and its
  // NUL; the recorded text is "{}".
  Bytes fab = {0xE9, 0x03, 0, 0, 3, 0, '{', '}', 0};
  link.deliver(clearFrame(TSP_FAB_OPER_ACK, fab));
  Bytes facSip = {0xEA, 0x03, 0, 0, 2, 0, 'O', 'K', 'X', 'Y'};  // text ends at n, not at the body
  link.deliver(clearFrame(TSP_FAC_SIP_TEST_ACK, facSip));
  // Number 1 with a text length of 255, but only "ab" follows, so the text is cut to the two bytes
  // present.
  Bytes longLength = {1, 0, 0, 0, 0xFF, 0x00, 'a', 'b'};  // n beyond the body is cut to it
  link.deliver(clearFrame(TSP_FAB_OPER_ACK, longLength));
  // A test answer has no length field: the text runs from byte 4 to the end of the body.
  link.deliver(clearFrame(TSP_TEST_OPER_ACK, {0xEB, 0x03, 0, 0, 'O', 'K'}));
  // Load and save bodies go to the callback raw, with the frame type as the number; an empty body
  // is still delivered.
  link.deliver(clearFrame(TSP_FILE_LOAD, {1, 2, 3}));
  link.deliver(clearFrame(TSP_FILE_SAVE, {}));
  // In a ready state the tunnel token is not compared.
  Bytes ump = umpFrame(UMP_UPGRADE_STATUS, 3, {9, 8, 7});
  // The token 12345 differs from the session's 77 and is still routed.
  link.deliver(sealedFrame(TSP_UMP, tunnel(12345, ump), link.client->sessionKey));

  auto& events = recorded();
  // Seven deliveries give seven events in delivery order.
  ASSERT_EQ(7u, events.size());
  EXPECT_EQ("fab", events[0].kind);
  EXPECT_EQ(1001, events[0].number);
  EXPECT_EQ("{}", events[0].text);
  EXPECT_EQ("facsip", events[1].kind);
  EXPECT_EQ("OK", events[1].text);
  EXPECT_EQ("ab", events[2].text);
  EXPECT_EQ("test", events[3].kind);
  EXPECT_EQ(1003, events[3].number);
  EXPECT_EQ("OK", events[3].text);
  EXPECT_EQ(TSP_FILE_LOAD, events[4].number);
  EXPECT_EQ(Bytes({1, 2, 3}), events[4].data);
  EXPECT_EQ(TSP_FILE_SAVE, events[5].number);
  EXPECT_TRUE(events[5].data.empty());
  EXPECT_EQ("packet", events[6].kind);
  EXPECT_EQ(ump, events[6].data);
}

TEST(Routing, MalformedDatagramsReachNoTask) {
  struct Case {
    const char* name;
    Bytes datagram;
  };
  LinkFixture link;
  // Each case must leave this ready status untouched.
  link.giveSession(77, UCS_AS_NEW_DEV);
  const uint8_t* key = link.client->sessionKey;
  Bytes longBody = clearFrame(TSP_TEST_OPER_ACK, {1, 0, 0, 0, 'O', 'K'});
  // The low byte of body_len at bytes 2-3 claims 7 body bytes while only 6 follow.
  longBody[2] = 7;  // body_len beyond the datagram
  Bytes badMagic = tunnel(77, umpFrame(UMP_GET_ACK, 1, {1}));
  // Byte 6 of the tunnel record is the first UMP byte, which readTunnelRecord requires to be 0x53.
  badMagic[6] = 0x00;
  Bytes longLen = tunnel(77, umpFrame(UMP_GET_ACK, 1, {1}));
  // The low byte of the tunnel length, set to 200, runs past the bytes present.
  longLen[4] = 200;
  Bytes sealedTooShort = sealedFrame(TSP_UMP, {}, key);
  // The datagram is cut to a 20-byte body and its body_len set to match.
  sealedTooShort.resize(12 + 20);
  putU16le(sealedTooShort.data() + 2, 20);
  Bytes altered = sealedFrame(TSP_UMP, tunnel(77, umpFrame(UMP_GET_ACK, 1, {1})), key);
  // Flips one bit of the last sealed byte, so the opened data no longer matches its seal.
  altered.back() ^= 1;
  const Case cases[] = {
      {"eleven bytes", Bytes(11, 0xAE)},
      {"body_len beyond the datagram", longBody},
      {"test answer shorter than its number", clearFrame(TSP_TEST_OPER_ACK, {1, 2, 3})},
      {"fab answer shorter than number and length", clearFrame(TSP_FAB_OPER_ACK, {1, 2, 3, 4, 5})},
      {"sealed body shorter than IV and tag", sealedTooShort},
      {"sealed body of IV and tag only", sealedFrame(TSP_UMP, {}, key)},
      {"tunnel data not starting with 0x53", sealedFrame(TSP_UMP, badMagic, key)},
      {"tunnel len beyond the opened bytes", sealedFrame(TSP_UMP, longLen, key)},
      {"altered tag", altered},
      {"unknown type in clear", clearFrame(0x7777, {1, 2, 3})},
  };
  for (const Case& c : cases) {
    // Cleared before each case so that every case is judged on its own.
    recorded().clear();
    link.deliver(c.datagram);
    EXPECT_TRUE(recorded().empty()) << c.name;
    EXPECT_EQ(UCS_AS_NEW_DEV, link.client->status) << c.name;
  }
}

TEST(Routing, LoginAnswersWithTruncatedItemsStopAtTheCut) {
  LinkFixture link;
  // In UCS_WAITING, UMP_GET_ACK payloads are read as the login's property items.
  link.giveSession(9, UCS_WAITING);
  memset(g_boardsn, 0, sizeof(g_boardsn));
  // Board serial number item, then an item whose length runs past the frame.
  Bytes payload = {1, 5, 2, 'B', '7', 1, 60, 'x'};
  testing::internal::CaptureStdout();
  link.deliver(sealedFrame(TSP_UMP, tunnel(9, umpFrame(UMP_GET_ACK, 1, payload)), link.client->sessionKey));
  EXPECT_EQ("identing!!!\nboard sn: B7\n", testing::internal::GetCapturedStdout());
  EXPECT_STREQ("B7", g_boardsn);
  EXPECT_EQ(UCS_WAITING, link.client->status);
  // Page 3 items are printed only; other commands are ignored.
  testing::internal::CaptureStdout();
  // Page 3: tag 28 with "id", tag 24 with "v", and tag 99 with an empty value, which is printed as
  // an unknown tag.
  Bytes info = {3, 28, 2, 'i', 'd', 24, 1, 'v', 99, 0};
  link.deliver(sealedFrame(TSP_UMP, tunnel(9, umpFrame(UMP_GET_ACK, 1, info)), link.client->sessionKey));
  // A UMP_SET frame still prints "identing!!!" but changes nothing.
  link.deliver(sealedFrame(TSP_UMP, tunnel(9, umpFrame(UMP_SET, 1, {1, 1, 1, 'X'})), link.client->sessionKey));
  EXPECT_EQ("identing!!!\ncpu id: id\nboard version: v\nunknown tag: 99\nidenting!!!\n",
            testing::internal::GetCapturedStdout());
  EXPECT_EQ(UCS_WAITING, link.client->status);
}

TEST(Routing, DeviceInformationAndRegistrationAnswers) {
  LinkFixture link;
  // A 156-byte record: device serial number at 0, a signed device type at 48 (0xFF prints -1), a
  // little-endian 32-bit network id at 113 and the hardware model at 152.
  Bytes info(152 + 4, 0);
  memcpy(info.data(), "SN1", 3);
  memcpy(info.data() + 152, "HWM", 3);
  info[48] = 0xFF;
  putU32le(info.data() + 113, 42);
  testing::internal::CaptureStdout();
  link.deliver(clearFrame(TSP_AP_INFO, info));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("ap info:\n    device_sn:SN1\n    device_model:\n    device_type:-1\n"));
  EXPECT_NE(std::string::npos, out.find("    hardware_model:HWM\n"));
  EXPECT_NE(std::string::npos, out.find("    network_id:42\n"));
  // A non-empty device serial number marks an old device.
  EXPECT_EQ(UCS_AS_OLD_DEV, link.client->status);
  // A record cut short reads as empty fields.
  link.deliver(clearFrame(TSP_AP_INFO, {0}));
  // A one-byte record reads as empty fields, and an empty serial number means a new device.
  EXPECT_EQ(UCS_AS_NEW_DEV, link.client->status);

  testing::internal::CaptureStdout();
  // Byte 0 is ret and the rest msg; ret 0 sets registerResult to 1.
  link.deliver(clearFrame(TSP_FACREG_ACK, {0, 'o', 'k'}));
  EXPECT_EQ("register ret:0 msg:ok\nregister success\n", testing::internal::GetCapturedStdout());
  EXPECT_EQ(1, link.client->registerResult);
  // Any other ret, here 3, sets registerResult to 0.
  link.deliver(clearFrame(TSP_FACREG_ACK, {3}));
  EXPECT_EQ(0, link.client->registerResult);
}

TEST(Manager, TableLimitsAndTargetChoice) {
  LinkFixture link;
  UmpManager* manager = link.manager.get();
  link.client->status = UCS_AS_OLD_DEV;
  // Adding an address already in the table returns true and leaves the existing entry's status
  // alone.
  EXPECT_TRUE(addUmpClient(manager, htonl(INADDR_LOOPBACK), UCS_INIT));
  EXPECT_EQ(UCS_AS_OLD_DEV, link.client->status);  // an existing connection is not reset
  for (uint32_t i = 2; i <= 8; ++i) EXPECT_TRUE(addUmpClient(manager, htonl(0x0A000000 + i), UCS_INIT));
  EXPECT_EQ(8, manager->count);
  // A ninth address is refused and the count stays at eight.
  EXPECT_FALSE(addUmpClient(manager, htonl(0x0A000009), UCS_INIT));
  EXPECT_EQ(8, manager->count);
  EXPECT_EQ(&manager->clients[3], lookupUmpClient(manager, htonl(0x0A000004)));
  EXPECT_FALSE(hasUmpClient(manager, htonl(0x0A000009)));

  manager->clients[4].status = UCS_AS_NEW_DEV;
  char text[128];
  // With two ready clients, all ready addresses are listed space-separated; the last one found
  // becomes the target but is not locked.
  EXPECT_EQ(2, checkUmpTarget(manager, text, sizeof(text)));
  EXPECT_STREQ("127.0.0.1 10.0.0.5", text);
  EXPECT_EQ(&manager->clients[4], manager->target);
  EXPECT_FALSE(manager->targetLocked);
  manager->clients[4].status = UCS_WAITING;
  // With one ready client it becomes the target and is locked.
  EXPECT_EQ(1, checkUmpTarget(manager, text, sizeof(text)));
  EXPECT_EQ(link.client, manager->target);
  EXPECT_TRUE(manager->targetLocked);
  manager->clients[4].status = UCS_AS_NEW_DEV;
  // Once locked, a second ready client leaves the target alone; the result is 1 and the text is
  // empty.
  EXPECT_EQ(1, checkUmpTarget(manager, text, sizeof(text)));
  EXPECT_STREQ("", text);
  EXPECT_EQ(link.client, manager->target);
  clearUmpClients(manager);
  // An empty table gives 0 and clears the target.
  EXPECT_EQ(0, checkUmpTarget(manager, text, sizeof(text)));
  EXPECT_EQ(nullptr, manager->target);
}

// The handshake goes to the device port 5656: inside a namespace of its own.
TEST(Manager, AddTargetSendsTheHandshakeAtOnce) {
  runInFreshNetworkNamespace([] {
    LinkFixture link;
    UmpManager* manager = link.manager.get();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x7F000002);
    address.sin_port = htons(kDevicePort);
    int device = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(0, bind(device, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    testing::internal::CaptureStdout();
    // A single call adds the client and sends the handshake, with no poll.
    ASSERT_EQ(1, addUmpTarget(manager, address.sin_addr.s_addr));
    EXPECT_EQ("MDNS Debug: addUmpClient: IP=127.0.0.2\n  DBG: logging to the device ...\nsend login request\n",
              testing::internal::GetCapturedStdout());
    EXPECT_EQ(1, manager->count);
    EXPECT_EQ(&manager->clients[0], manager->target);
    EXPECT_EQ(UCS_WAITING, manager->target->status);
    pollfd p{device, POLLIN, 0};
    // Waits up to 2000 ms for the handshake to arrive.
    ASSERT_EQ(1, poll(&p, 1, 2000));
    uint8_t handshake[512];
    // Same 111-byte handshake as in the login test: 12 + 8 + 91.
    EXPECT_EQ(12 + 8 + 91, recv(device, handshake, sizeof(handshake), 0));
    EXPECT_EQ(TSP_HANDSHAKE, getU16le(handshake + 4));
    close(device);
  });
}

TEST(Manager, DatagramFromAnUnknownAddressIsIgnored) {
  LinkFixture link;
  // With the table empty, the loopback sender is unknown, so its datagram is dropped before any
  // routing.
  clearUmpClients(link.manager.get());
  testing::internal::CaptureStdout();
  link.deliver(clearFrame(TSP_FAB_OPER_ACK, {1, 0, 0, 0, 1, 0, 'x'}));
  EXPECT_EQ("  ignore packet from unknown client 127.0.0.1\n", testing::internal::GetCapturedStdout());
  EXPECT_TRUE(recorded().empty());
}

}  // namespace
