// The simulated instruments' ONC RPC side, spoken to with bytes written here
// from the protocol tables (not produced by the simulator's code): the
// portmapper's GETPORT over UDP, rpcbind's GETADDR over TCP in two record
// fragments, the version and procedure checks, and the VXI-11 core channel
// reads that the LXI library does not exercise.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "instruments/instrument_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends v as four bytes, most significant first, which is XDR's byte order; for example 0x0607AF
// becomes 00 06 07 AF.
void putWord(Bytes* out, uint32_t v) {
  out->push_back(static_cast<uint8_t>(v >> 24));
  out->push_back(static_cast<uint8_t>(v >> 16));
  out->push_back(static_cast<uint8_t>(v >> 8));
  out->push_back(static_cast<uint8_t>(v));
}

// Encodes each value as one big-endian word, in the order the values are listed.
Bytes words(std::initializer_list<uint32_t> values) {
  Bytes out;
  for (uint32_t v : values) putWord(&out, v);
  return out;
}

// XDR string/opaque: length, bytes, zero padding to four.
void putString(Bytes* out, const std::string& text) {
  putWord(out, static_cast<uint32_t>(text.size()));
  out->insert(out->end(), text.begin(), text.end());
  while (out->size() % 4 != 0) out->push_back(0);
}

// Call header with AUTH_NONE credential and verifier.
Bytes call(uint32_t xid, uint32_t program, uint32_t version, uint32_t procedure) {
  // After the xid, 0 marks a CALL and 2 is the RPC protocol version. The last four words are the
  // credential and verifier, each a flavor and a length of zero, so every header is ten words (40
  // bytes) before the procedure's arguments.
  return words({xid, 0, 2, program, version, procedure, 0, 0, 0, 0});
}

// Reads the word at the given word index. A reply too short to hold it yields a fixed sentinel
// that no expected value here equals, so a check on a truncated reply fails instead of reading
// past the end.
uint32_t wordAt(const Bytes& bytes, size_t index) {
  size_t at = index * 4;
  if (bytes.size() < at + 4) return 0xDEADBEEF;
  return (static_cast<uint32_t>(bytes[at]) << 24) | (static_cast<uint32_t>(bytes[at + 1]) << 16) |
         (static_cast<uint32_t>(bytes[at + 2]) << 8) | bytes[at + 3];
}

// Reply words 0..5: xid, REPLY, MSG_ACCEPTED, verifier flavor, verifier length, accept_stat.
constexpr size_t kAcceptStat = 5;
// Each procedure's results, or a mismatch's version range, begin at this word index, right after
// accept_stat.
constexpr size_t kResults = 6;

// These are the program numbers the requests address: the portmapper/rpcbind program and the core
// channel the simulator registers.
constexpr uint32_t kPortmap = 100000;
constexpr uint32_t kCore = 0x0607AF;

// The receive timeout makes a recv that gets no answer return -1. The exchange helpers then return
// empty bytes, which fail the size assertions.
int openSocket(int type) {
  int fd = socket(AF_INET, type, 0);
  timeval bound{10, 0};  // only keeps a broken simulator from hanging the test
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
  return fd;
}

sockaddr_in addressOf(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, kAnalyzerAddress, &addr.sin_addr);
  return addr;
}

// Sends one datagram to port 111 on the analyzer's address and takes one reply of at most 512
// bytes. A timeout or an error gives empty bytes.
Bytes udpExchange(const Bytes& request) {
  int fd = openSocket(SOCK_DGRAM);
  sockaddr_in to = addressOf(111);
  sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  uint8_t buffer[512];
  ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
  close(fd);
  return n > 0 ? Bytes(buffer, buffer + n) : Bytes{};
}

// Speaks RPC over TCP with record marking. Each fragment is prefixed by a word whose top bit flags
// the last fragment and whose low 31 bits hold the body's length.
class TcpClient {
 public:
  explicit TcpClient(uint16_t port) : fd_(openSocket(SOCK_STREAM)) {
    sockaddr_in to = addressOf(port);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
  }
  ~TcpClient() { close(fd_); }
  bool connected() const { return connected_; }

  void sendFragment(const Bytes& body, bool last) {
    // For example, a 40-byte body sent as the last fragment gets the header word 0x80000028.
    Bytes record = words({(last ? 0x80000000u : 0u) | static_cast<uint32_t>(body.size())});
    record.insert(record.end(), body.begin(), body.end());
    // MSG_NOSIGNAL makes a send to a peer that has closed the connection fail with EPIPE, instead
    // of raising SIGPIPE and killing the test process.
    send(fd_, record.data(), record.size(), MSG_NOSIGNAL);
  }
  Bytes exchange(const Bytes& body) {
    sendFragment(body, true);
    return receiveRecord();
  }
  // Reads a single fragment. The body length comes from the header's low 31 bits, and the
  // last-fragment bit is dropped, so each reply is expected to arrive in one fragment.
  Bytes receiveRecord() {
    Bytes header = receiveExactly(4);
    if (header.size() != 4) return {};
    return receiveExactly(wordAt(header, 0) & 0x7FFFFFFFu);
  }

 private:
  // TCP may deliver fewer bytes per recv than asked, hence the loop. End of stream, an error or
  // the receive timeout returns empty bytes rather than a partial buffer.
  Bytes receiveExactly(size_t count) {
    Bytes out(count);
    size_t got = 0;
    while (got < count) {
      ssize_t n = recv(fd_, out.data() + got, count - got, 0);
      if (n <= 0) return {};
      got += static_cast<size_t>(n);
    }
    return out;
  }
  int fd_;
  bool connected_ = false;
};

class SimVxi11Test : public InstrumentTest {
 protected:
  // Starts the bench with the analyzer, then takes the core channel's TCP port from the bench log.
  // stoi parses the digits after the marker and stops at the first non-digit. If the marker is
  // absent, the test fails and prints the whole log.
  void SetUp() override {
    InstrumentTest::SetUp();
    ASSERT_TRUE(bench_.start(analyzerAt()));
    const std::string marker = "core channel on port ";
    std::string log = bench_.log();
    size_t at = log.find(marker);
    ASSERT_NE(at, std::string::npos) << log;
    corePort_ = static_cast<uint16_t>(std::stoi(log.substr(at + marker.size())));
  }
  uint16_t corePort_ = 0;
};

// Procedure 3 of portmapper version 2 is GETPORT. Its arguments are program, version, protocol (6
// for TCP, 17 for UDP) and port. Only core version 1 over TCP is registered. Every other case
// still gets an accepted reply, but with port 0.
TEST_F(SimVxi11Test, PortmapperGetPortOverUdp) {
  struct Case {
    const char* name;
    uint32_t program, version, protocol;
    bool registered;
  } cases[] = {
      {"core channel over TCP", kCore, 1, 6, true},
      {"core channel over UDP", kCore, 1, 17, false},
      {"abort channel", 0x0607B0, 1, 6, false},
      {"other core version", kCore, 2, 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes request = call(0xA1B2C3D4, kPortmap, 2, 3);
    for (uint32_t w : {c.program, c.version, c.protocol, 0u}) putWord(&request, w);
    Bytes reply = udpExchange(request);
    // 28 bytes are the six header words plus a single result word, the port.
    ASSERT_EQ(reply.size(), 28u);
    EXPECT_EQ(wordAt(reply, 0), 0xA1B2C3D4u);
    // In the reply, word 1 equal to 1 marks a REPLY, and word 2 equal to 0 marks MSG_ACCEPTED.
    EXPECT_EQ(wordAt(reply, 1), 1u);
    EXPECT_EQ(wordAt(reply, 2), 0u);
    EXPECT_EQ(wordAt(reply, kAcceptStat), 0u);
    EXPECT_EQ(wordAt(reply, kResults), c.registered ? corePort_ : 0u);
  }
}

// Versions 3 and 4 use GETADDR with an rpcb argument: program, version, netid "tcp", an empty
// address and an empty owner.
TEST_F(SimVxi11Test, RpcbindGetAddrOverTcpInTwoFragments) {
  for (uint32_t version : {3u, 4u}) {
    SCOPED_TRACE(version);
    Bytes request = call(7, kPortmap, version, 3);
    putWord(&request, kCore);
    putWord(&request, 1);
    putString(&request, "tcp");
    putString(&request, "");
    putString(&request, "");
    TcpClient client(111);
    ASSERT_TRUE(client.connected());
    // The split at byte 13 falls inside the fourth header word (bytes 12 to 15). The server must
    // therefore join fragments even when a word is cut in two.
    client.sendFragment(Bytes(request.begin(), request.begin() + 13), false);
    client.sendFragment(Bytes(request.begin() + 13, request.end()), true);
    Bytes reply = client.receiveRecord();
    ASSERT_GE(reply.size(), 28u);
    EXPECT_EQ(wordAt(reply, kAcceptStat), 0u);
    uint32_t length = wordAt(reply, kResults);
    // The address string's length is padded up to a multiple of four. For example, a length of 17
    // takes 20 bytes, making the reply 48 bytes.
    ASSERT_EQ(reply.size(), 28u + ((length + 3) & ~3u));
    std::string universal(reply.begin() + 28, reply.begin() + 28 + length);
    // The universal address is the host followed by the port's high and low bytes in decimal. For
    // example, port 1025 ends in ".4.1".
    EXPECT_EQ(universal, std::string(kAnalyzerAddress) + "." + std::to_string(corePort_ >> 8) + "." +
                             std::to_string(corePort_ & 0xFF));
  }
}

// accept_stat 2 (PROG_MISMATCH) carries the lowest and highest served versions: 2 to 4 for the
// portmapper and 1 to 1 for the core channel. Codes 1 (PROG_UNAVAIL), 3 (PROC_UNAVAIL) and 4
// (GARBAGE_ARGS) carry no result words.
TEST_F(SimVxi11Test, RejectsWhatItDoesNotServe) {
  struct Case {
    const char* name;
    Bytes request;
    uint32_t acceptStat;
    std::vector<uint32_t> results;
  } cases[] = {
      {"portmapper version 5", call(1, kPortmap, 5, 3), 2, {2, 4}},
      {"core version 2", call(2, kCore, 2, 10), 2, {1, 1}},
      {"unknown program", call(3, 100003, 3, 0), 1, {}},
      {"portmapper DUMP", call(4, kPortmap, 2, 4), 3, {}},
      {"GETPORT without arguments", call(5, kPortmap, 2, 3), 4, {}},
  };
  // All cases share one connection, so each rejection must leave the stream aligned on the next
  // record.
  TcpClient client(111);
  ASSERT_TRUE(client.connected());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes reply = client.exchange(c.request);
    // 24 header bytes plus one word per expected result.
    ASSERT_EQ(reply.size(), 24u + 4 * c.results.size());
    EXPECT_EQ(wordAt(reply, 0), wordAt(c.request, 0));
    EXPECT_EQ(wordAt(reply, kAcceptStat), c.acceptStat);
    for (size_t i = 0; i < c.results.size(); ++i) EXPECT_EQ(wordAt(reply, kResults + i), c.results[i]);
  }
  // The connection still serves a good call after all that.
  Bytes ping = client.exchange(call(9, kPortmap, 2, 0));
  EXPECT_EQ(wordAt(ping, kAcceptStat), 0u);
}

// The helpers issue create_link (10), device_write (11) and device_read (12), each with its own
// xid. The client passed in must be connected to corePort_.
class CoreChannelTest : public SimVxi11Test {
 protected:
  // create_link: clientId, lockDevice, lock_timeout, device.
  uint32_t link(TcpClient* client) {
    Bytes request = call(20, kCore, 1, 10);
    for (uint32_t w : {0u, 0u, 0u}) putWord(&request, w);
    putString(&request, "inst0");
    Bytes reply = client->exchange(request);
    EXPECT_EQ(wordAt(reply, kResults), 0u);  // error
    // The reply holds an error word, then the link id. Later calls on the same connection pass
    // that id back.
    return wordAt(reply, kResults + 1);
  }
  // device_write: lid, io_timeout, lock_timeout, flags (end), data.
  Bytes write(TcpClient* client, uint32_t lid, const std::string& text) {
    Bytes request = call(21, kCore, 1, 11);
    // A flags value of 8 sets the end bit, so the text is one complete message.
    for (uint32_t w : {lid, 1000u, 1000u, 8u}) putWord(&request, w);
    putString(&request, text);
    return client->exchange(request);
  }
  // device_read: lid, requestSize, io_timeout, lock_timeout, flags, termChar.
  Bytes read(TcpClient* client, uint32_t lid, uint32_t size, uint32_t ioTimeout = 1000) {
    Bytes request = call(22, kCore, 1, 12);
    // With flags 0 no termination character is used, so a read ends only on the request size, the
    // end of the message or the I/O timeout.
    for (uint32_t w : {lid, size, ioTimeout, 1000u, 0u, 0u}) putWord(&request, w);
    return client->exchange(request);
  }
  // A device_read reply holds error, reason and the data length at word 8, with the bytes from
  // offset 36. A reply too short for its length yields "<short>", so the comparison fails visibly.
  static std::string dataOf(const Bytes& readReply) {
    uint32_t length = wordAt(readReply, kResults + 2);
    if (readReply.size() < 36 + length) return "<short>";
    return std::string(readReply.begin() + 36, readReply.begin() + 36 + length);
  }
};

TEST_F(CoreChannelTest, AnswerIsReadInPiecesUpToTheEndOfMessage) {
  TcpClient client(corePort_);
  ASSERT_TRUE(client.connected());
  uint32_t lid = link(&client);
  Bytes written = write(&client, lid, "*IDN?\n");
  EXPECT_EQ(wordAt(written, kResults), 0u);
  EXPECT_EQ(wordAt(written, kResults + 1), 6u);  // bytes taken
  // Asking for 4 of the answer's bytes leaves the rest queued for the next read.
  Bytes first = read(&client, lid, 4);
  EXPECT_EQ(wordAt(first, kResults), 0u);
  EXPECT_EQ(wordAt(first, kResults + 1), 1u);  // request count reached
  EXPECT_EQ(dataOf(first), "SIM,");
  Bytes rest = read(&client, lid, 1000);
  EXPECT_EQ(wordAt(rest, kResults + 1), 4u);  // end of message
  EXPECT_EQ(dataOf(rest), "SA-9000,A1,1.0\n");
}

TEST_F(CoreChannelTest, ReadWithNothingToAnswerTimesOut) {
  TcpClient client(corePort_);
  ASSERT_TRUE(client.connected());
  uint32_t lid = link(&client);
  // Nothing has been written, so a 20 ms I/O timeout ends the read with no data.
  Bytes reply = read(&client, lid, 100, 20);
  EXPECT_EQ(wordAt(reply, kResults), 15u);  // I/O time-out
  EXPECT_EQ(dataOf(reply), "");
}

TEST_F(CoreChannelTest, UnknownLinkIsRefused) {
  TcpClient client(corePort_);
  ASSERT_TRUE(client.connected());
  // Link 12 was never created on this connection. Write, read and destroy_link (procedure 23) all
  // answer with error 4.
  EXPECT_EQ(wordAt(write(&client, 12, "*IDN?"), kResults), 4u);
  EXPECT_EQ(wordAt(read(&client, 12, 10), kResults), 4u);
  Bytes destroy = call(23, kCore, 1, 23);
  putWord(&destroy, 12);
  EXPECT_EQ(wordAt(client.exchange(destroy), kResults), 4u);
}

// A new message discards an answer nobody read, as an instrument's output
// queue does: the engine's "MEASure:ACPower?" set-up leaves one behind.
TEST_F(CoreChannelTest, NewMessageDiscardsAnUnreadAnswer) {
  TcpClient client(corePort_);
  ASSERT_TRUE(client.connected());
  uint32_t lid = link(&client);
  // The second message drops the first one's unread answer, so the read below times out. Both
  // commands still reach the analyzer, in order.
  write(&client, lid, "*IDN?");
  write(&client, lid, "INST:SEL SA");
  EXPECT_EQ(wordAt(read(&client, lid, 100, 20), kResults), 15u);
  EXPECT_EQ(bench_.analyzerCommands(), (Lines{"*IDN?", "INST:SEL SA"}));
}

}  // namespace
