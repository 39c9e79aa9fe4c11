// Sealing and opening, key agreement and the session key derivation.
#include "device/link_security.h"

#include <gtest/gtest.h>

#include <cstring>

#include "device/ump_client.h"
#include "device_test_support.h"

namespace {

const uint8_t kKey[kSessionKeySize] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Seals with kKey and checks that the output is exactly plain.size() + kSealOverhead bytes.
Bytes seal(const Bytes& plain) {
  Bytes out(plain.size() + kSealOverhead);
  int length = 0;
  EXPECT_EQ(0, aesGcmEncrypt(plain.data(), static_cast<int>(plain.size()), kKey, kSessionKeySize, out.data(), &length));
  EXPECT_EQ(static_cast<int>(out.size()), length);
  return out;
}

TEST(Sealing, SixBytesSealToThirtyFourAndOpenBack) {
  const Bytes plain = {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x42};
  Bytes sealed = seal(plain);
  // Six bytes seal to 34, so the overhead is 28; the empty body in the next test seals to exactly
  // those 28.
  ASSERT_EQ(34u, sealed.size());
  uint8_t opened[64];
  // The 0x55 fill shows what decrypt writes: the six plaintext bytes, then a zero at opened[6].
  memset(opened, 0x55, sizeof(opened));
  int length = -1;
  ASSERT_EQ(0, aesGcmDecrypt(sealed.data(), 34, kKey, kSessionKeySize, opened, &length));
  EXPECT_EQ(6, length);
  EXPECT_EQ(plain, Bytes(opened, opened + 6));
  EXPECT_EQ(0, opened[6]);
}

TEST(Sealing, IvAndTagOnlyOpenToNothingWithoutTouchingTheCipher) {
  Bytes sealed = seal({});
  ASSERT_EQ(28u, sealed.size());
  uint8_t opened[4] = {0x55, 0x55, 0x55, 0x55};
  int length = -1;
  // A zero-length key would make the cipher fail: result 0 shows it was not called.
  EXPECT_EQ(0, aesGcmDecrypt(sealed.data(), 28, kKey, 0, opened, &length));
  // An empty open still reports length 0 and writes a zero at opened[0].
  EXPECT_EQ(0, length);
  EXPECT_EQ(0, opened[0]);
}

TEST(Sealing, AnyAlteredByteFailsToOpen) {
  const Bytes plain = {'h', 'e', 'l', 'l', 'o', '!'};
  const Bytes sealed = seal(plain);
  // The lowest bit of each byte is flipped in turn. Every flip must fail with kAesDecError, and
  // length must be reset to 0.
  for (size_t i = 0; i < sealed.size(); ++i) {
    Bytes altered = sealed;
    altered[i] ^= 0x01;
    uint8_t opened[64];
    int length = -1;
    EXPECT_EQ(kAesDecError,
              aesGcmDecrypt(altered.data(), static_cast<int>(altered.size()), kKey, kSessionKeySize, opened, &length))
        << "byte " << i;
    EXPECT_EQ(0, length) << "byte " << i;
  }
  uint8_t opened[64];
  int length = -1;
  // A wrong key of the right length fails like a tampered frame. A 5-byte key fails earlier with
  // kAesDecKeyError, unlike the empty body, which opens before the key length is checked.
  uint8_t otherKey[kSessionKeySize] = {};
  EXPECT_EQ(kAesDecError, aesGcmDecrypt(sealed.data(), 34, otherKey, kSessionKeySize, opened, &length));
  EXPECT_EQ(kAesDecKeyError, aesGcmDecrypt(sealed.data(), 34, kKey, 5, opened, &length));
}

TEST(Sealing, TwoSealsOfOneBodyDiffer) {
  const Bytes plain(40, 0x11);
  Bytes first = seal(plain);
  Bytes second = seal(plain);
  // The first 12 bytes differ, so each seal starts with fresh leading bytes; the remaining bytes
  // differ as well.
  EXPECT_NE(Bytes(first.begin(), first.begin() + 12), Bytes(second.begin(), second.begin() + 12));
  EXPECT_NE(Bytes(first.begin() + 12, first.end()), Bytes(second.begin() + 12, second.end()));
}

TEST(Sealing, KeyErrorWritesNothing) {
  uint8_t out[64];
  memset(out, 0x55, sizeof(out));
  int length = -1;
  const uint8_t plain[6] = {};
  // A 3-byte key is refused before anything is written; out[0] keeps its 0x55.
  EXPECT_EQ(kAesEncKeyError, aesGcmEncrypt(plain, 6, kKey, 3, out, &length));
  EXPECT_EQ(0x55, out[0]);
}

TEST(KeyAgreement, BothSidesDeriveTheSameSessionKey) {
  ecc_key* engine = newEccKey();
  ecc_key* device = newEccKey();
  uint8_t engineDer[kEccDerCapacity];
  uint8_t deviceDer[kEccDerCapacity];
  // Each key pair exports to 91 bytes of DER.
  ASSERT_EQ(91, makeEccKeyDer(engine, engineDer, sizeof(engineDer)));
  ASSERT_EQ(91, makeEccKeyDer(device, deviceDer, sizeof(deviceDer)));
  ecc_key* engineView = newEccKey();
  ecc_key* deviceView = newEccKey();
  // Each side imports the other's export, so each can pair its own private key with the peer's
  // public key and get the same 32-byte secret.
  ASSERT_EQ(0, setRemotePublicKey(deviceDer, 91, deviceView));
  ASSERT_EQ(0, setRemotePublicKey(engineDer, 91, engineView));
  uint8_t sharedA[kSharedSecretSize];
  uint8_t sharedB[kSharedSecretSize];
  ASSERT_EQ(32, getEccSharedKey(sharedA, engine, deviceView));
  ASSERT_EQ(32, getEccSharedKey(sharedB, device, engineView));
  EXPECT_EQ(0, memcmp(sharedA, sharedB, 32));

  // With the all-zero key table the HMAC key is sixteen zero bytes.
  uint8_t table[kKeyTableSize] = {};
  uint8_t sessionKey[kSessionKeySize];
  ASSERT_EQ(0, deriveSessionKey(table, sharedA, 32, sessionKey));
  // The expected key is computed separately with hmacMD5, using the shared secret as the message
  // and 16 bytes of the table as the key.
  uint8_t zeroKey[16] = {};
  uint8_t expected[16];
  int length = 0;
  ASSERT_EQ(0, hmacMD5(sharedA, 32, zeroKey, 16, expected, &length));
  EXPECT_EQ(0, memcmp(expected, sessionKey, 16));

  // A key that does not decode is refused.
  engineDer[0] = 0x00;
  EXPECT_LT(setRemotePublicKey(engineDer, 91, engineView), 0);
  EXPECT_LT(setRemotePublicKey(engineDer, 0, engineView), 0);
  for (ecc_key* key : {engine, device, engineView, deviceView}) freeEccKey(key);
}

TEST(KeyAgreement, KeyWindowWrapsPastTheEndOfTheTable) {
  uint8_t table[kKeyTableSize];
  for (int i = 0; i < kKeyTableSize; ++i) table[i] = static_cast<uint8_t>(i);
  // Only shared[0] is set. The test expects the window to start at table index 250, so its 16
  // bytes run 250 to 255 and then continue at 0 to 9.
  uint8_t shared[kSharedSecretSize] = {250};
  const uint8_t window[16] = {250, 251, 252, 253, 254, 255, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  uint8_t expected[16];
  int length = 0;
  ASSERT_EQ(0, hmacMD5(shared, 32, window, 16, expected, &length));
  uint8_t sessionKey[16];
  ASSERT_EQ(0, deriveSessionKey(table, shared, 32, sessionKey));
  EXPECT_EQ(0, memcmp(expected, sessionKey, 16));
}

TEST(Hmac, Md5KnownAnswer) {
  uint8_t key[16];
  memset(key, 0x0b, sizeof(key));
  const char* message = "Hi There";
  uint8_t out[16];
  int length = -1;
  // A fixed key and message with the expected 16-byte digest; length must come back as 16.
  ASSERT_EQ(0, hmacMD5(reinterpret_cast<const uint8_t*>(message), 8, key, 16, out, &length));
  EXPECT_EQ(16, length);
  const Bytes expected = {0x92, 0x94, 0x72, 0x7a, 0x36, 0x38, 0xbb, 0x1c,
                          0x13, 0xf4, 0x8e, 0xf8, 0x15, 0x8b, 0xfc, 0x9d};
  EXPECT_EQ(expected, Bytes(out, out + 16));
}

TEST(KeyPair, EveryInitMakesANewKey) {
  std::unique_ptr<UmpClient> client(new UmpClient{});
  // Each initX509 call makes a new key pair, so the two exports differ.
  ASSERT_EQ(91, initX509(client.get()));
  Bytes first(client->publicKeyDer, client->publicKeyDer + 91);
  ASSERT_EQ(91, initX509(client.get()));
  EXPECT_NE(first, Bytes(client->publicKeyDer, client->publicKeyDer + 91));
  // SubjectPublicKeyInfo of an uncompressed P-256 point.
  EXPECT_EQ(0x30, first[0]);
  EXPECT_EQ(0x04, first[26]);
  releaseClientKeys(client.get());
  // A second release on a client that has already been released must go through.
  releaseClientKeys(client.get());
}

}  // namespace

namespace {

// The connection keeps its cipher keyed between frames; a new session key
// (a fresh login) must be picked up by the very next frame.
TEST(SessionCipher, FollowsTheSessionKeyAcrossLogins) {
  std::unique_ptr<UmpClient> client(new UmpClient{});
  const Bytes plain = {1, 2, 3, 4, 5, 6, 7};
  // The sequence 0x10, 0x20, then 0x10 again requires the kept cipher to be rekeyed on every
  // change, even a change back to an earlier key.
  for (uint8_t first : {0x10, 0x20, 0x10}) {
    for (int i = 0; i < kSessionKeySize; ++i) client->sessionKey[i] = static_cast<uint8_t>(first + i);
    client->sessionKeyLength = kSessionKeySize;
    uint8_t sealed[64];
    int sealedLength = 0;
    ASSERT_EQ(0, sealWithSessionKey(client.get(), plain.data(), 7, sealed, &sealedLength));
    uint8_t opened[64];
    int openedLength = 0;
    // Opening with plain aesGcmDecrypt shows that the sealed bytes use the ordinary seal format
    // under the current key; openWithSessionKey must agree with it.
    ASSERT_EQ(0, aesGcmDecrypt(sealed, sealedLength, client->sessionKey, kSessionKeySize, opened, &openedLength));
    EXPECT_EQ(plain, Bytes(opened, opened + openedLength));
    ASSERT_EQ(0, openWithSessionKey(client.get(), sealed, sealedLength, opened, &openedLength));
    EXPECT_EQ(plain, Bytes(opened, opened + openedLength));
  }
  // With a key length of 0, sealing fails with kAesEncKeyError; releasing the keys then leaves
  // sessionCipher null.
  client->sessionKeyLength = 0;
  uint8_t out[64];
  int length = -1;
  EXPECT_EQ(kAesEncKeyError, sealWithSessionKey(client.get(), plain.data(), 7, out, &length));
  releaseClientKeys(client.get());
  EXPECT_EQ(nullptr, client->sessionCipher);
}

}  // namespace
