// DNS message reading and building for the mDNS search. Everything here works
// on a byte buffer and its received length only, so the rules that keep a
// malformed or hostile answer from running past the datagram can be tested
// without sockets.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

// The found-device record of one received datagram: the last PTR target, the
// responder's address (sender, replaced by the last A record) and the TXT
// pairs that carry a value.
struct DnsFound {
  char ptr[64];
  char ip[32];
  int32_t txtCount;
  char txtKeys[8][16];
  char txtValues[8][32];
};

constexpr int kDnsTypeA = 1;
constexpr int kDnsTypePtr = 12;
constexpr int kDnsTypeTxt = 16;
constexpr int kDnsTypeAaaa = 28;
constexpr int kDnsTypeSrv = 33;
constexpr int kDnsClassIn = 1;

// A name that needs more labels or more pointer jumps than these is unreadable:
// the limits also end compression loops.
constexpr int kDnsMaxLabels = 64;
constexpr int kDnsMaxPointers = 16;
// Names are read into buffers of this size (text cut to 255 characters).
constexpr size_t kDnsNameText = 256;
// At most this many strings of one TXT record are looked at.
constexpr int kDnsMaxTxtStrings = 128;

// Reads the name starting at offset, following compression pointers, as dotted
// text with a dot after every label ("" for the root name). On success *end is
// the offset just past the name's bytes at its own place. Returns false for an
// unreadable name (past the datagram, a reserved label type, more than 64
// labels or more than 16 pointers); text is then empty.
bool readDnsName(const uint8_t* message, size_t length, size_t offset, char* text, size_t capacity, size_t* end);

// Walks over the name at offset without following pointers; false when it
// runs past the datagram or uses a reserved label type.
bool skipDnsName(const uint8_t* message, size_t length, size_t offset, size_t* end);

// Builds a one-question query (id 0, type PTR, class IN, unicast-response bit
// clear) for the dotted service name. Returns its length, or -1 when the name
// cannot be encoded or the query does not fit.
int buildMdnsQuery(const char* serviceName, uint8_t* out, size_t capacity);

// Reads one received datagram into found (which the caller has cleared):
// header, questions skipped, then answer, authority and additional records.
// from is the datagram's sender. Returns the number of records handed to the
// record reader, or -1 when the header or a question could not be read.
int readMdnsAnswer(const uint8_t* message, size_t length, const sockaddr_in* from, DnsFound* found);
