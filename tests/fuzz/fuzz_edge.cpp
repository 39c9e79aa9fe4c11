// Link-time replacements of the process's edge for the fuzz and replay
// programs only (see fuzz_edge.h); the engine's own builds never see them.
// Each __wrap_X is what the engine's call to X reaches when the program is
// linked with --wrap=X; __real_X is the system's function.
#include "fuzz_edge.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define FUZZ_EDGE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FUZZ_EDGE_ASAN 1
#endif
#endif
#ifdef FUZZ_EDGE_ASAN
#include <sanitizer/asan_interface.h>
#endif

extern "C" {
int __real_socket(int domain, int type, int protocol);
ssize_t __real_sendto(int fd, const void* buffer, size_t length, int flags, const sockaddr* to, socklen_t toLength);
ssize_t __real_send(int fd, const void* buffer, size_t length, int flags);
ssize_t __real_recvfrom(int fd, void* buffer, size_t length, int flags, sockaddr* from, socklen_t* fromLength);
ssize_t __real_recvmsg(int fd, msghdr* message, int flags);
ssize_t __real_recv(int fd, void* buffer, size_t length, int flags);
int __real_bind(int fd, const sockaddr* address, socklen_t length);
int __real_listen(int fd, int backlog);
int __real_connect(int fd, const sockaddr* address, socklen_t length);
int __real_accept4(int fd, sockaddr* address, socklen_t* length, int flags);
int __real_setsockopt(int fd, int level, int name, const void* value, socklen_t length);
int __real_ioctl(int fd, unsigned long request, void* argument);
int __real_posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                       const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]);
pid_t __real_waitpid(pid_t pid, int* status, int options);
int __real_pipe2(int fds[2], int flags);
int __real_getifaddrs(ifaddrs** list);
int __real_close(int fd);
void __real_freeifaddrs(ifaddrs* list);
int __real_usleep(useconds_t microseconds);
unsigned __real_sleep(unsigned seconds);
}

namespace fuzz_edge {
namespace {

constexpr int kMaxFd = 4096;
bool gStub[kMaxFd];
bool gStream[kMaxFd];

std::string gInbound;
bool gHasInbound = false;
uint32_t gInboundIp = 0;
uint16_t gInboundPort = 0;

std::string gPingOutput = "4 packets transmitted, 4 received, 0% packet loss, time 3004ms\n";
int gPipeWriteEnd = -1;
constexpr pid_t kPretendChild = 0x7ffffff0;

const uint8_t* gScript = nullptr;
size_t gScriptLeft = 0;
std::string gFallback;

// The engine runs on the process's main thread, libFuzzer's watches on
// threads of their own.
bool onEngineThread() { return gettid() == getpid(); }

bool takeByte(uint8_t* out) {
  if (gScriptLeft == 0) return false;
  *out = *gScript++;
  --gScriptLeft;
  return true;
}

// FNV-1a over each send's length and bytes, kept only when asked for (the
// replay program's digests): nothing else reads what the code sends.
constexpr uint64_t kDigestStart = 0xcbf29ce484222325u;
uint64_t gSentDigest = kDigestStart;
bool gKeepDigest = false;

void addToDigest(const uint8_t* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) gSentDigest = (gSentDigest ^ bytes[i]) * 0x100000001b3u;
}

// What is sent must be readable to its last byte, even though no socket
// reads it here: a send from past the end of a buffer is a finding. One
// check of the whole range; only a range with a bad byte is read byte by
// byte, so that the sanitizer reports the first bad byte from here.
void checkReadable(const void* buffer, size_t length) {
#ifdef FUZZ_EDGE_ASAN
  if (__asan_region_is_poisoned(const_cast<void*>(buffer), length) == nullptr) return;
  const volatile uint8_t* bytes = static_cast<const volatile uint8_t*>(buffer);
  for (size_t i = 0; i < length; ++i) (void)bytes[i];
#else
  (void)buffer;
  (void)length;
#endif
}

void recordSent(const void* buffer, size_t length) {
  if (!gKeepDigest) {
    checkReadable(buffer, length);
    return;
  }
  uint8_t size[8];
  for (int i = 0; i < 8; ++i) size[i] = static_cast<uint8_t>(static_cast<uint64_t>(length) >> (8 * i));
  addToDigest(size, sizeof(size));
  addToDigest(static_cast<const uint8_t*>(buffer), length);
}

// Every stub is a copy of one descriptor on /dev/null: duplicating costs
// far less than opening the path again, and the engine opens sockets on
// every input.
int makeStub(bool stream) {
  static int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  int fd = devNull >= 0 ? fcntl(devNull, F_DUPFD_CLOEXEC, 0) : -1;
  if (fd < 0) return -1;
  if (fd >= kMaxFd) {
    close(fd);
    errno = EMFILE;
    return -1;
  }
  gStub[fd] = true;
  gStream[fd] = stream;
  return fd;
}

// Hands out the queued bytes: a datagram socket takes the whole datagram
// (cut to its buffer), a stream as much as fits.
ssize_t takeInbound(int fd, void* buffer, size_t length, sockaddr* from, socklen_t* fromLength) {
  if (!gHasInbound) {
    errno = EAGAIN;
    return -1;
  }
  size_t n = gInbound.size() < length ? gInbound.size() : length;
  if (n > 0) memcpy(buffer, gInbound.data(), n);
  if (gStream[fd]) {
    gInbound.erase(0, n);
    if (gInbound.empty()) gHasInbound = false;
  } else {
    gInbound.clear();
    gHasInbound = false;
  }
  if (from != nullptr && fromLength != nullptr) {
    sockaddr_in sender{};
    sender.sin_family = AF_INET;
    sender.sin_addr.s_addr = gInboundIp;
    sender.sin_port = htons(gInboundPort);
    socklen_t copy = *fromLength < sizeof(sender) ? *fromLength : sizeof(sender);
    memcpy(from, &sender, copy);
    *fromLength = sizeof(sender);
  }
  return static_cast<ssize_t>(n);
}

}  // namespace

void queueInbound(const uint8_t* data, size_t length, uint32_t ip, uint16_t port) {
  if (length == 0) {
    gInbound.clear();
  } else {
    gInbound.assign(reinterpret_cast<const char*>(data), length);
  }
  gHasInbound = true;
  gInboundIp = ip;
  gInboundPort = port;
}

void clearInbound() {
  gInbound.clear();
  gHasInbound = false;
}

bool isStub(int fd) { return fd >= 0 && fd < kMaxFd && gStub[fd]; }
void keepSentDigest() { gKeepDigest = true; }
uint64_t sentDigest() { return gSentDigest; }
void restartSentDigest() { gSentDigest = kDigestStart; }
void setPingOutput(const char* text, size_t length) { gPingOutput.assign(text, length); }

void setInstrumentScript(const uint8_t* data, size_t length) {
  gScript = data;
  gScriptLeft = length;
}

void setInstrumentFallback(const char* text) { gFallback = text != nullptr ? text : ""; }

namespace {
std::vector<std::string> gDirectories;
void removeDirectories() {
  std::error_code ignored;
  for (const std::string& directory : gDirectories) std::filesystem::remove_all(directory, ignored);
}
}  // namespace

// In memory where the system has a tmpfs at /dev/shm: the engine writes a
// run log for every task and syncs every calibration file it loads, and on
// a disk those writes, not the code, would set the pace of the fuzzing.
std::string makePrivateDirectory() {
  char inMemory[] = "/dev/shm/quorin-fuzz-XXXXXX";
  char onDisk[] = "/tmp/quorin-fuzz-XXXXXX";
  char* pattern = mkdtemp(inMemory) != nullptr ? inMemory : mkdtemp(onDisk);
  if (pattern == nullptr) abort();
  if (gDirectories.empty()) atexit(removeDirectories);
  gDirectories.push_back(pattern);
  return pattern;
}

void quietConsole() {
  if (getenv("QUORIN_FUZZ_VERBOSE") != nullptr) return;
  if (freopen("/dev/null", "w", stdout) == nullptr) return;
}

}  // namespace fuzz_edge

using namespace fuzz_edge;

extern "C" {

int __wrap_socket(int, int type, int) { return makeStub((type & 0xf) == SOCK_STREAM); }

// A descriptor number is reused once closed: it stops being a stub.
int __wrap_close(int fd) {
  if (fd >= 0 && fd < kMaxFd) gStub[fd] = false;
  return __real_close(fd);
}

int __wrap_bind(int fd, const sockaddr* address, socklen_t length) {
  return isStub(fd) ? 0 : __real_bind(fd, address, length);
}

int __wrap_listen(int fd, int backlog) { return isStub(fd) ? 0 : __real_listen(fd, backlog); }

int __wrap_connect(int fd, const sockaddr* address, socklen_t length) {
  return isStub(fd) ? 0 : __real_connect(fd, address, length);
}

int __wrap_accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  if (!isStub(fd)) return __real_accept4(fd, address, length, flags);
  return makeStub(true);
}

int __wrap_setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
  return isStub(fd) ? 0 : __real_setsockopt(fd, level, name, value, length);
}

ssize_t __wrap_sendto(int fd, const void* buffer, size_t length, int flags, const sockaddr* to, socklen_t toLength) {
  if (!isStub(fd)) return __real_sendto(fd, buffer, length, flags, to, toLength);
  recordSent(buffer, length);
  return static_cast<ssize_t>(length);
}

ssize_t __wrap_send(int fd, const void* buffer, size_t length, int flags) {
  if (!isStub(fd)) return __real_send(fd, buffer, length, flags);
  recordSent(buffer, length);
  return static_cast<ssize_t>(length);
}

ssize_t __wrap_recvfrom(int fd, void* buffer, size_t length, int flags, sockaddr* from, socklen_t* fromLength) {
  if (!isStub(fd)) return __real_recvfrom(fd, buffer, length, flags, from, fromLength);
  return takeInbound(fd, buffer, length, from, fromLength);
}

ssize_t __wrap_recv(int fd, void* buffer, size_t length, int flags) {
  if (!isStub(fd)) return __real_recv(fd, buffer, length, flags);
  return takeInbound(fd, buffer, length, nullptr, nullptr);
}

ssize_t __wrap_recvmsg(int fd, msghdr* message, int flags) {
  if (!isStub(fd)) return __real_recvmsg(fd, message, flags);
  if (message->msg_iovlen < 1) {
    errno = EINVAL;
    return -1;
  }
  socklen_t nameLength = message->msg_namelen;
  ssize_t n =
      takeInbound(fd, message->msg_iov[0].iov_base, message->msg_iov[0].iov_len,
                  static_cast<sockaddr*>(message->msg_name), message->msg_name != nullptr ? &nameLength : nullptr);
  message->msg_namelen = nameLength;
  message->msg_controllen = 0;
  message->msg_flags = 0;
  return n;
}

// Only the two requests of the factory reset, on stubs: interface 7 with a
// fixed hardware address.
int __wrap_ioctl(int fd, unsigned long request, void* argument) {
  if (!isStub(fd)) return __real_ioctl(fd, request, argument);
  auto* interfaceRequest = static_cast<ifreq*>(argument);
  if (request == SIOCGIFINDEX) {
    interfaceRequest->ifr_ifindex = 7;
    return 0;
  }
  if (request == SIOCGIFHWADDR) {
    static const unsigned char kMac[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
    memcpy(interfaceRequest->ifr_hwaddr.sa_data, kMac, sizeof(kMac));
    return 0;
  }
  errno = ENOTTY;
  return -1;
}

int __wrap_pipe2(int fds[2], int flags) {
  int rc = __real_pipe2(fds, flags);
  if (rc == 0) gPipeWriteEnd = fds[1];
  return rc;
}

int __wrap_posix_spawn(pid_t* pid, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                       char* const[], char* const[]) {
  // The engine closes its write end right after the spawn; what is written
  // now is all the pretend ping prints. A pipe holds far more than a summary.
  if (gPipeWriteEnd >= 0) {
    size_t length = gPingOutput.size() < 4096 ? gPingOutput.size() : 4096;
    if (write(gPipeWriteEnd, gPingOutput.data(), length) < 0) return errno;
  }
  gPipeWriteEnd = -1;
  *pid = kPretendChild;
  return 0;
}

pid_t __wrap_waitpid(pid_t pid, int* status, int options) {
  if (pid != kPretendChild) return __real_waitpid(pid, status, options);
  if (status != nullptr) *status = 0;
  return pid;
}

// One Ethernet-like interface, up and multicast-capable, on 10.99.0.1.
int __wrap_getifaddrs(ifaddrs** list) {
  static sockaddr_in address;
  static sockaddr_in mask;
  static char name[] = "fuzz0";
  static ifaddrs entry;
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(0x0a630001);
  mask.sin_family = AF_INET;
  mask.sin_addr.s_addr = htonl(0xffffff00);
  entry = ifaddrs{};
  entry.ifa_name = name;
  entry.ifa_flags = IFF_UP | IFF_MULTICAST | IFF_BROADCAST | IFF_RUNNING;
  entry.ifa_addr = reinterpret_cast<sockaddr*>(&address);
  entry.ifa_netmask = reinterpret_cast<sockaddr*>(&mask);
  *list = &entry;
  return 0;
}

void __wrap_freeifaddrs(ifaddrs*) {}

// The engine's few fixed pauses (an instrument's settling time, the LED
// steps) would only slow the fuzzer down: time here is the ticks. The
// engine runs on the process's main thread; libFuzzer's own watch thread
// (the RSS limit) reaches the same symbols and must really sleep, or it
// spins on getrusage and takes a whole core from the fuzzing.
int __wrap_usleep(useconds_t microseconds) { return onEngineThread() ? 0 : __real_usleep(microseconds); }
unsigned __wrap_sleep(unsigned seconds) { return onEngineThread() ? 0 : __real_sleep(seconds); }

int __wrap_lxi_init() { return 0; }

int __wrap_lxi_connect(const char*, int, const char*, int, int) {
  uint8_t control = 1;
  if (takeByte(&control) && control == 0) return -1;
  return 3;
}

int __wrap_lxi_send(int, const char*, int length, int) {
  uint8_t control = 1;
  if (takeByte(&control) && control == 0) return -1;
  return length;
}

int __wrap_lxi_receive(int, char* message, int length, int) {
  uint8_t control = 0;
  if (!takeByte(&control)) {
    if (gFallback.empty()) return -1;
    int n = static_cast<int>(gFallback.size()) < length ? static_cast<int>(gFallback.size()) : length;
    memcpy(message, gFallback.data(), static_cast<size_t>(n));
    return n;
  }
  if (control == 0) return -1;
  uint8_t low = 0;
  uint8_t high = 0;
  takeByte(&low);
  takeByte(&high);
  size_t want = static_cast<size_t>(low | high << 8);
  if (want > gScriptLeft) want = gScriptLeft;
  // The library never returns more than it was asked for.
  size_t n = want < static_cast<size_t>(length) ? want : static_cast<size_t>(length);
  memcpy(message, gScript, n);
  gScript += want;
  gScriptLeft -= want;
  return static_cast<int>(n);
}

int __wrap_lxi_disconnect(int) { return 0; }

}  // extern "C"
