// Key pairs, key agreement, session key derivation and AES-GCM sealing on
// wolfCrypt. Random generators and AES contexts are local to each call; the
// only heap objects are the connection's two ECC keys.
#include "device/link_security.h"

// clang-format off
#include <wolfssl/options.h>
#include <wolfssl/wolfcrypt/aes.h>
#include <wolfssl/wolfcrypt/asn_public.h>
#include <wolfssl/wolfcrypt/ecc.h>
#include <wolfssl/wolfcrypt/error-crypt.h>
#include <wolfssl/wolfcrypt/hmac.h>
#include <wolfssl/wolfcrypt/random.h>
// clang-format on

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/bounded.h"
#include "config/wire.h"
#include "device/ump_client.h"

namespace {
constexpr int kIvSize = 12;
constexpr int kTagSize = 16;
constexpr int kEccKeySize = 32;  // selects the default 256-bit prime curve (P-256)
}  // namespace

ecc_key* newEccKey() { return static_cast<ecc_key*>(calloc(1, sizeof(ecc_key))); }

void freeEccKey(ecc_key* key) {
  if (key == nullptr) return;
  // A zeroed object (never initialised) holds nothing for wc_ecc_free to release.
  wc_ecc_free(key);
  free(key);
}

void releaseClientKeys(UmpClient* client) {
  freeEccKey(client->ownKey);
  freeEccKey(client->remoteKey);
  client->ownKey = nullptr;
  client->remoteKey = nullptr;
}

int makeEccKeyDer(ecc_key* key, uint8_t* der, int capacity) {
  WC_RNG rng;
  if (wc_InitRng(&rng) != 0) return -1;
  int result;
  if (wc_ecc_init(key) != 0) {
    result = -2;
  } else if (int rc = wc_ecc_make_key(&rng, kEccKeySize, key); rc != 0) {
    printf("wc_ecc_make_key_ex error %s (%d)\n", wc_GetErrorString(rc), rc);
    result = -3;
  } else {
    uint8_t buffer[kEccDerCapacity] = {};
    int length = wc_EccPublicKeyToDer(key, buffer, sizeof(buffer), 1);
    if (length < 0) {
      printf("wc_EccKeyToDer error %s (%d)\n", wc_GetErrorString(length), length);
      result = -4;
    } else if (!copyBytes(der, static_cast<size_t>(capacity), buffer, static_cast<size_t>(length))) {
      result = -4;
    } else {
      result = length;
    }
  }
  wc_FreeRng(&rng);
  return result;
}

int makeEccX509Cert(UmpClient* client, ecc_key* key) {
  return makeEccKeyDer(key, client->publicKeyDer, sizeof(client->publicKeyDer));
}

int initX509(UmpClient* client) {
  releaseClientKeys(client);
  client->ownKey = newEccKey();
  client->remoteKey = newEccKey();
  if (client->ownKey == nullptr || client->remoteKey == nullptr) {
    client->publicKeyDerLength = -2;
    return client->publicKeyDerLength;
  }
  client->publicKeyDerLength = makeEccX509Cert(client, client->ownKey);
  return client->publicKeyDerLength;
}

int setRemotePublicKey(const uint8_t* der, int derLength, ecc_key* key) {
  if (key == nullptr || der == nullptr || derLength <= 0) return BAD_FUNC_ARG;
  // A key loaded by an earlier answer of the same handshake is released first.
  wc_ecc_free(key);
  int rc = wc_ecc_init(key);
  if (rc != 0) return rc;
  word32 index = 0;
  return wc_EccPublicKeyDecode(der, &index, key, static_cast<word32>(derLength));
}

int getEccSharedKey(uint8_t* out, ecc_key* ownKey, ecc_key* remoteKey) {
  if (ownKey == nullptr || remoteKey == nullptr) return BAD_FUNC_ARG;
  WC_RNG rng;
  int rc = wc_InitRng(&rng);
  if (rc != 0) return rc < 0 ? rc : -1;
  rc = wc_ecc_set_rng(ownKey, &rng);
  if (rc != 0) {
    printf("set rng error.");
  } else {
    word32 length = kSharedSecretSize;
    rc = wc_ecc_shared_secret(ownKey, remoteKey, out, &length);
    if (rc == 0) rc = static_cast<int>(length);
    // The generator dies with this call; the key must not keep pointing at it.
    wc_ecc_set_rng(ownKey, nullptr);
  }
  wc_FreeRng(&rng);
  return rc;
}

int hmacMD5(const uint8_t* message, int messageLength, const uint8_t* key, int keyLength, uint8_t* out,
            int* outLength) {
  *outLength = 0;
  Hmac hmac;
  if (wc_HmacInit(&hmac, nullptr, INVALID_DEVID) != 0) return -1;
  int result = -1;
  if (wc_HmacSetKey(&hmac, WC_MD5, key, static_cast<word32>(keyLength)) == 0 &&
      wc_HmacUpdate(&hmac, message, static_cast<word32>(messageLength)) == 0 && wc_HmacFinal(&hmac, out) == 0) {
    *outLength = WC_MD5_DIGEST_SIZE;
    result = 0;
  }
  wc_HmacFree(&hmac);
  return result;
}

int deriveSessionKey(const uint8_t keyTable[kKeyTableSize], const uint8_t* shared, int sharedLength,
                     uint8_t* sessionKey) {
  if (sharedLength < 1) return -1;
  // The window may wrap past the end of the table.
  uint8_t source[kKeyTableSize + kSessionKeySize];
  copyBytes(source, sizeof(source), keyTable, kKeyTableSize);
  copyBytes(source + kKeyTableSize, kSessionKeySize, keyTable, kSessionKeySize);
  int start = shared[0];
  int length = 0;
  if (hmacMD5(shared, sharedLength, source + start, kSessionKeySize, sessionKey, &length) != 0) return -1;
  return length == kSessionKeySize ? 0 : -1;
}

int aesGcmEncrypt(const uint8_t* plain, int length, const uint8_t* key, int keyLength, uint8_t* out, int* outLength) {
  uint8_t iv[kIvSize];
  for (int i = 0; i < 3; ++i) putU32le(iv + 4 * i, static_cast<uint32_t>(random()));
  Aes aes;
  if (wc_AesInit(&aes, nullptr, INVALID_DEVID) != 0) return kAesEncInitError;
  int result = 0;
  uint8_t tag[kTagSize];
  if (wc_AesGcmSetKey(&aes, key, static_cast<word32>(keyLength)) != 0) {
    result = kAesEncKeyError;
  } else if (wc_AesGcmEncrypt(&aes, out + kIvSize, plain, static_cast<word32>(length), iv, kIvSize, tag, kTagSize,
                              nullptr, 0) != 0) {
    result = kAesEncError;
  }
  wc_AesFree(&aes);
  if (result != 0) {
    printf("aesGcmEncrypt error no:%d\n", result);
    return result;
  }
  copyBytes(out, kIvSize, iv, kIvSize);
  copyBytes(out + kIvSize + length, kTagSize, tag, kTagSize);
  *outLength = length + kSealOverhead;
  return 0;
}

int aesGcmDecrypt(const uint8_t* sealed, int sealedLength, const uint8_t* key, int keyLength, uint8_t* out,
                  int* outLength) {
  *outLength = 0;
  if (sealedLength <= kSealOverhead) {
    out[0] = 0;
    return 0;
  }
  int length = sealedLength - kSealOverhead;
  Aes aes;
  if (wc_AesInit(&aes, nullptr, INVALID_DEVID) != 0) return kAesDecInitError;
  int result = 0;
  if (wc_AesGcmSetKey(&aes, key, static_cast<word32>(keyLength)) != 0) {
    result = kAesDecKeyError;
  } else if (wc_AesGcmDecrypt(&aes, out, sealed + kIvSize, static_cast<word32>(length), sealed, kIvSize,
                              sealed + kIvSize + length, kTagSize, nullptr, 0) != 0) {
    result = kAesDecError;
  }
  wc_AesFree(&aes);
  if (result != 0) {
    // A failed authentication must not leave unauthenticated plain bytes behind.
    memset(out, 0, static_cast<size_t>(length));
    printf("aesGcmDecrypt error no:%d\n", result);
    return result;
  }
  out[length] = 0;
  *outLength = length;
  return 0;
}
