// The search facility's life cycle and sockets. Every test that opens a
// socket runs in a child inside its own network namespace: only veth links
// the test makes, so no multicast ever reaches a real network.
#include "discovery/mdns_tool.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "discovery/netns_child.h"

namespace {

// Runs inside the child's lambda: the failed condition is printed into the captured output and the
// return of 1 becomes the child's exit code, which the parent test checks.
#define CHILD_CHECK(cond)                                      \
  do {                                                         \
    if (!(cond)) {                                             \
      printf("\nCHECK FAILED line %d: %s\n", __LINE__, #cond); \
      return 1;                                                \
    }                                                          \
  } while (0)

// The port is given in host order and is stored in network order; the default 0 is for addresses
// that need no port.
sockaddr_in ipv4(const char* text, int port = 0) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, text, &a.sin_addr);
  return a;
}

TEST(MdnsInterfaces, UsableAddressesInListOrder) {
  struct Entry {
    const char* name;
    unsigned flags;
    const char* address;  // null: no address; "v6": an IPv6 address
  };
  const unsigned usable = IFF_UP | IFF_MULTICAST;
  const Entry entries[] = {
      {"lo", IFF_UP | IFF_LOOPBACK, "127.0.0.1"},
      {"eth0", usable, "10.0.0.1"},
      {"ppp0", usable | IFF_POINTOPOINT, "10.0.0.2"},
      {"down", IFF_MULTICAST, "10.0.0.3"},
      {"nomc", IFF_UP, "10.0.0.4"},
      {"eth0", usable, "v6"},
      {"noaddr", usable, nullptr},
      {"odd", usable, "127.0.0.1"},
      {"eth1", usable, "10.0.0.5"},
      {"eth2", usable | IFF_RUNNING, "127.0.0.2"},
  };
  // The fake list is chained through ifa_next in array order, ending in nullptr, with every entry
  // on the stack; nothing here comes from getifaddrs.
  constexpr int n = sizeof(entries) / sizeof(entries[0]);
  ifaddrs list[n]{};
  sockaddr_in v4[n]{};
  // One IPv6 sockaddr serves the "v6" entry; only its family is set.
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  for (int i = 0; i < n; ++i) {
    list[i].ifa_name = const_cast<char*>(entries[i].name);
    list[i].ifa_flags = entries[i].flags;
    list[i].ifa_next = i + 1 < n ? &list[i + 1] : nullptr;
    if (entries[i].address == nullptr) continue;
    if (strcmp(entries[i].address, "v6") == 0) {
      list[i].ifa_addr = reinterpret_cast<sockaddr*>(&v6);
    } else {
      v4[i] = ipv4(entries[i].address);
      list[i].ifa_addr = reinterpret_cast<sockaddr*>(&v4[i]);
    }
  }
  in_addr out[8];
  int count = selectMdnsInterfaces(list, out, 8);
  ASSERT_EQ(count, 3);
  const char* expected[] = {"10.0.0.1", "10.0.0.5", "127.0.0.2"};
  for (int i = 0; i < count; ++i) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &out[i], text, sizeof(text));
    EXPECT_STREQ(text, expected[i]);
  }
  // A capacity of 1 cuts the result to the first usable address.
  EXPECT_EQ(selectMdnsInterfaces(list, out, 1), 1);
}

// A fresh namespace has only loopback, so no socket opens; each later call prints "not
// initialized", and the "|" shows which of the two lines came from sending and which from
// stopping.
TEST(MdnsTool, LoopbackOnlyHostCannotSearch) {
  NetnsChildResult r = runInNetns([] {
    prepareMdnsSearch("_mesh._udp.local.");
    CHILD_CHECK(!isMdnsInSearch());
    sendMdnsQuery();
    printf("|");
    stopMdnsSearch();
    return 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output,
            "Failed to open any client sockets\n  ERR: MdnsTool not initialized\n|  ERR: MdnsTool not initialized\n");
}

// Three veth pairs give six usable addresses, but only four sockets open, for the first four
// addresses in list order; a second prepare while searching changes nothing and reports in-use.
TEST(MdnsTool, SixInterfacesOpenFourSocketsInOrder) {
  NetnsChildResult r = runInNetns([] {
    CHILD_CHECK(addVethPair("m1", "10.78.0.1/24", "m2", "10.78.0.2/24"));
    CHILD_CHECK(addVethPair("m3", "10.78.1.3/24", "m4", "10.78.1.4/24"));
    CHILD_CHECK(addVethPair("m5", "10.78.2.5/24", "m6", "10.78.2.6/24"));
    ifaddrs* list = nullptr;
    CHILD_CHECK(getifaddrs(&list) == 0);
    in_addr order[8];
    int usable = selectMdnsInterfaces(list, order, 8);
    freeifaddrs(list);
    CHILD_CHECK(usable == 6);
    printf("expect:");
    for (int i = 0; i < 4; ++i) printf(" %s", inet_ntoa(order[i]));
    printf("\n");
    prepareMdnsSearch("_mesh._udp.local.");
    CHILD_CHECK(isMdnsInSearch());
    CHILD_CHECK(gMdnsContext.socketCount == 4);
    CHILD_CHECK(strcmp(gMdnsContext.serviceName, "_mesh._udp.local.") == 0);
    int first = gMdnsContext.sockets[0];
    // Another service name while a search is running keeps the same sockets and the first name.
    prepareMdnsSearch("_other._udp.local.");
    CHILD_CHECK(gMdnsContext.socketCount == 4 && gMdnsContext.sockets[0] == first);
    CHILD_CHECK(strcmp(gMdnsContext.serviceName, "_mesh._udp.local.") == 0);
    fd_set set;
    FD_ZERO(&set);
    int highest = 0;
    // addMdnsListener adds every socket to the set, and highest ends above each one, as select's
    // first argument needs.
    addMdnsListener(&set, &highest);
    for (int i = 0; i < 4; ++i)
      CHILD_CHECK(FD_ISSET(gMdnsContext.sockets[i], &set) && highest > gMdnsContext.sockets[i]);
    stopMdnsSearch();
    CHILD_CHECK(!isMdnsInSearch());
    return 0;
  });
  ASSERT_EQ(r.exitCode, 0) << r.output;
  // "expect: a b c d" names the first four usable addresses in list order.
  size_t start = r.output.find("expect:");
  ASSERT_NE(start, std::string::npos);
  // Skips the 8 characters of "expect: ", the tag and its space, and takes the rest of that line.
  std::string line = r.output.substr(start + 8, r.output.find('\n', start) - start - 8);
  std::string opened;
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    size_t space = line.find(' ', at);
    std::string address = line.substr(at, space == std::string::npos ? std::string::npos : space - at);
    opened += "Local IPv4 address: " + address + ":5353\n";
    at = space + 1;
  }
  // The four "Local IPv4 address" lines must come in order, directly followed by the in-use error
  // from the second prepare.
  EXPECT_NE(r.output.find(opened + "  ERR: MdnsTool is in-use"), std::string::npos) << r.output;
}

// A test-side responder on one interface: answers go out there and, with
// multicast loop on, come back in on the same interface only.
int openResponder(const char* interfaceAddress) {
  // SO_REUSEADDR and SO_REUSEPORT let this socket share port 5353 with the engine's sockets in the
  // same namespace.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
  sockaddr_in local = ipv4("0.0.0.0", 5353);
  // Only a failed bind makes this return -1.
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) return -1;
  ip_mreq membership{};
  membership.imr_multiaddr = ipv4("224.0.0.251").sin_addr;
  membership.imr_interface = ipv4(interfaceAddress).sin_addr;
  setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership));
  in_addr out = ipv4(interfaceAddress).sin_addr;
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof(out));
  return fd;
}

// Builds a response with one answer (the PTR) and two additional records (TXT and A); for
// "VM-0042" the PTR data length is 7 + 1 + 18 = 26, the instance label, its length byte and the 18
// bytes of _mesh._udp.local with the root.
std::vector<uint8_t> answerFor(const char* instance, const uint8_t address[4]) {
  std::vector<uint8_t> m = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 2};
  auto name = [&m](std::initializer_list<const char*> parts) {
    for (const char* p : parts) {
      m.push_back(static_cast<uint8_t>(strlen(p)));
      m.insert(m.end(), p, p + strlen(p));
    }
    m.push_back(0);
  };
  // Writes the type as its low byte only, class 1 without the cache-flush bit, TTL 120 and the
  // data length.
  auto fixed = [&m](uint8_t type, uint16_t length) {
    const uint8_t bytes[] = {
        0, type, 0, 1, 0, 0, 0, 120, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    m.insert(m.end(), bytes, bytes + sizeof(bytes));
  };
  name({"_mesh", "_udp", "local"});
  fixed(12, static_cast<uint16_t>(strlen(instance) + 1 + 18));
  name({instance, "_mesh", "_udp", "local"});
  name({instance, "local"});
  fixed(16, 8);
  // A length byte of 7 and "hw=r1.0"; exactly 8 bytes are copied, leaving out the string's
  // terminating zero.
  const char txt[] = "\x07hw=r1.0";
  m.insert(m.end(), txt, txt + 8);
  name({instance, "local"});
  fixed(1, 4);
  m.insert(m.end(), address, address + 4);
  return m;
}

// Polls with a zero timeout every 10 ms until all of fds are readable together, or gives up after
// about timeoutMs; set keeps the last poll's result for the caller.
bool waitReadable(const std::vector<int>& fds, int timeoutMs, fd_set* set) {
  for (int waited = 0; waited < timeoutMs; waited += 10) {
    FD_ZERO(set);
    int highest = 0;
    for (int fd : fds) {
      FD_SET(fd, set);
      if (fd + 1 > highest) highest = fd + 1;
    }
    timeval none{0, 0};
    // Only a count equal to the number of descriptors counts, so one readable socket is not
    // enough.
    if (select(highest, set, nullptr, nullptr, &none) == static_cast<int>(fds.size())) return true;
    usleep(10000);
  }
  return false;
}

// Reports are gathered here because every test passes a null owner to checkMdnsReply.
std::vector<std::string> gSeen;

void remember(void*, const DnsFound* found) {
  // Only the first TXT pair goes into the line, so an answer reads as "ptr @ ip key=value".
  std::string txt = found->txtCount > 0 ? std::string(found->txtKeys[0]) + "=" + found->txtValues[0] : "";
  gSeen.push_back(std::string(found->ptr) + " @ " + found->ip + " " + txt);
}

void rememberAndStop(void* owner, const DnsFound* found) {
  remember(owner, found);
  // The check keeps a second answer in the same checkMdnsReply call from stopping a search that is
  // already stopped.
  if (isMdnsInSearch()) stopMdnsSearch();
}

TEST(MdnsTool, QueryGoesOutAndAnswerIsReported) {
  NetnsChildResult r = runInNetns([] {
    CHILD_CHECK(addVethPair("qa", "10.77.0.1/24", "qb", "10.77.0.2/24"));
    int responder = openResponder("10.77.0.2");
    CHILD_CHECK(responder >= 0);
    prepareMdnsSearch("_mesh._udp.local.");
    CHILD_CHECK(gMdnsContext.socketCount == 2);
    sendMdnsQuery();
    // Sending a query leaves the query IDs at zero, as the expected bytes' zero ID field shows.
    CHILD_CHECK(gMdnsContext.queryIds[0] == 0 && gMdnsContext.queryIds[1] == 0);
    fd_set set;
    CHILD_CHECK(waitReadable({responder}, 3000, &set));
    uint8_t query[512];
    sockaddr_in from{};
    socklen_t fromLength = sizeof(from);
    ssize_t n = recvfrom(responder, query, sizeof(query), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    const uint8_t expected[] = {0,   0, 0,   0,   0,   1,   0, 0,   0,   0,   0,   0,   5, '_', 'm', 'e', 's',
                                'h', 4, '_', 'u', 'd', 'p', 5, 'l', 'o', 'c', 'a', 'l', 0, 0,   12,  0,   1};
    CHILD_CHECK(n == sizeof(expected) && memcmp(query, expected, sizeof(expected)) == 0);
    CHILD_CHECK(ntohs(from.sin_port) == 5353);
    // Drain the engine's own looped-back queries: they carry no record and
    // must not be reported.
    gSeen.clear();
    FD_ZERO(&set);
    for (int i = 0; i < gMdnsContext.socketCount; ++i) FD_SET(gMdnsContext.sockets[i], &set);
    checkMdnsReply(&set, nullptr, remember);
    CHILD_CHECK(gSeen.empty());
    const uint8_t address[4] = {10, 77, 0, 2};
    std::vector<uint8_t> answer = answerFor("VM-0042", address);
    sockaddr_in group = ipv4("224.0.0.251", 5353);
    sendto(responder, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof(group));
    std::vector<int> engine(gMdnsContext.sockets, gMdnsContext.sockets + gMdnsContext.socketCount);
    // Waits up to 300 rounds of 10 ms for the answer, asking checkMdnsReply to read only when
    // select says a socket is readable.
    for (int tries = 0; tries < 300 && gSeen.empty(); ++tries) {
      FD_ZERO(&set);
      int highest = 0;
      addMdnsListener(&set, &highest);
      timeval wait{0, 10000};
      if (select(highest, &set, nullptr, nullptr, &wait) > 0) checkMdnsReply(&set, nullptr, remember);
    }
    CHILD_CHECK(gSeen.size() == 1);
    printf("seen: %s\n", gSeen[0].c_str());
    CHILD_CHECK(gSeen[0] == "VM-0042._mesh._udp.local. @ 10.77.0.2 hw=r1.0");
    stopMdnsSearch();
    return 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // The engine logs each query it sends; this line is found in the child's captured output.
  EXPECT_NE(r.output.find("  query PTR _mesh._udp.local.\n"), std::string::npos) << r.output;
}

// Two devices answer at once, each on its own interface. The first one found
// stops the search from inside the callback; the answer already waiting on
// the other socket is still read and reported, and no closed socket is used.
TEST(MdnsTool, StopInsideCallbackFinishesTheReadableSockets) {
  NetnsChildResult r = runInNetns([] {
    CHILD_CHECK(addVethPair("da", "10.77.0.1/24", "db", "10.77.0.2/24"));
    int responderA = openResponder("10.77.0.1");
    int responderB = openResponder("10.77.0.2");
    CHILD_CHECK(responderA >= 0 && responderB >= 0);
    prepareMdnsSearch("_mesh._udp.local.");
    CHILD_CHECK(gMdnsContext.socketCount == 2);
    const uint8_t addressA[4] = {10, 77, 0, 1};
    const uint8_t addressB[4] = {10, 77, 0, 2};
    std::vector<uint8_t> a = answerFor("VM-A", addressA);
    std::vector<uint8_t> b = answerFor("VM-B", addressB);
    sockaddr_in group = ipv4("224.0.0.251", 5353);
    sendto(responderA, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof(group));
    sendto(responderB, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof(group));
    std::vector<int> engine(gMdnsContext.sockets, gMdnsContext.sockets + gMdnsContext.socketCount);
    fd_set set;
    // Both engine sockets must be readable before one checkMdnsReply call, so both answers are
    // waiting when the first callback stops the search.
    CHILD_CHECK(waitReadable(engine, 3000, &set));
    gSeen.clear();
    checkMdnsReply(&set, nullptr, rememberAndStop);
    CHILD_CHECK(gSeen.size() == 2);
    // Stopping from inside the callback left no sockets and ended the search.
    CHILD_CHECK(!isMdnsInSearch() && gMdnsContext.socketCount == 0);
    // Either answer may be read first, so both orders are accepted; rfind with position 0 checks
    // for a prefix.
    bool bothSeen = (gSeen[0].rfind("VM-A", 0) == 0 && gSeen[1].rfind("VM-B", 0) == 0) ||
                    (gSeen[0].rfind("VM-B", 0) == 0 && gSeen[1].rfind("VM-A", 0) == 0);
    CHILD_CHECK(bothSeen);
    // The descriptors really are closed.
    for (int fd : engine) CHILD_CHECK(fcntl(fd, F_GETFD) == -1);
    return 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

}  // namespace
