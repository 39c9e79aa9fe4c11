// The engine answers UI datagrams without touching the heap once it has
// started: every record is preallocated, so a station that polls "?" all day
// cannot fragment or exhaust memory. This program counts every C++
// allocation (global operator new is replaced below) and, where the build is
// not sanitized, compares the C heap's totals around the calls.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "config/bounded.h"
#include "config/fab_config.h"
#include "core/proxy_server.h"

#if defined(__SANITIZE_ADDRESS__)
#define QUORIN_HEAP_TOTALS_USABLE 0  // the sanitizer's allocator keeps its own books
#else
#define QUORIN_HEAP_TOTALS_USABLE 1
#endif

namespace {

std::atomic<bool> gCounting{false};
std::atomic<long> gNewCalls{0};

void* countedAlloc(std::size_t size, bool nothrow) {
  if (gCounting.load(std::memory_order_relaxed)) gNewCalls.fetch_add(1, std::memory_order_relaxed);
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr && !nothrow) throw std::bad_alloc();
  return p;
}

void* countedAlignedAlloc(std::size_t size, std::align_val_t align, bool nothrow) {
  if (gCounting.load(std::memory_order_relaxed)) gNewCalls.fetch_add(1, std::memory_order_relaxed);
  void* p = nullptr;
  std::size_t alignment = static_cast<std::size_t>(align);
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  if (posix_memalign(&p, alignment, size == 0 ? 1 : size) != 0) p = nullptr;
  if (p == nullptr && !nothrow) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return countedAlloc(size, false); }
void* operator new[](std::size_t size) { return countedAlloc(size, false); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return countedAlloc(size, true); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return countedAlloc(size, true); }
void* operator new(std::size_t size, std::align_val_t align) { return countedAlignedAlloc(size, align, false); }
void* operator new[](std::size_t size, std::align_val_t align) { return countedAlignedAlloc(size, align, false); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

// Heap use observed over a stretch of engine work.
struct HeapWatch {
  long newCalls = 0;
  long bytesInUseChange = 0;  // C heap, unsanitized builds only

  template <typename Work>
  static HeapWatch over(Work work) {
    HeapWatch watch;
#if QUORIN_HEAP_TOTALS_USABLE
    struct mallinfo2 before = mallinfo2();
#endif
    gNewCalls.store(0);
    gCounting.store(true);
    work();
    gCounting.store(false);
    watch.newCalls = gNewCalls.load();
#if QUORIN_HEAP_TOTALS_USABLE
    struct mallinfo2 after = mallinfo2();
    watch.bytesInUseChange =
        static_cast<long>(after.uordblks + after.hblkhd) - static_cast<long>(before.uordblks + before.hblkhd);
#endif
    return watch;
  }
};

// The engine after start-up, its UI socket on an ephemeral loopback port,
// and a station socket sending to it.
class AllocationTest : public ::testing::Test {
 protected:
  static ProxyServer server_;  // large: static, like the engine's own
  static FabConfig config_;

  void SetUp() override {
    initFabConfig(&config_);
    initProxyServer(&server_, &config_);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(server_.uiSocket, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(engine_);
    getsockname(server_.uiSocket, reinterpret_cast<sockaddr*>(&engine_), &len);
    station_ = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(station_, 0);
    // Warm-up: the first console line sets up stdout's buffer.
    exchange("w version", 2);
    exchange("w ?", 1);
  }

  void TearDown() override {
    close(station_);
    close(server_.uiSocket);
    if (server_.umpManager.socket >= 0) close(server_.umpManager.socket);
  }

  void send(const char* text) {
    sendto(station_, text, strlen(text), 0, reinterpret_cast<sockaddr*>(&engine_), sizeof(engine_));
  }

  // One pass of the service loop; the datagram is already queued, so the
  // pass handles it rather than ticking.
  void servePass() { runProxyPass(&server_, 1000000); }

  int receiveReplies(int expected) {
    int got = 0;
    char buf[8192];
    while (got < expected) {
      pollfd p{station_, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) break;
      if (recv(station_, buf, sizeof(buf), 0) < 0) break;
      ++got;
    }
    return got;
  }

  // Round trip outside any measurement, to check the engine answered.
  void exchange(const char* text, int replies) {
    send(text);
    servePass();
    ASSERT_EQ(receiveReplies(replies), replies) << text;
  }

  // Sends the request, measures only the engine's handling of it, then
  // reads the replies.
  HeapWatch measure(const char* text, int replies, int rounds) {
    HeapWatch total;
    for (int i = 0; i < rounds; ++i) {
      send(text);
      HeapWatch one = HeapWatch::over([this] { servePass(); });
      total.newCalls += one.newCalls;
      total.bytesInUseChange += one.bytesInUseChange;
      EXPECT_EQ(receiveReplies(replies), replies) << text;
    }
    return total;
  }

  sockaddr_in engine_{};
  int station_ = -1;
};

ProxyServer AllocationTest::server_;
FabConfig AllocationTest::config_;

TEST_F(AllocationTest, VersionRequestsAllocateNothing) {
  HeapWatch watch = measure("a1 version", 2, 200);
  EXPECT_EQ(watch.newCalls, 0);
  EXPECT_EQ(watch.bytesInUseChange, 0);
}

TEST_F(AllocationTest, ProgressQueriesAllocateNothing) {
  HeapWatch empty = measure("a1 ?", 1, 200);
  EXPECT_EQ(empty.newCalls, 0);
  EXPECT_EQ(empty.bytesInUseChange, 0);

  // A query that fetches a deposited progress line.
  HeapWatch fetched;
  for (int i = 0; i < 50; ++i) {
    copyText(server_.deposit.session, "a1");
    copyText(server_.deposit.command, "measure");
    copyText(server_.deposit.reply, "a1 WIP step");
    HeapWatch one = measure("a1 ?", 1, 1);
    fetched.newCalls += one.newCalls;
    fetched.bytesInUseChange += one.bytesInUseChange;
  }
  EXPECT_EQ(fetched.newCalls, 0);
  EXPECT_EQ(fetched.bytesInUseChange, 0);
}

// Also holds for the idle tick the loop runs every 10 ms without traffic.
TEST_F(AllocationTest, IdleTicksAllocateNothing) {
  HeapWatch watch = HeapWatch::over([] {
    for (int i = 0; i < 100; ++i) runProxyPass(&server_, 0);
  });
  EXPECT_EQ(watch.newCalls, 0);
  EXPECT_EQ(watch.bytesInUseChange, 0);
}

// The counting itself works, or the zeros above would prove nothing.
TEST(AllocationCounterTest, SeesAllocations) {
  static std::string* volatile sink;  // keeps the pair from being optimised away
  HeapWatch cpp = HeapWatch::over([] {
    sink = new std::string(100, 'x');
    delete sink;
  });
  EXPECT_GE(cpp.newCalls, 2);
#if QUORIN_HEAP_TOTALS_USABLE
  static void* volatile block;
  HeapWatch c = HeapWatch::over([] { block = malloc(4000); });
  free(block);
  EXPECT_GE(c.bytesInUseChange, 4000);
#endif
}

}  // namespace
