// Link security on wolfCrypt: a fresh P-256 key pair per handshake, ECDH with
// the device's key, a 16-byte session key derived with HMAC-MD5, and
// AES-128-GCM sealing of tunnelled bodies (IV || ciphertext || tag). The
// engine builds no certificate: the public key travels as bare DER.
#pragma once

#include <cstdint>

struct UmpClient;
struct ecc_key;
struct Aes;

constexpr int kEccDerCapacity = 512;   // export buffer of a public key
constexpr int kSharedSecretSize = 32;  // x-coordinate of the shared point
constexpr int kSessionKeySize = 16;
constexpr int kKeyTableSize = 256;

// Seal and open error codes.
constexpr int kAesEncInitError = -6110;
constexpr int kAesDecInitError = -6111;
constexpr int kAesEncKeyError = -6112;
constexpr int kAesEncError = -6113;
constexpr int kAesDecKeyError = -6116;
constexpr int kAesDecError = -6117;

// Replaces the connection's key objects with fresh ones and makes a new key
// pair; stores and returns the DER length (negative on failure).
int initX509(UmpClient* client);
// Makes a key pair in key and copies its DER public key into the connection.
// Returns the DER length, or -1 (generator), -2 (init), -3 (generation),
// -4 (DER export).
int makeEccX509Cert(UmpClient* client, ecc_key* key);
// The same for any holder of a key: DER public key into der (capacity bytes).
int makeEccKeyDer(ecc_key* key, uint8_t* der, int capacity);
// Releases the connection's key objects and cipher context (safe to call twice).
void releaseClientKeys(UmpClient* client);

// Key objects on the heap, owned by whoever holds the pointer.
ecc_key* newEccKey();
void freeEccKey(ecc_key* key);

// Loads a DER public key into key (wc_ecc_init first). 0 or a wolfCrypt code.
int setRemotePublicKey(const uint8_t* der, int derLength, ecc_key* key);
// ECDH: writes the 32-byte shared secret into out; returns 32 or a negative code.
int getEccSharedKey(uint8_t* out, ecc_key* ownKey, ecc_key* remoteKey);
// HMAC-MD5: 0 and 16 bytes in out (*outLength 16), or -1 (*outLength 0).
int hmacMD5(const uint8_t* message, int messageLength, const uint8_t* key, int keyLength, uint8_t* out, int* outLength);
// Session key from the shared secret: the HMAC key is the 16-byte window of
// keyTable (wrapping) starting at the secret's first byte. Returns 0 and 16
// bytes in sessionKey, or -1.
int deriveSessionKey(const uint8_t keyTable[kKeyTableSize], const uint8_t* shared, int sharedLength,
                     uint8_t* sessionKey);

// Seals plain into out (length + 28 bytes): 0 or an error code above.
int aesGcmEncrypt(const uint8_t* plain, int length, const uint8_t* key, int keyLength, uint8_t* out, int* outLength);
// Opens a sealed body into out (sealedLength - 27 bytes: plain and a NUL).
// 28 bytes or fewer give an empty result (0). On failure *outLength is 0.
int aesGcmDecrypt(const uint8_t* sealed, int sealedLength, const uint8_t* key, int keyLength, uint8_t* out,
                  int* outLength);
// The same two with the connection's session key, through a cipher context
// the connection keeps keyed for as long as its session key stays the same.
int sealWithSessionKey(UmpClient* client, const uint8_t* plain, int length, uint8_t* out, int* outLength);
int openWithSessionKey(UmpClient* client, const uint8_t* sealed, int sealedLength, uint8_t* out, int* outLength);
