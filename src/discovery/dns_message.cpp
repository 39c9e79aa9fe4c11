// DNS message reading for the mDNS search: names with compression, the three
// record sections and the record reader that fills DnsFound. Every read is
// checked against the received length first; a malformed answer ends the
// reading at the bad point and what was stored so far stays in the record.
#include "discovery/dns_message.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "config/bounded.h"
#include "config/console.h"
#include "config/wire.h"

namespace {

constexpr size_t kHeaderSize = 12;
constexpr size_t kRecordFixedSize = 10;  // type, class, TTL, data length
// Both top bits set marks a compression pointer. A length byte with only one of them set is a
// reserved type, and it makes the name unreadable.
constexpr uint8_t kPointerBits = 0xC0;

// Appends one label and its dot; the text is cut, never overrun.
void appendLabel(char* text, size_t capacity, size_t* used, const uint8_t* label, size_t labelLength) {
  // The loop runs labelLength + 1 times, and the last step writes the dot. The text stays
  // NUL-terminated: with capacity 4, the label "abc" leaves "abc" and no dot.
  for (size_t i = 0; i <= labelLength; ++i) {
    if (*used + 1 >= capacity) return;
    text[(*used)++] = i < labelLength ? static_cast<char>(label[i]) : '.';
    text[*used] = '\0';
  }
}

// "address:port" of the sender, as the console lines print it.
void formatSender(const sockaddr_in* from, char* text, size_t capacity) {
  char address[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &from->sin_addr, address, sizeof(address));
  formatText(text, capacity, "%s:%u", address, static_cast<unsigned>(ntohs(from->sin_port)));
}

// Holds one record's fixed fields plus the labels its console lines print; dataOffset is absolute
// within the message.
struct RecordView {
  const char* section;
  const char* sender;
  char name[kDnsNameText];
  uint16_t type;
  uint16_t rclass;
  uint32_t ttl;
  size_t dataOffset;
  size_t dataLength;
};

void readPtr(const uint8_t* message, size_t length, const RecordView& record, DnsFound* found) {
  // readDnsName bounds the target by the datagram, not by the record's data length. Each PTR
  // overwrites the one before it.
  if (record.dataLength < 2) return;
  char target[kDnsNameText];
  size_t end = 0;
  // An unreadable target still counts as the last PTR: it reads as empty.
  readDnsName(message, length, record.dataOffset, target, sizeof(target), &end);
  copyText(found->ptr, target);
}

void readA(const uint8_t* message, const RecordView& record, DnsFound* found) {
  if (record.dataLength != 4) return;
  in_addr address{};
  address.s_addr = htonl(getU32be(message + record.dataOffset));
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &address, text, sizeof(text));
  copyText(found->ip, text);
}

bool isControl(uint8_t c) { return c < 0x20 || c == 0x7F; }

void readTxtString(const uint8_t* text, size_t size, const RecordView& record, DnsFound* found) {
  size_t keyLength = 0;
  // The key runs up to the first '='; a control character in it drops the whole string.
  while (keyLength < size && text[keyLength] != '=') {
    if (isControl(text[keyLength])) return;
    ++keyLength;
  }
  if (keyLength == 0) return;
  // Without '=', the value is empty. Example: "id=42" stores key "id" and value "42", while "flag"
  // or "flag=" only prints a console line.
  const uint8_t* value = keyLength < size ? text + keyLength + 1 : text + size;
  size_t valueLength = keyLength < size ? size - keyLength - 1 : 0;
  if (valueLength == 0) {
    consoleLine("%s : %s %s TXT %.*s\n", record.sender, record.section, record.name, static_cast<int>(keyLength),
                reinterpret_cast<const char*>(text));
    return;
  }
  // Pairs beyond the eighth are dropped.
  if (found->txtCount >= 8) return;
  copyTextN(found->txtKeys[found->txtCount], sizeof(found->txtKeys[0]), reinterpret_cast<const char*>(text), keyLength);
  copyTextN(found->txtValues[found->txtCount], sizeof(found->txtValues[0]), reinterpret_cast<const char*>(value),
            valueLength);
  found->txtCount++;
}

void readTxt(const uint8_t* message, const RecordView& record, DnsFound* found) {
  const uint8_t* data = message + record.dataOffset;
  size_t offset = 0;
  for (int strings = 0; strings < kDnsMaxTxtStrings && offset < record.dataLength; ++strings) {
    // Each string is a length byte followed by that many bytes, and one running past the record
    // data ends the reading. Example: 05 'i' 'd' '=' '4' '2' is the single string "id=42".
    size_t size = data[offset];
    if (offset + 1 + size > record.dataLength) return;
    readTxtString(data + offset + 1, size, record, found);
    offset += 1 + size;
  }
}

void readRecord(const uint8_t* message, size_t length, const RecordView& record, const sockaddr_in* from,
                DnsFound* found) {
  // The sender fills ip only while ip is empty, so the first record of a datagram sets it and
  // afterwards only an A record changes it.
  if (found->ip[0] == '\0') {
    char address[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from->sin_addr, address, sizeof(address));
    copyText(found->ip, address);
  }
  switch (record.type) {
    case kDnsTypePtr:
      readPtr(message, length, record, found);
      break;
    case kDnsTypeA:
      readA(message, record, found);
      break;
    case kDnsTypeSrv:
    case kDnsTypeAaaa:
      break;  // not needed to find a device
    case kDnsTypeTxt:
      readTxt(message, record, found);
      break;
    default:
      consoleLine("%s : %s %s type %u rclass 0x%x ttl %u length %d\n", record.sender, record.section, record.name,
                  static_cast<unsigned>(record.type), static_cast<unsigned>(record.rclass),
                  static_cast<unsigned>(record.ttl), static_cast<int>(record.dataLength));
      break;
  }
}

// Reads one section; returns how many of its records reached the reader and
// moves *offset past them.
uint16_t readSection(const uint8_t* message, size_t length, size_t* offset, uint16_t count, const char* section,
                     const char* sender, const sockaddr_in* from, DnsFound* found) {
  RecordView record{};
  record.section = section;
  record.sender = sender;
  uint16_t handed = 0;
  for (uint16_t i = 0; i < count; ++i) {
    size_t nameEnd = 0;
    // The name is stepped over first to find where the fixed fields begin. All ten bytes must lie
    // inside the datagram before any of them is read.
    if (!skipDnsName(message, length, *offset, &nameEnd)) return handed;
    if (nameEnd > length || length - nameEnd < kRecordFixedSize) return handed;
    size_t ignored = 0;
    // An unreadable name still lets the record through, with empty name text.
    readDnsName(message, length, *offset, record.name, sizeof(record.name), &ignored);
    record.type = getU16be(message + nameEnd);
    record.rclass = getU16be(message + nameEnd + 2);
    record.ttl = getU32be(message + nameEnd + 4);
    record.dataLength = getU16be(message + nameEnd + 8);
    record.dataOffset = nameEnd + kRecordFixedSize;
    // Record data past the datagram: the record is skipped, and since the
    // next record would start past the end too, the reading ends here.
    if (record.dataLength > length - record.dataOffset) return handed;
    readRecord(message, length, record, from, found);
    ++handed;
    *offset = record.dataOffset + record.dataLength;
  }
  return handed;
}

}  // namespace

bool skipDnsName(const uint8_t* message, size_t length, size_t offset, size_t* end) {
  while (offset < length) {
    uint8_t size = message[offset];
    if (size == 0) {
      *end = offset + 1;
      return true;
    }
    if ((size & kPointerBits) == kPointerBits) {
      // offset < length holds here, so the subtraction cannot wrap; a pointer needs both of its
      // bytes.
      if (length - offset < 2) return false;
      *end = offset + 2;
      return true;
    }
    if ((size & kPointerBits) != 0) return false;
    // A label running past length ends the loop, which then returns false.
    offset += 1 + static_cast<size_t>(size);
  }
  return false;
}

bool readDnsName(const uint8_t* message, size_t length, size_t offset, char* text, size_t capacity, size_t* end) {
  if (capacity == 0) return false;
  text[0] = '\0';
  size_t used = 0;
  int labels = 0;
  int pointers = 0;
  bool jumped = false;
  size_t position = offset;
  while (position < length) {
    uint8_t size = message[position];
    if (size == 0) {
      // Only the first pointer sets *end, because after a jump the bytes read lie elsewhere in the
      // message.
      if (!jumped) *end = position + 1;
      return true;
    }
    if ((size & kPointerBits) == kPointerBits) {
      if (length - position < 2 || ++pointers > kDnsMaxPointers) break;
      if (!jumped) *end = position + 2;
      jumped = true;
      // The low 14 bits are the target offset. Example: at offset 40, the bytes 03 'f' 'o' 'o' C0
      // 0C read "foo.", set end to 46 and continue at 12. A pointer to itself fails after 16
      // jumps.
      position = getU16be(message + position) & 0x3FFF;
      continue;
    }
    if ((size & kPointerBits) != 0 || ++labels > kDnsMaxLabels) break;
    // position < length holds, so this cannot wrap; the label must fit in the bytes that are left.
    if (length - position - 1 < size) break;
    appendLabel(text, capacity, &used, message + position + 1, size);
    position += 1 + static_cast<size_t>(size);
  }
  // Partly read text is wiped, so a failed name always reads as empty.
  text[0] = '\0';
  return false;
}

int buildMdnsQuery(const char* serviceName, uint8_t* out, size_t capacity) {
  if (capacity < kHeaderSize) return -1;
  memset(out, 0, kHeaderSize);
  putU16be(out + 4, 1);  // one question
  size_t offset = kHeaderSize;
  const char* label = serviceName;
  while (label != nullptr && *label != '\0') {
    const char* dot = strchr(label, '.');
    size_t size = dot != nullptr ? static_cast<size_t>(dot - label) : strlen(label);
    if (size > 63) return -1;
    // Empty labels, such as those from a doubled or trailing dot, are skipped.
    if (size > 0) {
      if (capacity - offset < size + 1) return -1;
      out[offset] = static_cast<uint8_t>(size);
      copyBytes(out + offset + 1, capacity - offset - 1, reinterpret_cast<const uint8_t*>(label), size);
      offset += size + 1;
    }
    label = dot != nullptr ? dot + 1 : nullptr;
  }
  // Room for the closing zero byte plus type and class. Example: "_http._tcp.local" takes 6 + 5 +
  // 6 label bytes, 1 zero byte and 4 more after the 12-byte header, 34 bytes in all.
  if (capacity - offset < 5) return -1;
  out[offset++] = 0;
  putU16be(out + offset, kDnsTypePtr);
  putU16be(out + offset + 2, kDnsClassIn);
  return static_cast<int>(offset + 4);
}

int readMdnsAnswer(const uint8_t* message, size_t length, const sockaddr_in* from, DnsFound* found) {
  if (length < kHeaderSize) return -1;
  // The answer, authority and additional counts sit at offsets 6, 8 and 10; the question count is
  // at 4.
  uint16_t counts[3] = {getU16be(message + 6), getU16be(message + 8), getU16be(message + 10)};
  uint16_t questions = getU16be(message + 4);
  size_t offset = kHeaderSize;
  for (uint16_t i = 0; i < questions; ++i) {
    char name[kDnsNameText];
    size_t end = 0;
    if (!readDnsName(message, length, offset, name, sizeof(name), &end)) return -1;
    if (length - end < 4) return -1;
    // Questions are only stepped over: the name, then 4 bytes of type and class.
    offset = end + 4;
  }
  char sender[64];
  formatSender(from, sender, sizeof(sender));
  static const char* const kSections[3] = {"answer", "authority", "additional"};
  int handed = 0;
  for (int s = 0; s < 3; ++s) {
    uint16_t read = readSection(message, length, &offset, counts[s], kSections[s], sender, from, found);
    handed += read;
    // A section read short leaves offset at its bad record, so the sections after it are not read.
    // Example: 3 answers with the second malformed return 1.
    if (read != counts[s]) break;
  }
  return handed;
}
