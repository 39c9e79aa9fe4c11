// Device link throughput against the floor that wolfCrypt itself sets,
// measured in the same run:
//  - opening and routing sealed TSP_UMP frames of a ready connection (frame
//    checks, AES-128-GCM opening with the session key, tunnel checks, the
//    callback) against bare wolfCrypt AES-128-GCM decryption of the same
//    sizes with the key already set; target at least 0.8 of it;
//  - one full login on the engine's side (key pair and DER export, device
//    key decoding, ECDH, HMAC-MD5 session key, login request, opening the
//    sealed login answer) against bare wolfCrypt key generation plus shared
//    secret; target at most 1.3 times it.
// Engine and floor alternate in blocks so that drift of a shared machine hits
// both alike; the best block of each is compared.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

// clang-format off
#include <wolfssl/options.h>
#include <wolfssl/wolfcrypt/aes.h>
#include <wolfssl/wolfcrypt/asn_public.h>
#include <wolfssl/wolfcrypt/ecc.h>
#include <wolfssl/wolfcrypt/random.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "config/wire.h"
#include "device/link_security.h"
#include "device/ump_codec.h"
#include "device/ump_manager.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;
const int kFrameSizes[] = {64, 512, 1400};

int gRouted = 0;
void countPacket(void*, const uint8_t*, int) { ++gRouted; }

// Best time per operation (ns) over rounds of `count` operations; `a` and `b`
// alternate round by round.
void bestOfAlternating(const std::function<void()>& a, const std::function<void()>& b, int count, double* aNs,
                       double* bNs) {
  *aNs = 1e30;
  *bNs = 1e30;
  for (int round = 0; round < kRounds; ++round) {
    for (int which = 0; which < 2; ++which) {
      const std::function<void()>& op = which == 0 ? a : b;
      Clock::time_point start = Clock::now();
      for (int i = 0; i < count; ++i) op();
      double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / count;
      double* best = which == 0 ? aNs : bNs;
      *best = std::min(*best, ns);
    }
  }
}

// Console lines of the link are not part of what is measured.
class QuietConsole {
 public:
  QuietConsole() {
    fflush(stdout);
    saved_ = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~QuietConsole() {
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }

 private:
  int saved_;
};

struct Link {
  std::unique_ptr<UmpManager> manager{new UmpManager{}};
  int sink = socket(AF_INET, SOCK_DGRAM, 0);
  UmpClient* client;
  Link() {
    initUmpManager(manager.get(), "user", nullptr, nullptr, nullptr, nullptr, nullptr, countPacket);
    addUmpClient(manager.get(), htonl(INADDR_LOOPBACK), UCS_INIT);
    client = &manager->clients[0];
    // Requests go to a sink on an ephemeral loopback port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(sink, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(sink, reinterpret_cast<sockaddr*>(&address), &length);
    client->deviceAddress = address;
  }
  ~Link() {
    closeUmpManager(manager.get());
    close(sink);
  }
};

void routingAgainstBareDecryption() {
  Link link;
  UmpClient* client = link.client;
  for (int i = 0; i < kSessionKeySize; ++i) client->sessionKey[i] = static_cast<uint8_t>(i * 7 + 1);
  client->sessionKeyLength = kSessionKeySize;
  client->token = 42;
  client->status = UCS_AS_OLD_DEV;
  printf("sealed TSP_UMP frames: opening and routing vs bare AES-128-GCM decryption\n");
  for (int size : kFrameSizes) {
    // A tunnel record of `size` bytes holding one UMP frame.
    std::vector<uint8_t> record(static_cast<size_t>(size), 0);
    int payload = size - kTunnelHeadSize - kUmpHeadSize;
    fille_ump_head(record.data() + kTunnelHeadSize, UMP_GET_ACK, 1, record.data() + 30, payload);
    putU32le(record.data(), 42);
    putU16le(record.data() + 4, static_cast<uint16_t>(size - kTunnelHeadSize));
    std::vector<uint8_t> datagram(static_cast<size_t>(kTspHeadSize + size + kSealOverhead));
    int length = writeSealedTspFrame(datagram.data(), TSP_UMP, record.data(), size, client->sessionKey, 16);

    Aes aes;
    wc_AesInit(&aes, nullptr, INVALID_DEVID);
    wc_AesGcmSetKey(&aes, client->sessionKey, 16);
    const uint8_t* sealed = datagram.data() + kTspHeadSize;
    std::vector<uint8_t> plain(static_cast<size_t>(size) + 1);
    int failures = 0;
    gRouted = 0;
    auto engine = [&] { processClientPacket(client, datagram.data(), length); };
    auto bare = [&] {
      failures += wc_AesGcmDecrypt(&aes, plain.data(), sealed + 12, static_cast<word32>(size), sealed, 12,
                                   sealed + 12 + size, 16, nullptr, 0) != 0;
    };
    double engineNs = 0, bareNs = 0;
    bestOfAlternating(engine, bare, 20000, &engineNs, &bareNs);
    wc_AesFree(&aes);
    printf("  %4d bytes: engine %9.0f frames/s, bare %9.0f decryptions/s, ratio %.2f (target >= 0.80)%s\n", size,
           1e9 / engineNs, 1e9 / bareNs, bareNs / engineNs, failures != 0 || gRouted == 0 ? " INVALID RUN" : "");
  }
}

void loginAgainstBareKeyAgreement() {
  Link link;
  UmpClient* client = link.client;
  // The device's key pair and its handshake answer stay the same; every
  // engine login makes a new key pair, as a real one does.
  ecc_key* deviceKey = newEccKey();
  uint8_t answer[8 + kEccDerCapacity] = {};
  int derLength = makeEccKeyDer(deviceKey, answer + 8, kEccDerCapacity);
  answer[5] = 1;
  putU16le(answer + 6, static_cast<uint16_t>(derLength));
  uint8_t handshake[kTspHeadSize + sizeof(answer)];
  int handshakeLength = writeTspFrame(handshake, TSP_HANDSHAKE, answer, 8 + derLength);
  uint8_t loginAnswer[5] = {0, 7, 0, 0, 0};
  uint8_t sealedLogin[kTspHeadSize + 5 + kSealOverhead];
  int logins = 0;

  auto engine = [&] {
    client->status = UCS_INIT;
    pollUmpClient(client);                                    // key pair, DER, handshake request
    processClientPacket(client, handshake, handshakeLength);  // decode, ECDH, HMAC, login request
    // The device seals its answer with the key both sides now hold.
    int n = writeSealedTspFrame(sealedLogin, TSP_LOGIN_ACK, loginAnswer, 5, client->sessionKey, 16);
    processClientPacket(client, sealedLogin, n);
    logins += client->status == UCS_LOGGED_IN;
  };

  WC_RNG rng;
  wc_InitRng(&rng);
  ecc_key* bareKey = newEccKey();
  ecc_key* bareDevice = newEccKey();
  wc_ecc_init(bareDevice);
  word32 index = 0;
  wc_EccPublicKeyDecode(answer + 8, &index, bareDevice, static_cast<word32>(derLength));
  int bareFailures = 0;
  auto bare = [&] {
    wc_ecc_free(bareKey);
    wc_ecc_init(bareKey);
    wc_ecc_set_rng(bareKey, &rng);
    uint8_t shared[32];
    word32 sharedLength = sizeof(shared);
    bareFailures += wc_ecc_make_key(&rng, 32, bareKey) != 0;
    bareFailures += wc_ecc_shared_secret(bareKey, bareDevice, shared, &sharedLength) != 0;
  };
  double engineNs = 0, bareNs = 0;
  {
    QuietConsole quiet;
    bestOfAlternating(engine, bare, 40, &engineNs, &bareNs);
  }
  printf("login: engine %.0f us, bare key generation + shared secret %.0f us, ratio %.2f (target <= 1.30)%s\n",
         engineNs / 1000, bareNs / 1000, engineNs / bareNs,
         bareFailures != 0 || logins != 2 * kRounds * 40 / 2 ? " INVALID RUN" : "");
  wc_ecc_set_rng(bareKey, nullptr);
  freeEccKey(bareKey);
  freeEccKey(bareDevice);
  freeEccKey(deviceKey);
  wc_FreeRng(&rng);
}

}  // namespace

int main() {
  routingAgainstBareDecryption();
  loginAgainstBareKeyAgreement();
  return 0;
}
