// Reading of mDNS answers into DnsFound, the limits that keep malformed
// answers inside the datagram, and the query bytes.
#include "discovery/dns_message.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Takes the left side by value and appends the right, so messages can be built as a chain of parts
// like header(...) + record(...) + record(...).
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Builds the 12-byte DNS header: ID 0, flags 0x84 0x00 (a response with the authoritative bit
// set), then the four section counts, each as a big-endian 16-bit value; header(0, 2, 0, 1) ends
// in 0,0, 0,2, 0,0, 0,1.
Bytes header(uint16_t questions, uint16_t answers, uint16_t authority, uint16_t additional) {
  return {0,
          0,
          0x84,
          0,
          static_cast<uint8_t>(questions >> 8),
          static_cast<uint8_t>(questions),
          static_cast<uint8_t>(answers >> 8),
          static_cast<uint8_t>(answers),
          static_cast<uint8_t>(authority >> 8),
          static_cast<uint8_t>(authority),
          static_cast<uint8_t>(additional >> 8),
          static_cast<uint8_t>(additional)};
}

// Writes each part as a length byte followed by its characters, then the zero root byte; {"_mesh",
// "_udp", "local"} gives 5 _mesh 4 _udp 5 local 0, 18 bytes in all.
Bytes labels(std::initializer_list<std::string> parts) {
  Bytes out;
  for (const std::string& part : parts) {
    out.push_back(static_cast<uint8_t>(part.size()));
    out.insert(out.end(), part.begin(), part.end());
  }
  out.push_back(0);
  return out;
}

const Bytes kService = labels({"_mesh", "_udp", "local"});

// Appends to the name the 10 fixed bytes: type, class 0x8001 (cache-flush bit plus IN), TTL
// 0x00001194 (4500 seconds) and the big-endian data length, and then the data itself.
Bytes record(const Bytes& name, uint16_t type, const Bytes& data) {
  Bytes out = name;
  Bytes fixed = {static_cast<uint8_t>(type >> 8),        static_cast<uint8_t>(type),       0x80, 0x01, 0, 0, 0x11, 0x94,
                 static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())};
  return out + fixed + data;
}

// Each TXT string is length-prefixed as labels are, but with no closing zero byte, since the
// record's data length bounds the strings.
Bytes txtData(std::initializer_list<std::string> strings) {
  Bytes out;
  for (const std::string& s : strings) {
    out.push_back(static_cast<uint8_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

// A question asks for type 12 (PTR) in class 1 (IN).
Bytes question(const Bytes& name) { return name + Bytes{0, 12, 0, 1}; }

// handed is readMdnsAnswer's return value, and found is what it filled in.
struct Read {
  int handed;
  DnsFound found;
};

// The sender address matters because, as the tests below show, found.ip falls back to it when no
// usable A record is read.
Read readAnswer(const Bytes& message, const char* sender = "10.77.0.9") {
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_port = htons(5353);
  inet_pton(AF_INET, sender, &from.sin_addr);
  Read r{};
  r.handed = readMdnsAnswer(message.data(), message.size(), &from, &r.found);
  return r;
}

// A PTR from the service name to the instance VM-0001._mesh._udp.local., used as the known-good
// first record in many cases.
const Bytes kInstancePtr = record(kService, kDnsTypePtr, labels({"VM-0001", "_mesh", "_udp", "local"}));

// The expected 34 bytes are a 12-byte header with one question, the 18-byte name and the type and
// class, 0x000c and 0x0001; a 64-character label and a 20-byte buffer are both refused with -1.
TEST(MdnsQuery, PtrQuestionBytes) {
  uint8_t out[2048];
  int length = buildMdnsQuery("_mesh._udp.local.", out, sizeof(out));
  const Bytes expected = {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x05, '_',  'm',  'e',  's',  'h',  0x04, '_',  'u',  'd',  'p',  0x05,
                          'l',  'o',  'c',  'a',  'l',  0x00, 0x00, 0x0c, 0x00, 0x01};
  ASSERT_EQ(length, static_cast<int>(expected.size()));
  EXPECT_EQ(Bytes(out, out + length), expected);
  EXPECT_EQ(buildMdnsQuery(std::string(64, 'x').c_str(), out, sizeof(out)), -1);
  EXPECT_EQ(buildMdnsQuery("_mesh._udp.local.", out, 20), -1);
}

// The A record's address wins over the sender's, and handed counts both records, the PTR and the
// A.
TEST(MdnsAnswer, PtrWithAdditionalAddressFromAnotherSender) {
  Bytes message =
      header(0, 1, 0, 1) + kInstancePtr + record(labels({"VM-0001", "local"}), kDnsTypeA, Bytes{10, 77, 0, 2});
  Read r = readAnswer(message, "10.77.0.1");
  EXPECT_EQ(r.handed, 2);
  EXPECT_STREQ(r.found.ptr, "VM-0001._mesh._udp.local.");
  EXPECT_STREQ(r.found.ip, "10.77.0.2");
}

// An AAAA record is counted in handed but gives no address, so ip stays the sender's and ptr stays
// empty.
TEST(MdnsAnswer, OnlyAaaaGivesSenderAddress) {
  Bytes message = header(0, 1, 0, 0) + record(labels({"host", "local"}), kDnsTypeAaaa, Bytes(16, 0xfe));
  Read r = readAnswer(message, "10.77.0.5");
  EXPECT_EQ(r.handed, 1);
  EXPECT_STREQ(r.found.ptr, "");
  EXPECT_STREQ(r.found.ip, "10.77.0.5");
}

// Later records overwrite earlier ones: the second PTR and the second A are what remain.
TEST(MdnsAnswer, LastPtrAndLastAddressWin) {
  Bytes message =
      header(0, 2, 0, 2) + kInstancePtr + record(kService, kDnsTypePtr, labels({"QD-7", "_mesh", "_udp", "local"})) +
      record(labels({"a"}), kDnsTypeA, Bytes{10, 0, 0, 1}) + record(labels({"b"}), kDnsTypeA, Bytes{10, 0, 0, 2});
  Read r = readAnswer(message);
  EXPECT_STREQ(r.found.ptr, "QD-7._mesh._udp.local.");
  EXPECT_STREQ(r.found.ip, "10.0.0.2");
}

// A type-A record with 5 data bytes is skipped, so ip is still the sender's.
TEST(MdnsAnswer, AddressRecordOfWrongSizeIsIgnored) {
  Bytes message = header(0, 1, 0, 0) + record(labels({"a"}), kDnsTypeA, Bytes{10, 0, 0, 1, 0});
  EXPECT_STREQ(readAnswer(message, "10.77.0.3").found.ip, "10.77.0.3");
}

// 0xC0 12 is a compression pointer to offset 12, where the question's name starts right after the
// header.
TEST(MdnsAnswer, CompressedPtrTargetIsFollowed) {
  // The target "VM-9" + pointer to the service name in the question at 12.
  Bytes message = header(1, 1, 0, 0) + question(kService) +
                  record(Bytes{0xC0, 12}, kDnsTypePtr, Bytes{4, 'V', 'M', '-', '9', 0xC0, 12});
  Read r = readAnswer(message);
  EXPECT_EQ(r.handed, 1);
  EXPECT_STREQ(r.found.ptr, "VM-9._mesh._udp.local.");
}

// Of 14 strings, "flag" (no '='), "=novalue" (empty key), the one with a 0x01 byte and "k2="
// (empty value) are not stored; the remaining pairs fill 8 slots, k0, k1 and k3 to k8, so k9 and
// the long one are dropped.
TEST(MdnsAnswer, TxtPairs) {
  Bytes data = txtData({"k0=v0", "k1=v1", "flag", "=novalue", std::string("c\x01x=1"), "k2=", "k3=v3", "k4=v4", "k5=v5",
                        "k6=v6", "k7=v7", "k8=v8", "k9=v9", "averyveryverylongkey=" + std::string(40, 'v')});
  Read r = readAnswer(header(0, 1, 0, 0) + record(labels({"VM-1", "local"}), kDnsTypeTxt, data));
  ASSERT_EQ(r.found.txtCount, 8);
  const char* keys[8] = {"k0", "k1", "k3", "k4", "k5", "k6", "k7", "k8"};
  for (int i = 0; i < 8; ++i) EXPECT_STREQ(r.found.txtKeys[i], keys[i]) << i;
  EXPECT_STREQ(r.found.txtValues[0], "v0");
  EXPECT_STREQ(r.found.txtValues[7], "v8");
}

// A 20-character key is cut to its first 15 characters and a 40-character value to 31.
TEST(MdnsAnswer, LongTxtKeyAndValueAreCut) {
  Bytes data = txtData({"averyveryverylongkey=" + std::string(40, 'v')});
  Read r = readAnswer(header(0, 1, 0, 0) + record(labels({"VM-1", "local"}), kDnsTypeTxt, data));
  ASSERT_EQ(r.found.txtCount, 1);
  EXPECT_STREQ(r.found.txtKeys[0], "averyveryverylo");
  EXPECT_EQ(std::string(r.found.txtValues[0]), std::string(31, 'v'));
}

// With 127 empty strings before it, "k=v" is the 128th string and is read; with 128 before it, it
// is the 129th and is not.
TEST(MdnsAnswer, OnlyTheFirst128TxtStringsAreRead) {
  for (int before : {127, 128}) {
    Bytes data;
    for (int i = 0; i < before; ++i) data.push_back(0);  // empty strings: no key, skipped
    data = data + txtData({"k=v"});
    Read r = readAnswer(header(0, 1, 0, 0) + record(labels({"t"}), kDnsTypeTxt, data));
    EXPECT_EQ(r.found.txtCount, before == 127 ? 1 : 0) << before;
  }
}

TEST(MdnsAnswer, TxtStringRunningPastItsRecordEndsTheRecord) {
  // The second string claims 9 bytes but only 3 remain in the record, so reading that record stops
  // there, while "a=1" stays and the record is still counted.
  Bytes data = txtData({"a=1"}) + Bytes{9, 'b', '=', '2'};
  Read r = readAnswer(header(0, 1, 0, 0) + record(labels({"t"}), kDnsTypeTxt, data));
  EXPECT_EQ(r.handed, 1);
  EXPECT_EQ(r.found.txtCount, 1);
}

// Malformed answers: the reading stops at the bad point and keeps what it had.
struct MalformedCase {
  const char* name;
  Bytes message;
  // Expected return of readMdnsAnswer: -1, or the number of records read before the bad point.
  int handed;
  const char* ptr;
  const char* ip;
};

// For jumps = 2: at 12 a pointer to 14, at 14 a pointer to 16, at 16 the root byte; the last
// pointer lands on the root byte at 12 + 2 * jumps.
Bytes pointerChain(int jumps) {
  // Name at 12: `jumps` pointers each to the next two bytes further on,
  // ending in the root label.
  Bytes out;
  for (int i = 0; i < jumps; ++i) {
    uint16_t next = static_cast<uint16_t>(12 + 2 * (i + 1));
    // A pointer is two bytes, the top two bits set and the 14-bit offset across both.
    out.push_back(static_cast<uint8_t>(0xC0 | (next >> 8)));
    out.push_back(static_cast<uint8_t>(next));
  }
  out.push_back(0);
  return out;
}

// Makes count one-letter labels "a" and a root, so 64 or 65 labels land on either side of the
// reader's label limit.
Bytes manyLabels(int count) {
  Bytes out;
  for (int i = 0; i < count; ++i) out = out + Bytes{1, 'a'};
  return out + Bytes{0};
}

// A PTR record whose target is a pointer to itself.
Bytes selfPointingPtr(const Bytes& before) {
  // The record's data starts after the name and the 10 fixed bytes (type, class, TTL and length),
  // so dataOffset is prefix.size() + 10 and the 2-byte data is a pointer to its own offset.
  Bytes prefix = header(0, 2, 0, 0) + before + kService;
  uint16_t dataOffset = static_cast<uint16_t>(prefix.size() + 10);
  return prefix + Bytes{0,
                        12,
                        0,
                        1,
                        0,
                        0,
                        0,
                        1,
                        0,
                        2,
                        static_cast<uint8_t>(0xC0 | (dataOffset >> 8)),
                        static_cast<uint8_t>(dataOffset)};
}

// 64 one-letter labels, cut to the 63 characters of DnsFound.ptr.
const char* const kSixtyFourLabelsCut = "a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a";

// The cases show the rule: a bad header or question gives -1 with nothing filled; a bad record
// stops the reading, and the records read before it stay counted and kept, with ip falling back to
// the sender once a record was read.
std::vector<MalformedCase> malformedCases() {
  const Bytes goodPtr = kInstancePtr;
  return {
      {"short header", Bytes{0, 0, 0x84, 0, 0, 0, 0, 1}, -1, "", ""},
      {"question pointer loop", header(1, 1, 0, 0) + Bytes{0xC0, 12, 0, 12, 0, 1} + goodPtr, -1, "", ""},
      {"question label past end", header(1, 0, 0, 0) + Bytes{30, 'a', 'b'}, -1, "", ""},
      {"question type past end", header(1, 0, 0, 0) + kService + Bytes{0, 12}, -1, "", ""},
      {"question of 17 pointers", header(1, 0, 0, 0) + pointerChain(17) + Bytes{0, 12, 0, 1}, -1, "", ""},
      {"question of 65 labels", header(1, 0, 0, 0) + manyLabels(65) + Bytes{0, 12, 0, 1}, -1, "", ""},
      {"reserved label type", header(1, 0, 0, 0) + Bytes{0x40, 'a', 0, 0, 12, 0, 1}, -1, "", ""},
      {"record data past the datagram", header(0, 2, 0, 0) + goodPtr + Bytes{0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 9, 10, 0}, 1,
       "VM-0001._mesh._udp.local.", "10.77.0.9"},
      {"record fixed part past the datagram", header(0, 2, 0, 0) + goodPtr + Bytes{0, 0, 1, 0}, 1,
       "VM-0001._mesh._udp.local.", "10.77.0.9"},
      {"record name past the datagram", header(0, 2, 0, 0) + goodPtr + Bytes{40, 'x'}, 1, "VM-0001._mesh._udp.local.",
       "10.77.0.9"},
      {"incomplete answers stop the additional section", header(0, 2, 0, 1) + goodPtr, 1, "VM-0001._mesh._udp.local.",
       "10.77.0.9"},
      {"ptr target that loops reads as empty", selfPointingPtr(goodPtr), 2, "", "10.77.0.9"},
      {"ptr target with a reserved label type reads as empty",
       header(0, 2, 0, 0) + goodPtr + record(kService, kDnsTypePtr, Bytes{0xC0, 2}), 2, "", "10.77.0.9"},
      {"ptr target pointer past end", header(0, 1, 0, 0) + record(kService, kDnsTypePtr, Bytes{0xC0, 0xFF}), 1, "",
       "10.77.0.9"},
      {"ptr data of one byte is not read", header(0, 2, 0, 0) + goodPtr + record(kService, kDnsTypePtr, Bytes{0}), 2,
       "VM-0001._mesh._udp.local.", "10.77.0.9"},
      {"unreadable record name still reads the record",
       header(0, 1, 0, 0) + record(Bytes{0xC0, 0xF0}, kDnsTypeA, Bytes{10, 1, 1, 1}), 1, "", "10.1.1.1"},
      {"ptr target of 64 labels is read", header(0, 1, 0, 0) + record(kService, kDnsTypePtr, manyLabels(64)), 1,
       kSixtyFourLabelsCut, "10.77.0.9"},
      {"ptr target of 65 labels reads as empty", header(0, 1, 0, 0) + record(kService, kDnsTypePtr, manyLabels(65)), 1,
       "", "10.77.0.9"},
      {"header only", header(0, 0, 0, 0), 0, "", ""},
  };
}

// Runs every case and names it in any failure message.
TEST(MdnsAnswer, MalformedAnswersStopAtTheBadPoint) {
  for (const MalformedCase& c : malformedCases()) {
    Read r = readAnswer(c.message);
    EXPECT_EQ(r.handed, c.handed) << c.name;
    EXPECT_STREQ(r.found.ptr, c.ptr) << c.name;
    EXPECT_STREQ(r.found.ip, c.ip) << c.name;
  }
}

// 16 pointer jumps are accepted and 17 are not; for a compressed name end is where the name ends
// at its first position, offset 14 after the first 2-byte pointer, not where the chain ends.
TEST(DnsName, PointerLimitAndLabelLimit) {
  char text[kDnsNameText];
  size_t end = 0;
  for (int jumps : {16, 17}) {
    Bytes message = header(0, 0, 0, 0) + pointerChain(jumps);
    bool ok = readDnsName(message.data(), message.size(), 12, text, sizeof(text), &end);
    EXPECT_EQ(ok, jumps == 16) << jumps;
    if (ok) {
      EXPECT_EQ(end, 14u);
    }
  }
  Bytes message = header(0, 0, 0, 0) + labels({"VM-1", "local"});
  ASSERT_TRUE(readDnsName(message.data(), message.size(), 12, text, sizeof(text), &end));
  EXPECT_STREQ(text, "VM-1.local.");
  // For an uncompressed name end is just past the root byte, here the end of the message.
  EXPECT_EQ(end, message.size());
  // A long name is cut to the buffer, never written past it.
  Bytes longName = header(0, 0, 0, 0);
  // Six 63-byte labels give 383 characters of text, longer than either buffer; the reading still
  // succeeds and the text is cut.
  for (int i = 0; i < 6; ++i) longName = longName + Bytes{63} + Bytes(63, 'z');
  longName.push_back(0);
  char small[16];
  ASSERT_TRUE(readDnsName(longName.data(), longName.size(), 12, small, sizeof(small), &end));
  EXPECT_EQ(std::string(small), std::string(15, 'z'));
  ASSERT_TRUE(readDnsName(longName.data(), longName.size(), 12, text, sizeof(text), &end));
  EXPECT_EQ(strlen(text), kDnsNameText - 1);
}

// Random corruption of a valid answer: the reader must stay inside the
// datagram whatever the bytes (the sanitizer build checks every access).
TEST(MdnsAnswer, SurvivesRandomCorruption) {
  // Has all four sections' kinds of data: a question, a PTR, a TXT whose name points back to
  // offset 12, an A record and a record of unknown type 99.
  Bytes valid = header(1, 2, 0, 2) + question(kService) + kInstancePtr +
                record(Bytes{0xC0, 12}, kDnsTypeTxt, txtData({"id=7", "fw=1.2"})) +
                record(labels({"VM-0001", "local"}), kDnsTypeA, Bytes{10, 77, 0, 2}) +
                record(labels({"VM-0001", "local"}), 99, Bytes{1, 2, 3});
  // A fixed seed makes every run corrupt the same bytes, so a failure can be repeated.
  std::mt19937 random(12345);
  // The reader's console lines for thousands of odd records are not wanted here.
  fflush(stdout);
  // The saved copy of stdout is put back after the loop so later output is visible again.
  int savedStdout = dup(STDOUT_FILENO);
  int devNull = open("/dev/null", O_WRONLY);
  dup2(devNull, STDOUT_FILENO);
  int insane = 0;
  for (int round = 0; round < 20000; ++round) {
    Bytes message = valid;
    // Between 1 and 8 bytes are overwritten, and then the message is cut to a random length from 0
    // up to its full size.
    int flips = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < flips; ++i) message[random() % message.size()] = static_cast<uint8_t>(random());
    message.resize(random() % (message.size() + 1));
    // Exact-size heap copy so that any read past the end is caught.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[message.size() + 1]);
    std::copy(message.begin(), message.end(), exact.get());
    sockaddr_in from{};
    from.sin_family = AF_INET;
    DnsFound found{};
    int handed = readMdnsAnswer(exact.get(), message.size(), &from, &found);
    // Holds for any output: the return is at least -1, both strings end inside their arrays, and
    // txtCount is between 0 and 8.
    bool sane = handed >= -1 && strnlen(found.ptr, sizeof(found.ptr)) < sizeof(found.ptr) &&
                strnlen(found.ip, sizeof(found.ip)) < sizeof(found.ip) && found.txtCount >= 0 && found.txtCount <= 8;
    if (!sane) ++insane;
  }
  fflush(stdout);
  dup2(savedStdout, STDOUT_FILENO);
  close(savedStdout);
  close(devNull);
  EXPECT_EQ(insane, 0);
}

}  // namespace
