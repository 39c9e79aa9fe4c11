// Shared fixture of the device-link tests: a connection table whose one
// connection sends to a capture socket on an ephemeral loopback port (so no
// fixed port is bound), recording callbacks, and a small in-process device
// that answers the handshake and seals its answers with the agreed key.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "config/bounded.h"
#include "config/wire.h"
#include "device/factory_reset.h"
#include "device/link_security.h"
#include "device/ump_codec.h"
#include "device/ump_manager.h"
#include "support/private_network.h"

using Bytes = std::vector<uint8_t>;

// What the callbacks received, in order.
struct Recorded {
  std::string kind;  // "fab", "test", "facsip", "file", "packet"
  int number = 0;
  std::string text;
  Bytes data;
};

inline std::vector<Recorded>& recorded() {
  static std::vector<Recorded> events;
  return events;
}

inline void recordFab(void*, int number, const char* text) { recorded().push_back({"fab", number, text, {}}); }
inline void recordTest(void*, int number, const char* text) { recorded().push_back({"test", number, text, {}}); }
inline void recordFacSip(void*, int number, const char* text) { recorded().push_back({"facsip", number, text, {}}); }
inline void recordFile(void*, int type, const uint8_t* data, int length) {
  recorded().push_back({"file", type, {}, Bytes(data, data + length)});
}
inline void recordPacket(void*, const uint8_t* frame, int length) {
  recorded().push_back({"packet", 0, {}, Bytes(frame, frame + length)});
}

// The reset frame of serial number AB12 sent from 02:00:00:00:00:01, from the frame table.
inline const Bytes kResetFrameAB12 = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x20,
                                      0x23, 0x87, 0x2C, 0x78, 0x5E, 0x02, 0x00, 0x41, 0x42, 0x31, 0x32, 0x34, 0x64,
                                      0x31, 0x66, 0x61, 0x63, 0x33, 0x35, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// A UDP socket on 127.0.0.1 with an ephemeral port.
struct LoopbackSocket {
  int fd = -1;
  sockaddr_in address{};
  LoopbackSocket() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  }
  ~LoopbackSocket() { close(fd); }
  // One datagram, or an empty vector when none arrives within a generous bound.
  Bytes receive(sockaddr_in* from = nullptr, int waitMs = 2000) const {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0) return {};
    uint8_t buffer[8192];
    sockaddr_in sender{};
    socklen_t length = sizeof(sender);
    ssize_t n = recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&sender), &length);
    if (from != nullptr) *from = sender;
    return n > 0 ? Bytes(buffer, buffer + n) : Bytes{};
  }
  bool idle() const { return receive(nullptr, 50).empty(); }
  void sendTo(const sockaddr_in& to, const Bytes& bytes) const {
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  }
};

inline Bytes clearFrame(uint16_t type, const Bytes& body) {
  Bytes out(kTspHeadSize + body.size());
  out.resize(static_cast<size_t>(writeTspFrame(out.data(), type, body.data(), static_cast<int>(body.size()))));
  return out;
}

inline Bytes sealedFrame(uint16_t type, const Bytes& body, const uint8_t* key) {
  Bytes out(kTspHeadSize + body.size() + kSealOverhead);
  int n = writeSealedTspFrame(out.data(), type, body.data(), static_cast<int>(body.size()), key, kSessionKeySize);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

inline Bytes umpFrame(uint16_t cmd, uint32_t seq, const Bytes& payload) {
  Bytes out(kUmpHeadSize + payload.size());
  std::copy(payload.begin(), payload.end(), out.begin() + kUmpHeadSize);
  fille_ump_head(out.data(), cmd, seq, out.data() + kUmpHeadSize, static_cast<int>(payload.size()));
  return out;
}

inline Bytes tunnel(uint32_t token, const Bytes& ump) {
  Bytes out(kTunnelHeadSize + ump.size());
  writeTunnelRecord(out.data(), token, static_cast<uint16_t>(ump.size()), ump.data(), static_cast<int>(ump.size()));
  return out;
}

// The connection table with one connection (127.0.0.1) that sends to a
// capture socket; the capture socket can also play the device.
struct LinkFixture {
  std::unique_ptr<UmpManager> manager{new UmpManager{}};
  LoopbackSocket device;
  UmpClient* client = nullptr;

  LinkFixture() {
    recorded().clear();
    initUmpManager(manager.get(), "user", nullptr, recordFab, recordFile, recordTest, recordFacSip, recordPacket);
    addUmpClient(manager.get(), htonl(INADDR_LOOPBACK), UCS_INIT);
    client = &manager->clients[0];
    client->deviceAddress = device.address;
    // The table's socket gets its port at the first send; tests that deliver
    // before the engine sent anything need it now.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    bind(manager->socket, reinterpret_cast<sockaddr*>(&any), sizeof(any));
  }
  ~LinkFixture() { closeUmpManager(manager.get()); }

  // The engine's side of the socket, as the device sees it.
  sockaddr_in engineAddress() const {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    getsockname(manager->socket, reinterpret_cast<sockaddr*>(&address), &length);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }
  // Sends bytes from the device to the engine and lets the table receive them.
  void deliver(const Bytes& datagram) {
    device.sendTo(engineAddress(), datagram);
    pollfd p{manager->socket, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 2000));
    processUmpPacket(manager.get());
  }
  // Gives the connection a session key and a token as a finished login would.
  void giveSession(uint32_t token, int status) {
    for (int i = 0; i < kSessionKeySize; ++i) client->sessionKey[i] = static_cast<uint8_t>(0x10 + i);
    client->sessionKeyLength = kSessionKeySize;
    client->token = token;
    client->status = status;
  }
};

// Runs body in a child process inside a fresh network namespace with lo up,
// so fixed ports and raw frames touch nothing outside; the test fails when
// the child reports a failure or dies.
template <typename Body>
void runInFreshNetworkNamespace(Body body) {
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!enterPrivateNetwork()) {
      perror("fresh network namespace");
      fflush(nullptr);
      _exit(3);
    }
    body();
    fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << "child died, status " << status;
  EXPECT_EQ(0, WEXITSTATUS(status)) << "child reported a failure";
}

// A veth pair qreset0 (02:00:00:00:00:01) / qreset1, both up; call inside a
// namespace of the test's own.
inline bool makeResetVethPair() {
  return system(
             "ip link add qreset0 type veth peer name qreset1 && "
             "ip link set qreset0 address 02:00:00:00:00:01 && "
             "ip link set qreset0 up && ip link set qreset1 up") == 0;
}

// A packet socket receiving reset frames that arrive on interfaceName.
inline int listenForResetFrames(const char* interfaceName) {
  int fd = socket(AF_PACKET, SOCK_RAW, htons(kResetEtherType));
  sockaddr_ll bound{};
  bound.sll_family = AF_PACKET;
  bound.sll_protocol = htons(kResetEtherType);
  bound.sll_ifindex = static_cast<int>(if_nametoindex(interfaceName));
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The next frame on a listener, or nothing within a generous bound.
inline Bytes receiveFrame(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 20000) != 1) return {};
  uint8_t frame[256];
  ssize_t n = recv(fd, frame, sizeof(frame), 0);
  return Bytes(frame, frame + (n > 0 ? n : 0));
}
