// The simulated bench's mDNS responder: one responder per device that has an
// "mdnsName" in the scenario. It answers a PTR question for
// "_mesh._udp.local." with a PTR to its instance name, the device's TXT pairs
// and an A record with its address, multicast on its own interface.
//
// Scenario keys under each entry of "devices":
//   "mdnsName"      instance name (required for a responder)
//   "mdnsAddress"   address in the A record (default: the device's "address")
//   "mdnsInterface" address of the interface to listen and answer on
//                   (default: the A record's address)
//   "txt"           object of key/value strings for the TXT record
//   "mdnsDelayMs"   answer this long after the query (default 0: at once);
//                   responders with the same delay answer in the same moment
//
// A foreign host that floods the search, from the scenario's root object:
//   "mdnsStorm"     {"interface": "10.77.0.1", "datagrams": 50, "records": 40}:
//                   every query for the service is answered from that
//                   interface with this many datagrams (at most 1000) at
//                   once, each with up to this many records naming other
//                   hosts' instances (none a device under test), many of
//                   them malformed: compression loops, counts beyond the
//                   records, lengths beyond the datagram, long TXT records
//
// The DNS encoding here is written independently of the engine's reader, so
// a mistake on one side cannot hide behind the same mistake on the other.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "config/bounded.h"
#include "config/wire.h"
#include "sim_loop.h"

namespace {

constexpr int kMaxResponders = 8;
constexpr int kMaxTxt = 8;
constexpr uint16_t kPort = 5353;
constexpr const char* kGroup = "224.0.0.251";
// A storm's datagrams go out in one burst from the loop's thread: bounded so
// a scenario cannot stall the bench (and every other part of it) for good.
constexpr int kMaxStormDatagrams = 1000;
constexpr const char* kService = "_mesh._udp.local";

// Where every answer goes, and the group each socket joins.
const sockaddr_in& mdnsGroup() {
  static const sockaddr_in group = [] {
    sockaddr_in g{};
    g.sin_family = AF_INET;
    g.sin_port = htons(kPort);
    inet_pton(AF_INET, kGroup, &g.sin_addr);
    return g;
  }();
  return group;
}

struct Responder {
  int socket;
  char instance[64];
  in_addr address;
  in_addr interfaceAddress;
  char txt[kMaxTxt][64];  // "key=value"
  int txtCount;
  int answers;
  int delayMs;
  int64_t dueMs;  // a delayed answer is due then; 0: none pending
};

Responder gResponders[kMaxResponders];
int gResponderCount = 0;

// Appends one name as labels; false when it does not fit.
bool putName(uint8_t* out, size_t capacity, size_t* at, const char* dotted) {
  const char* label = dotted;
  while (*label != '\0') {
    size_t size = strcspn(label, ".");
    if (size > 63 || *at + size + 1 >= capacity) return false;
    out[(*at)++] = static_cast<uint8_t>(size);
    copyBytes(out + *at, capacity - *at, reinterpret_cast<const uint8_t*>(label), size);
    *at += size;
    label += size;
    if (*label == '.') ++label;
  }
  return true;
}

bool putRecordHead(uint8_t* out, size_t capacity, size_t* at, uint16_t type, uint16_t rclass, uint16_t length) {
  if (*at + 10 + length > capacity) return false;
  putU16be(out + *at, type);
  putU16be(out + *at + 2, rclass);
  putU32be(out + *at + 4, 4500);
  putU16be(out + *at + 8, length);
  *at += 10;
  return true;
}

// The answer: PTR (service -> instance, the target's service part compressed
// to the question-less service name at offset 12), TXT and A as additional
// records.
int buildAnswer(const Responder* r, uint8_t* out, size_t capacity) {
  memset(out, 0, 12);
  putU16be(out + 2, 0x8400);
  putU16be(out + 6, 1);
  putU16be(out + 10, r->txtCount > 0 ? 2 : 1);
  size_t at = 12;
  if (!putName(out, capacity, &at, kService) || at + 1 > capacity) return -1;
  out[at++] = 0;
  size_t instanceLength = strlen(r->instance);
  if (!putRecordHead(out, capacity, &at, 12, 1, static_cast<uint16_t>(instanceLength + 3))) return -1;
  size_t instanceOffset = at;
  out[at++] = static_cast<uint8_t>(instanceLength);
  copyBytes(out + at, capacity - at, reinterpret_cast<const uint8_t*>(r->instance), instanceLength);
  at += instanceLength;
  out[at++] = 0xC0;
  out[at++] = 12;
  if (r->txtCount > 0) {
    size_t txtLength = 0;
    for (int i = 0; i < r->txtCount; ++i) txtLength += 1 + strlen(r->txt[i]);
    if (at + 2 > capacity) return -1;
    out[at++] = static_cast<uint8_t>(0xC0 | (instanceOffset >> 8));
    out[at++] = static_cast<uint8_t>(instanceOffset);
    if (!putRecordHead(out, capacity, &at, 16, 0x8001, static_cast<uint16_t>(txtLength))) return -1;
    for (int i = 0; i < r->txtCount; ++i) {
      size_t size = strlen(r->txt[i]);
      out[at++] = static_cast<uint8_t>(size);
      copyBytes(out + at, capacity - at, reinterpret_cast<const uint8_t*>(r->txt[i]), size);
      at += size;
    }
  }
  if (!putName(out, capacity, &at, r->instance) || !putName(out, capacity, &at, "local") || at + 1 > capacity) {
    return -1;
  }
  out[at++] = 0;
  if (!putRecordHead(out, capacity, &at, 1, 0x8001, 4)) return -1;
  putU32be(out + at, ntohl(r->address.s_addr));
  at += 4;
  return static_cast<int>(at);
}

// True for a query (not a response) whose first question asks PTR or ANY for
// the device service. Only uncompressed question names are expected.
bool asksForService(const uint8_t* message, size_t length) {
  if (length < 12 || (message[2] & 0x80) != 0 || getU16be(message + 4) == 0) return false;
  char name[256] = "";
  size_t at = 12;
  while (at < length && message[at] != 0) {
    size_t size = message[at];
    if (size > 63 || at + 1 + size >= length) return false;
    if (name[0] != '\0') appendText(name, ".");
    char label[64];
    copyTextN(label, sizeof(label), reinterpret_cast<const char*>(message + at + 1), size);
    appendText(name, label);
    at += 1 + size;
  }
  if (at + 5 > length) return false;
  uint16_t type = getU16be(message + at + 1);
  for (char* p = name; *p != '\0'; ++p) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
  return strcmp(name, kService) == 0 && (type == 12 || type == 255);
}

int64_t monotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sendAnswer(Responder* r, int fd) {
  uint8_t answer[1500];
  int length = buildAnswer(r, answer, sizeof(answer));
  if (length < 0) return;
  const sockaddr_in& group = mdnsGroup();
  sendto(fd, answer, static_cast<size_t>(length), 0, reinterpret_cast<const sockaddr*>(&group), sizeof(group));
  r->answers++;
  printf("benchsim: mdns %s answered a query (%d)\n", r->instance, r->answers);
}

void onQuery(void* context, int fd) {
  auto* r = static_cast<Responder*>(context);
  uint8_t message[1500];
  ssize_t n = recv(fd, message, sizeof(message), MSG_DONTWAIT);
  if (n <= 0 || !asksForService(message, static_cast<size_t>(n))) return;
  if (r->delayMs <= 0) {
    sendAnswer(r, fd);
  } else if (r->dueMs == 0) {
    r->dueMs = monotonicMs() + r->delayMs;
  }
}

// One tick for all responders: the delayed answers that are due go out
// together.
void onTick(void*, int64_t nowMs) {
  for (int i = 0; i < gResponderCount; ++i) {
    Responder* r = &gResponders[i];
    if (r->dueMs == 0 || nowMs < r->dueMs) continue;
    r->dueMs = 0;
    sendAnswer(r, r->socket);
  }
}

bool openResponderSocket(Responder* r) {
  r->socket = socket(AF_INET, SOCK_DGRAM, 0);
  if (r->socket < 0) return false;
  int one = 1;
  setsockopt(r->socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  setsockopt(r->socket, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(kPort);
  if (bind(r->socket, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) return false;
  ip_mreq membership{};
  membership.imr_multiaddr = mdnsGroup().sin_addr;
  membership.imr_interface = r->interfaceAddress;
  if (setsockopt(r->socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0) return false;
  setsockopt(r->socket, IPPROTO_IP, IP_MULTICAST_IF, &r->interfaceAddress, sizeof(r->interfaceAddress));
  unsigned char ttl = 255;
  unsigned char loop = 1;  // the engine may sit in the same namespace
  setsockopt(r->socket, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
  setsockopt(r->socket, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop));
  return true;
}

bool openResponder(Responder* r) { return openResponderSocket(r) && simWatch(r->socket, onQuery, r); }

const char* textOf(const cJSON* object, const char* key) {
  const cJSON* item = cJSON_GetObjectItem(object, key);
  return cJSON_IsString(item) ? item->valuestring : nullptr;
}

bool setupResponder(const cJSON* device) {
  const char* name = textOf(device, "mdnsName");
  if (name == nullptr) return true;
  if (gResponderCount >= kMaxResponders) {
    fprintf(stderr, "benchsim: too many mdns responders\n");
    return false;
  }
  Responder* r = &gResponders[gResponderCount];
  memset(r, 0, sizeof(*r));
  copyText(r->instance, name);
  const char* address = textOf(device, "mdnsAddress");
  if (address == nullptr) address = textOf(device, "address");
  const char* interfaceAddress = textOf(device, "mdnsInterface");
  if (interfaceAddress == nullptr) interfaceAddress = address;
  if (address == nullptr || inet_pton(AF_INET, address, &r->address) != 1 ||
      inet_pton(AF_INET, interfaceAddress, &r->interfaceAddress) != 1) {
    fprintf(stderr, "benchsim: mdns responder %s needs an IPv4 address\n", name);
    return false;
  }
  const cJSON* delay = cJSON_GetObjectItem(device, "mdnsDelayMs");
  r->delayMs = cJSON_IsNumber(delay) ? delay->valueint : 0;
  const cJSON* pair = nullptr;
  cJSON_ArrayForEach(pair, cJSON_GetObjectItem(device, "txt")) {
    if (r->txtCount >= kMaxTxt || !cJSON_IsString(pair) || pair->string == nullptr) continue;
    formatText(r->txt[r->txtCount++], sizeof(r->txt[0]), "%s=%s", pair->string, pair->valuestring);
  }
  if (!openResponder(r)) {
    fprintf(stderr, "benchsim: mdns responder %s cannot listen on %s\n", name, interfaceAddress);
    if (r->socket >= 0) close(r->socket);
    return false;
  }
  gResponderCount++;
  printf("benchsim: mdns %s -> %s on %s\n", name, address, interfaceAddress);
  return true;
}

struct Storm {
  int socket;
  in_addr interfaceAddress;
  int datagrams;
  int records;
  int bursts;
};

Storm gStorm = {-1, {}, 0, 0, 0};

// Another host's instance of the service: never a device under test's name.
void stormInstance(char* out, size_t capacity, int datagram, int record) {
  formatText(out, capacity, "lamp-%d-%d._mesh._udp.local", datagram, record);
}

// A well-formed answer: PTR records to foreign instances, each followed by
// an A record for it.
size_t buildStormRecords(uint8_t* out, size_t capacity, int datagram, int records, uint16_t* count) {
  size_t at = 12;
  char name[96];
  for (int r = 0; r < records; ++r) {
    stormInstance(name, sizeof(name), datagram, r);
    size_t start = at;
    if (!putName(out, capacity, &at, kService) || at + 1 > capacity) return start;
    out[at++] = 0;
    size_t rdataAt = at + 10;
    if (!putRecordHead(out, capacity, &at, 12, 1, 0)) return start;
    if (!putName(out, capacity, &at, name) || at + 1 > capacity) return start;
    out[at++] = 0;
    putU16be(out + rdataAt - 2, static_cast<uint16_t>(at - rdataAt));
    if (!putName(out, capacity, &at, name) || at + 1 + 10 + 4 > capacity) return start;
    out[at++] = 0;
    putRecordHead(out, capacity, &at, 1, 0x8001, 4);
    putU32be(out + at, 0x0A4D0064u + static_cast<uint32_t>(r));  // 10.77.0.100 + r
    at += 4;
    *count = static_cast<uint16_t>(*count + 2);
  }
  return at;
}

// One datagram of the storm; the kind of damage changes with its number.
int buildStormDatagram(uint8_t* out, size_t capacity, int datagram) {
  memset(out, 0, 12);
  putU16be(out + 2, 0x8400);
  uint16_t count = 0;
  size_t at = buildStormRecords(out, capacity - 300, datagram, gStorm.records, &count);
  switch (datagram % 5) {
    case 1:  // a PTR whose target name points at itself
      if (at + 12 + 2 <= capacity) {
        out[at++] = 0xC0;
        out[at++] = 12;
        putRecordHead(out, capacity, &at, 12, 1, 2);
        out[at] = static_cast<uint8_t>(0xC0 | (at >> 8));
        out[at + 1] = static_cast<uint8_t>(at);
        at += 2;
        ++count;
      }
      break;
    case 2:  // more records announced than present
      count = static_cast<uint16_t>(count + 200);
      break;
    case 3:  // a record whose data runs past the datagram
      if (at + 12 <= capacity) {
        out[at++] = 0xC0;
        out[at++] = 12;
        putRecordHead(out, capacity, &at, 16, 1, 0);
        putU16be(out + at - 2, 0xFFF0);
        ++count;
      }
      break;
    case 4:  // a TXT record of many one-byte strings, and a label past the end
      if (at + 2 + 10 + 250 + 2 <= capacity) {
        out[at++] = 0xC0;
        out[at++] = 12;
        putRecordHead(out, capacity, &at, 16, 0x8001, 250);
        for (int i = 0; i < 125; ++i) {
          out[at++] = 1;
          out[at++] = static_cast<uint8_t>('a' + i % 26);
        }
        out[at++] = 63;
        out[at++] = 'x';
        count = static_cast<uint16_t>(count + 2);
      }
      break;
    default:
      break;
  }
  putU16be(out + 6, count);
  return static_cast<int>(at);
}

void onStormQuery(void*, int fd) {
  uint8_t message[1500];
  ssize_t n = recv(fd, message, sizeof(message), MSG_DONTWAIT);
  if (n <= 0 || !asksForService(message, static_cast<size_t>(n))) return;
  const sockaddr_in& group = mdnsGroup();
  uint8_t datagram[1400];
  for (int i = 0; i < gStorm.datagrams; ++i) {
    int length = buildStormDatagram(datagram, sizeof(datagram), i);
    sendto(fd, datagram, static_cast<size_t>(length), 0, reinterpret_cast<const sockaddr*>(&group), sizeof(group));
  }
  gStorm.bursts++;
  printf("benchsim: mdns storm of %d datagrams (%d)\n", gStorm.datagrams, gStorm.bursts);
}

bool setupStorm(const cJSON* scenario) {
  const cJSON* storm = cJSON_GetObjectItem(scenario, "mdnsStorm");
  if (storm == nullptr) return true;
  const char* interfaceAddress = textOf(storm, "interface");
  const cJSON* datagrams = cJSON_GetObjectItem(storm, "datagrams");
  const cJSON* records = cJSON_GetObjectItem(storm, "records");
  gStorm.datagrams = cJSON_IsNumber(datagrams) ? datagrams->valueint : 50;
  gStorm.records = cJSON_IsNumber(records) ? records->valueint : 40;
  if (interfaceAddress == nullptr || inet_pton(AF_INET, interfaceAddress, &gStorm.interfaceAddress) != 1 ||
      gStorm.datagrams < 0 || gStorm.datagrams > kMaxStormDatagrams || gStorm.records < 0) {
    fprintf(stderr, "benchsim: mdnsStorm needs an IPv4 \"interface\", 0 to %d datagrams and at least 0 records\n",
            kMaxStormDatagrams);
    return false;
  }
  // The same socket set-up as a responder's.
  Responder probe{};
  probe.interfaceAddress = gStorm.interfaceAddress;
  probe.socket = -1;
  bool ok = openResponderSocket(&probe);
  gStorm.socket = probe.socket;
  if (!ok || !simWatch(gStorm.socket, onStormQuery, nullptr)) {
    fprintf(stderr, "benchsim: mdns storm cannot listen on %s\n", interfaceAddress);
    return false;
  }
  printf("benchsim: mdns storm on %s\n", interfaceAddress);
  return true;
}

}  // namespace

bool setupSimMdns(const cJSON* scenario) {
  const cJSON* device = nullptr;
  cJSON_ArrayForEach(device, cJSON_GetObjectItem(scenario, "devices")) {
    if (!setupResponder(device)) return false;
  }
  if (!setupStorm(scenario)) return false;
  return gResponderCount == 0 || simEveryTick(onTick, nullptr);
}
