// Key pairs and the per-input restart of the fuzz and replay programs (see
// fuzz_edge.h). Making a P-256 key pair is a scalar multiplication, and the
// engine makes one for every connection and every handshake: left alone, it
// is most of what a fuzz input costs. These programs are linked with
// --wrap=wc_ecc_make_key, so the engine's and the simulator's calls reach
// __wrap_wc_ecc_make_key, which loads the next key pair of a pool instead;
// and with --wrap=wc_ecc_shared_secret, so that the agreement between two
// pooled pairs, which never changes, is computed once.
//
// The pool is made once per process from a fixed seed, so every process
// holds the same key pairs, and each input starts again at the same place
// in the pool (restartInput): an input sees the same keys, and so the same
// shared secrets and session keys, whether libFuzzer runs it after a million
// others or the replay program runs it alone.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_edge.h"

// clang-format off
#include <wolfssl/options.h>
#include <wolfssl/wolfcrypt/ecc.h>
#include <wolfssl/wolfcrypt/random.h>
// clang-format on

#include "config/bounded.h"

extern "C" {
int __real_wc_ecc_make_key(WC_RNG* rng, int keysize, ecc_key* key);
int __real_wc_ecc_shared_secret(ecc_key* privateKey, ecc_key* publicKey, byte* out, word32* outLength);
}

namespace fuzz_edge {
namespace {

constexpr int kPoolSize = 16;
constexpr int kP256Size = 32;
constexpr int kPointSize = 1 + 2 * kP256Size;  // uncompressed X9.63 point

struct PooledKey {
  uint8_t scalar[kP256Size];  // the private key
  uint8_t point[kPointSize];  // the public key
};

PooledKey gPool[kPoolSize];
bool gPoolReady = false;
int gNext = 0;
// Where every input starts: after the keys the process's set-up took (a
// target's own device key), so those stay distinct from the engine's.
int gFirstOfInput = -1;

// The secrets agreed so far between two pooled pairs: [own][peer].
struct Agreement {
  bool known;
  uint8_t secret[kP256Size];
};
Agreement gAgreed[kPoolSize][kPoolSize];

// SplitMix64: a fixed sequence of private scalars, the same in every process.
uint64_t nextWord(uint64_t* state) {
  uint64_t z = (*state += 0x9e3779b97f4a7c15u);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

// One key pair from its private scalar: the public point is computed once
// here, so loading the pair later costs no multiplication.
bool makePooledKey(uint64_t* state, WC_RNG* rng, PooledKey* out) {
  for (int i = 0; i < kP256Size; i += 8) {
    uint64_t word = nextWord(state);
    for (int j = 0; j < 8; ++j) out->scalar[i + j] = static_cast<uint8_t>(word >> (56 - 8 * j));
  }
  // Below 2^255, so below the group order, and never zero.
  out->scalar[0] = static_cast<uint8_t>((out->scalar[0] & 0x7f) | 0x01);
  ecc_key key;
  if (wc_ecc_init(&key) != 0) return false;
  word32 pointLength = sizeof(out->point);
  bool ok = wc_ecc_import_private_key_ex(out->scalar, kP256Size, nullptr, 0, &key, ECC_SECP256R1) == 0 &&
            wc_ecc_make_pub_ex(&key, nullptr, rng) == 0 && wc_ecc_export_x963(&key, out->point, &pointLength) == 0 &&
            pointLength == sizeof(out->point);
  wc_ecc_free(&key);
  return ok;
}

int loadPooledKey(const PooledKey& pooled, ecc_key* key) {
  return wc_ecc_import_private_key_ex(pooled.scalar, kP256Size, pooled.point, kPointSize, key, ECC_SECP256R1);
}

// x from own's private scalar and peer's public point.
bool sharedSecret(ecc_key* own, ecc_key* peer, WC_RNG* rng, uint8_t* out) {
  word32 length = kP256Size;
  bool ok =
      wc_ecc_set_rng(own, rng) == 0 && __real_wc_ecc_shared_secret(own, peer, out, &length) == 0 && length == kP256Size;
  wc_ecc_set_rng(own, nullptr);
  return ok;
}

// A pooled pair as handed out must agree the same secret with a real key
// pair from both sides; a point that did not belong to its scalar would
// only show as sessions that silently fail to open.
bool agreesWithRealKey(const PooledKey& pooled, WC_RNG* rng) {
  ecc_key mine;
  ecc_key theirs;
  if (wc_ecc_init(&mine) != 0) return false;
  if (wc_ecc_init(&theirs) != 0) {
    wc_ecc_free(&mine);
    return false;
  }
  uint8_t ours[kP256Size];
  uint8_t other[kP256Size];
  bool ok = loadPooledKey(pooled, &mine) == 0 && __real_wc_ecc_make_key(rng, kP256Size, &theirs) == 0 &&
            sharedSecret(&mine, &theirs, rng, ours) && sharedSecret(&theirs, &mine, rng, other) &&
            memcmp(ours, other, kP256Size) == 0;
  wc_ecc_free(&mine);
  wc_ecc_free(&theirs);
  return ok;
}

void makePool() {
  gPoolReady = true;
  uint64_t state = 0x71756f72696e6b65u;
  // The generator only blinds the multiplications; the keys come from state.
  WC_RNG rng;
  if (wc_InitRng(&rng) != 0) abort();
  for (PooledKey& pooled : gPool) {
    if (!makePooledKey(&state, &rng, &pooled) || !agreesWithRealKey(pooled, &rng)) {
      fprintf(stderr, "fuzz: the key pool cannot be made\n");
      abort();
    }
  }
  wc_FreeRng(&rng);
}

bool isP256(const ecc_key* key) { return key->dp != nullptr && key->dp->id == ECC_SECP256R1; }

// Which pooled pair holds key's private scalar (-1: none, or not private).
int pooledOwner(ecc_key* key) {
  uint8_t scalar[kP256Size];
  word32 length = sizeof(scalar);
  if (!isP256(key) || wc_ecc_export_private_only(key, scalar, &length) != 0 || length != sizeof(scalar)) return -1;
  for (int i = 0; i < kPoolSize; ++i) {
    if (memcmp(gPool[i].scalar, scalar, sizeof(scalar)) == 0) return i;
  }
  return -1;
}

// Which pooled pair has key's public point (-1: none, as for any point
// that came from the fuzzer's bytes).
int pooledPoint(ecc_key* key) {
  uint8_t point[kPointSize];
  word32 length = sizeof(point);
  if (!isP256(key) || wc_ecc_export_x963(key, point, &length) != 0 || length != sizeof(point)) return -1;
  for (int i = 0; i < kPoolSize; ++i) {
    if (memcmp(gPool[i].point, point, sizeof(point)) == 0) return i;
  }
  return -1;
}

}  // namespace

void restartInput() {
  if (gFirstOfInput < 0) gFirstOfInput = gNext;
  gNext = gFirstOfInput;
  srandom(1);
}

}  // namespace fuzz_edge

using namespace fuzz_edge;

extern "C" {

// The caller has initialised key, as for the real function. Other sizes than
// P-256 (the engine asks for no other) still get a real key.
int __wrap_wc_ecc_make_key(WC_RNG* rng, int keysize, ecc_key* key) {
  if (keysize != kP256Size || key == nullptr) return __real_wc_ecc_make_key(rng, keysize, key);
  if (!gPoolReady) makePool();
  const PooledKey& pooled = gPool[gNext];
  gNext = (gNext + 1) % kPoolSize;
  return loadPooledKey(pooled, key);
}

// A key agreement between two pooled pairs is a scalar multiplication
// whose result never changes: the first one is made for real (with the
// library's own checks, such as the generator the engine must have set),
// later ones copy it. Any other pair of keys, such as a point from the
// input, goes to the real function every time.
int __wrap_wc_ecc_shared_secret(ecc_key* privateKey, ecc_key* publicKey, byte* out, word32* outLength) {
  int own = -1;
  int peer = -1;
  if (privateKey != nullptr && publicKey != nullptr && out != nullptr && outLength != nullptr &&
      *outLength >= kP256Size && privateKey->rng != nullptr) {
    own = pooledOwner(privateKey);
    if (own >= 0) peer = pooledPoint(publicKey);
  }
  if (peer < 0) return __real_wc_ecc_shared_secret(privateKey, publicKey, out, outLength);
  Agreement& agreed = gAgreed[own][peer];
  if (!agreed.known) {
    int rc = __real_wc_ecc_shared_secret(privateKey, publicKey, out, outLength);
    if (rc != 0 || *outLength != kP256Size) return rc;
    copyBytes(agreed.secret, sizeof(agreed.secret), out, kP256Size);
    agreed.known = true;
    return 0;
  }
  copyBytes(out, *outLength, agreed.secret, kP256Size);
  *outLength = kP256Size;
  return 0;
}

}  // extern "C"
