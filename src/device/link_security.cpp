// Key pairs, key agreement, session key derivation and AES-GCM sealing on
// wolfCrypt. One random generator serves the whole process (it also gives
// the nonces); each connection keeps an AES-GCM context keyed with its
// session key until the key changes, so sealing a frame sets no key. The
// heap objects are the connection's two ECC keys and its AES context;
// aesGcmEncrypt/aesGcmDecrypt with an explicit key use a context of the call.
#include "device/link_security.h"

#include "config/console.h"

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

// One generator for the process: seeding a fresh one costs about as much as
// a tenth of a key agreement, and every handshake needs two. The engine is
// single-threaded and never generates keys in a forked child.
WC_RNG gRng;
bool gRngReady = false;

WC_RNG* sharedRng() {
  if (!gRngReady && wc_InitRng(&gRng) == 0) gRngReady = true;
  return gRngReady ? &gRng : nullptr;
}

// Seals with a keyed context: IV || ciphertext || tag.
int sealWith(Aes* aes, const uint8_t* plain, int length, uint8_t* out, int* outLength) {
  uint8_t iv[kIvSize];
  for (int i = 0; i < 3; ++i) putU32le(iv + 4 * i, static_cast<uint32_t>(random()));
  uint8_t tag[kTagSize];
  if (wc_AesGcmEncrypt(aes, out + kIvSize, plain, static_cast<word32>(length), iv, kIvSize, tag, kTagSize, nullptr,
                       0) != 0) {
    return kAesEncError;
  }
  copyBytes(out, kIvSize, iv, kIvSize);
  copyBytes(out + kIvSize + length, kTagSize, tag, kTagSize);
  *outLength = length + kSealOverhead;
  return 0;
}

// Opens with a keyed context; sealedLength is above the seal overhead.
int openWith(Aes* aes, const uint8_t* sealed, int sealedLength, uint8_t* out, int* outLength) {
  int length = sealedLength - kSealOverhead;
  if (wc_AesGcmDecrypt(aes, out, sealed + kIvSize, static_cast<word32>(length), sealed, kIvSize,
                       sealed + kIvSize + length, kTagSize, nullptr, 0) != 0) {
    // A failed authentication must not leave unauthenticated plain bytes behind.
    memset(out, 0, static_cast<size_t>(length));
    return kAesDecError;
  }
  out[length] = 0;
  *outLength = length;
  return 0;
}

// The connection's AES-GCM context, keyed again only when the session key
// changed, so the frames of one session do not each pay the key schedule.
Aes* sessionCipher(UmpClient* client) {
  if (client->sessionKeyLength <= 0 || client->sessionKeyLength > kSessionKeySize) return nullptr;
  if (client->sessionCipher == nullptr) {
    Aes* aes = static_cast<Aes*>(calloc(1, sizeof(Aes)));
    if (aes == nullptr) return nullptr;
    if (wc_AesInit(aes, nullptr, INVALID_DEVID) != 0) {
      free(aes);
      return nullptr;
    }
    client->sessionCipher = aes;
    client->sessionCipherKeyLength = 0;
  }
  if (client->sessionCipherKeyLength != client->sessionKeyLength ||
      memcmp(client->sessionCipherKey, client->sessionKey, static_cast<size_t>(client->sessionKeyLength)) != 0) {
    client->sessionCipherKeyLength = 0;
    if (wc_AesGcmSetKey(client->sessionCipher, client->sessionKey, static_cast<word32>(client->sessionKeyLength)) !=
        0) {
      return nullptr;
    }
    copyBytes(client->sessionCipherKey, sizeof(client->sessionCipherKey), client->sessionKey,
              static_cast<size_t>(client->sessionKeyLength));
    client->sessionCipherKeyLength = client->sessionKeyLength;
  }
  return client->sessionCipher;
}
}  // namespace

ecc_key* newEccKey() { return static_cast<ecc_key*>(calloc(1, sizeof(ecc_key))); }

void freeEccKey(ecc_key* key) {
  if (key == nullptr) return;
  // A zeroed object (never initialised) holds nothing for wc_ecc_free to release.
  wc_ecc_free(key);
  free(key);
}

static void releaseEccKeys(UmpClient* client) {
  freeEccKey(client->ownKey);
  freeEccKey(client->remoteKey);
  client->ownKey = nullptr;
  client->remoteKey = nullptr;
}

void releaseClientKeys(UmpClient* client) {
  releaseEccKeys(client);
  if (client->sessionCipher != nullptr) {
    wc_AesFree(client->sessionCipher);
    free(client->sessionCipher);
  }
  client->sessionCipher = nullptr;
  client->sessionCipherKeyLength = 0;
}

int makeEccKeyDer(ecc_key* key, uint8_t* der, int capacity) {
  WC_RNG* rng = sharedRng();
  if (rng == nullptr) return -1;
  int result;
  if (wc_ecc_init(key) != 0) {
    result = -2;
  } else if (int rc = wc_ecc_make_key(rng, kEccKeySize, key); rc != 0) {
    consoleLine("wc_ecc_make_key_ex error %s (%d)\n", wc_GetErrorString(rc), rc);
    result = -3;
  } else {
    uint8_t buffer[kEccDerCapacity] = {};
    int length = wc_EccPublicKeyToDer(key, buffer, sizeof(buffer), 1);
    if (length < 0) {
      consoleLine("wc_EccKeyToDer error %s (%d)\n", wc_GetErrorString(length), length);
      result = -4;
    } else if (!copyBytes(der, static_cast<size_t>(capacity), buffer, static_cast<size_t>(length))) {
      result = -4;
    } else {
      result = length;
    }
  }
  return result;
}

int makeEccX509Cert(UmpClient* client, ecc_key* key) {
  return makeEccKeyDer(key, client->publicKeyDer, sizeof(client->publicKeyDer));
}

int initX509(UmpClient* client) {
  releaseEccKeys(client);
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
  WC_RNG* rng = sharedRng();
  int rc = rng != nullptr ? wc_ecc_set_rng(ownKey, rng) : -1;
  if (rc != 0) {
    consoleLine("set rng error.");
    return rc < 0 ? rc : -1;
  }
  word32 length = kSharedSecretSize;
  rc = wc_ecc_shared_secret(ownKey, remoteKey, out, &length);
  wc_ecc_set_rng(ownKey, nullptr);
  return rc == 0 ? static_cast<int>(length) : rc;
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

// One console line for a failed seal or opening, whichever key was used.
static int reportSealResult(int result) {
  if (result != 0) consoleLine("aesGcmEncrypt error no:%d", result);
  return result;
}

static int reportOpenResult(int result) {
  if (result != 0) consoleLine("aesGcmDecrypt error no:%d", result);
  return result;
}

int aesGcmEncrypt(const uint8_t* plain, int length, const uint8_t* key, int keyLength, uint8_t* out, int* outLength) {
  Aes aes;
  if (wc_AesInit(&aes, nullptr, INVALID_DEVID) != 0) return kAesEncInitError;
  int result = wc_AesGcmSetKey(&aes, key, static_cast<word32>(keyLength)) != 0
                   ? kAesEncKeyError
                   : sealWith(&aes, plain, length, out, outLength);
  wc_AesFree(&aes);
  return reportSealResult(result);
}

int aesGcmDecrypt(const uint8_t* sealed, int sealedLength, const uint8_t* key, int keyLength, uint8_t* out,
                  int* outLength) {
  *outLength = 0;
  if (sealedLength <= kSealOverhead) {
    out[0] = 0;
    return 0;
  }
  Aes aes;
  if (wc_AesInit(&aes, nullptr, INVALID_DEVID) != 0) return kAesDecInitError;
  int result = wc_AesGcmSetKey(&aes, key, static_cast<word32>(keyLength)) != 0
                   ? kAesDecKeyError
                   : openWith(&aes, sealed, sealedLength, out, outLength);
  wc_AesFree(&aes);
  return reportOpenResult(result);
}

int sealWithSessionKey(UmpClient* client, const uint8_t* plain, int length, uint8_t* out, int* outLength) {
  Aes* aes = sessionCipher(client);
  return reportSealResult(aes == nullptr ? kAesEncKeyError : sealWith(aes, plain, length, out, outLength));
}

int openWithSessionKey(UmpClient* client, const uint8_t* sealed, int sealedLength, uint8_t* out, int* outLength) {
  *outLength = 0;
  if (sealedLength <= kSealOverhead) {
    out[0] = 0;
    return 0;
  }
  Aes* aes = sessionCipher(client);
  return reportOpenResult(aes == nullptr ? kAesDecKeyError : openWith(aes, sealed, sealedLength, out, outLength));
}
