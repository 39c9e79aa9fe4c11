// The VXI-11 endpoint of a simulated instrument: ONC RPC record marking and
// XDR, the portmapper on port 111 and the core channel (create_link,
// device_write, device_read, destroy_link and the small procedures). All of
// it runs inside the bench's poll loop: sockets are non-blocking, a read that
// has no answer waits for its io_timeout on the loop's ticks.
#include "sim_vxi11.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "config/bounded.h"
#include "config/wire.h"
#include "sim_loop.h"

namespace {

constexpr uint32_t kPortmapProgram = 100000;
// Program number of the VXI-11 core channel; lookupPort gives a port only for this program,
// version 1, over TCP.
constexpr uint32_t kCoreProgram = 0x0607AF;
constexpr uint16_t kPortmapPort = 111;

// RPC accept_stat values for the last word of an accepted reply header.
constexpr uint32_t kAcceptSuccess = 0;
constexpr uint32_t kAcceptProgUnavailable = 1;
constexpr uint32_t kAcceptProgMismatch = 2;
constexpr uint32_t kAcceptProcUnavailable = 3;
constexpr uint32_t kAcceptGarbageArgs = 4;

// VXI-11 error codes written as the first result word of core-channel replies.
constexpr uint32_t kVxiInvalidLink = 4;
constexpr uint32_t kVxiParameterError = 5;
constexpr uint32_t kVxiOutOfResources = 9;
constexpr uint32_t kVxiIoTimeout = 15;
constexpr uint32_t kVxiIoError = 17;

// Flag bits in device_write and device_read arguments, and the reason bits a device_read reply
// reports.
constexpr uint32_t kFlagEnd = 8;
constexpr uint32_t kFlagTermChar = 128;
constexpr uint32_t kReasonRequestCount = 1;
constexpr uint32_t kReasonTermChar = 2;
constexpr uint32_t kReasonEnd = 4;

constexpr int kMaxConnections = 8;
constexpr int kMaxLinks = 16;
// Only advertised in create_link replies; device_write accepts any data that fits in kMaxMessage.
constexpr uint32_t kMaxReceiveSize = 32768;  // offered to clients in create_link
// Large enough for a full kMaxMessage device_write plus its RPC and XDR headers.
constexpr size_t kMaxRecord = 72 * 1024;     // one assembled RPC call
constexpr size_t kMaxMessage = 64 * 1024;    // one SCPI message or answer
// A reply carries at most one kMaxMessage answer; the extra 256 bytes leave room for the RPC
// header and the read results.
constexpr size_t kMaxReply = kMaxMessage + 256;

// Milliseconds since an arbitrary fixed point; used only for io_timeout deadlines.
int64_t monotonicMs() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// XDR decoding over the bytes of one call; every read is checked against
// the bytes actually received, and a short call only clears ok.
struct XdrReader {
  // Reads stay within data[0, length); offset never passes length, so length - offset cannot wrap.
  const uint8_t* data;
  size_t length;
  size_t offset;
  // Once false, every later read returns 0 or false, so handlers check ok once after reading all
  // their arguments.
  bool ok;

  uint32_t u32() {
    if (!ok || length - offset < 4) {
      ok = false;
      return 0;
    }
    uint32_t v = getU32be(data + offset);
    offset += 4;
    return v;
  }
  // opaque<> and string<>: a length, the bytes, padding to four.
  bool opaque(const uint8_t** bytes, size_t* count) {
    uint32_t n = u32();
    // Rounds up to a multiple of four, e.g. n = 5 gives 8; the padded < n test catches the wrap
    // when n is near the top of a 32-bit size_t.
    size_t padded = (static_cast<size_t>(n) + 3) & ~static_cast<size_t>(3);
    if (!ok || padded < n || length - offset < padded) {
      ok = false;
      return false;
    }
    *bytes = data + offset;
    *count = n;
    offset += padded;
    return true;
  }
  void skipOpaque() {
    const uint8_t* bytes = nullptr;
    size_t count = 0;
    opaque(&bytes, &count);
  }
};

// Builds a reply into a fixed buffer; an overflow clears ok and stops further writes, and callers
// send nothing when ok is false.
struct XdrWriter {
  uint8_t* data;
  size_t capacity;
  size_t length;
  bool ok;

  void u32(uint32_t v) {
    if (!ok || capacity - length < 4) {
      ok = false;
      return;
    }
    putU32be(data + length, v);
    length += 4;
  }
  void opaque(const void* bytes, size_t count) {
    // The length word holds count, while count + padding bytes follow, with the padding zeroed.
    size_t padded = (count + 3) & ~static_cast<size_t>(3);
    u32(static_cast<uint32_t>(count));
    if (!ok || capacity - length < padded) {
      ok = false;
      return;
    }
    if (count > 0) copyBytes(data + length, capacity - length, static_cast<const uint8_t*>(bytes), count);
    for (size_t i = count; i < padded; ++i) data[length + i] = 0;
    length += padded;
  }
};

// One TCP client: the raw stream, the call being assembled from its record
// fragments, replies not yet written, and a device_read waiting for an answer.
struct Connection {
  // Back pointer so the per-connection readable callback can reach its endpoint.
  SimVxiEndpoint* endpoint;
  int fd;  // -1: slot free
  // Raw bytes from the socket, holding at most one whole fragment plus its 4-byte mark.
  uint8_t stream[kMaxRecord + 4];
  size_t streamLength;
  // Fragments of the current call joined together until the last-fragment bit arrives.
  uint8_t record[kMaxRecord];
  size_t recordLength;
  // Reply records, mark included, that the socket has not yet taken; onEndpointTick retries them.
  uint8_t pending[kMaxReply + 4];
  size_t pendingLength;
  bool closeWhenFlushed;  // a cut reply: drop the connection once it is written
  // Set when a device_read found no answer; the read* fields keep its arguments so
  // serveWaitingReads or the tick can reply later.
  bool readWaiting;
  uint32_t readXid;
  uint32_t readSize;
  uint32_t readFlags;
  uint8_t readTermChar;
  int64_t readDeadline;
};

// kWait and kNoReply both send nothing at once; kWait leaves a read on the connection to be
// answered later.
enum class Disposition { kReply, kNoReply, kClose, kWait, kCut };  // kCut: half the reply, then close

}  // namespace

// One simulated instrument: its address, its three listening sockets, the client connections and
// the message and answer state that every link shares.
struct SimVxiEndpoint {
  char addressText[32];
  in_addr address;
  SimVxiConnect connect;
  SimVxiModel model;
  int udpPortmap;
  int tcpPortmap;
  int coreListener;
  uint16_t corePort;
  // Connections and links are separate: a link belongs to the endpoint, and closing a connection
  // leaves its links set.
  Connection connections[kMaxConnections];
  bool links[kMaxLinks];
  // The message being assembled from writes without the end flag.
  char message[kMaxMessage];
  size_t messageLength;
  // The answer waiting to be read, and how far it has been read.
  char answer[kMaxMessage];
  size_t answerLength;
  size_t answerOffset;
  bool answerPending;
  SimVxiFault readFault;
  bool hung;  // a kHang fault fired: the core channel answers nothing more
  // Scratch buffers reused by every call; the loop handles one call at a time, so one reply and
  // one datagram buffer per endpoint are enough.
  uint8_t reply[kMaxReply];
  uint8_t datagram[kMaxRecord];
};

namespace {

// ---- RPC replies -----------------------------------------------------------

void beginAcceptedReply(XdrWriter* w, uint32_t xid, uint32_t acceptStat) {
  // Accepted-reply header: xid, REPLY, MSG_ACCEPTED, an AUTH_NONE verifier with an empty body,
  // then the accept status; results follow only on success.
  w->u32(xid);
  w->u32(1);  // REPLY
  w->u32(0);  // MSG_ACCEPTED
  w->u32(0);  // verifier AUTH_NONE
  w->u32(0);  // empty body
  w->u32(acceptStat);
}

// A reply whose results stop short: the client cannot decode it.
void writeGarbageReply(XdrWriter* w, uint32_t xid) { beginAcceptedReply(w, xid, kAcceptSuccess); }

// PROG_MISMATCH carries the lowest and highest versions this program serves.
void writeVersionMismatch(XdrWriter* w, uint32_t xid, uint32_t low, uint32_t high) {
  beginAcceptedReply(w, xid, kAcceptProgMismatch);
  w->u32(low);
  w->u32(high);
}

// ---- portmapper ------------------------------------------------------------

uint16_t lookupPort(const SimVxiEndpoint* ep, uint32_t program, uint32_t version, bool tcp) {
  // Any other program, version or protocol gives 0, which the portmapper reports as not
  // registered.
  return (program == kCoreProgram && version == 1 && tcp) ? ep->corePort : 0;
}

Disposition handlePortmap(SimVxiEndpoint* ep, uint32_t xid, uint32_t version, uint32_t proc, XdrReader* args,
                          XdrWriter* w) {
  // A silent instrument drops portmapper calls, so a client's look-up sees no answer at all.
  if (ep->connect == SimVxiConnect::kSilent) return Disposition::kNoReply;
  // Versions 2 to 4 are served; version 2 takes GETPORT and versions 3 and 4 take GETADDR, both as
  // procedure 3, while procedure 0 is the null call.
  if (version < 2 || version > 4) {
    writeVersionMismatch(w, xid, 2, 4);
    return Disposition::kReply;
  }
  if (proc == 0) {
    beginAcceptedReply(w, xid, kAcceptSuccess);
    return Disposition::kReply;
  }
  if (proc != 3) {
    beginAcceptedReply(w, xid, kAcceptProcUnavailable);
    return Disposition::kReply;
  }
  uint32_t program = args->u32();
  uint32_t programVersion = args->u32();
  // In GETPORT the protocol is an IP protocol number, where 6 is TCP; the port argument is read
  // and ignored.
  if (version == 2) {  // GETPORT: prog, vers, prot, port
    uint32_t protocol = args->u32();
    args->u32();
    if (!args->ok) {
      beginAcceptedReply(w, xid, kAcceptGarbageArgs);
      return Disposition::kReply;
    }
    beginAcceptedReply(w, xid, kAcceptSuccess);
    w->u32(lookupPort(ep, program, programVersion, protocol == 6));
    return Disposition::kReply;
  }
  // GETADDR: prog, vers, netid, address, owner; answers a universal address.
  const uint8_t* netid = nullptr;
  size_t netidLength = 0;
  args->opaque(&netid, &netidLength);
  args->skipOpaque();
  args->skipOpaque();
  if (!args->ok) {
    beginAcceptedReply(w, xid, kAcceptGarbageArgs);
    return Disposition::kReply;
  }
  // Only the exact netid "tcp" counts as TCP.
  bool tcp = netidLength == 3 && memcmp(netid, "tcp", 3) == 0;
  uint16_t port = lookupPort(ep, program, programVersion, tcp);
  char universal[64] = "";
  if (port != 0) formatText(universal, sizeof(universal), "%s.%u.%u", ep->addressText, port >> 8, port & 0xFFu);
  beginAcceptedReply(w, xid, kAcceptSuccess);
  w->opaque(universal, strlen(universal));
  return Disposition::kReply;
}

// ---- VXI-11 core channel ---------------------------------------------------

bool isLink(const SimVxiEndpoint* ep, uint32_t lid) { return lid < kMaxLinks && ep->links[lid]; }

void linkEvent(SimVxiEndpoint* ep, const char* event) {
  if (ep->model.onLinkEvent != nullptr) ep->model.onLinkEvent(ep->model.context, event);
}

// The reply is error, link id, abort port and maximum receive size; the lowest free slot of
// kMaxLinks becomes the link id.
void createLink(SimVxiEndpoint* ep, uint32_t xid, XdrReader* args, XdrWriter* w) {
  args->u32();  // clientId
  args->u32();  // lockDevice
  args->u32();  // lock_timeout
  const uint8_t* device = nullptr;
  size_t deviceLength = 0;
  args->opaque(&device, &deviceLength);
  if (!args->ok) {
    beginAcceptedReply(w, xid, kAcceptGarbageArgs);
    return;
  }
  int lid = -1;
  for (int i = 0; i < kMaxLinks && lid < 0; ++i) {
    if (!ep->links[i]) lid = i;
  }
  beginAcceptedReply(w, xid, kAcceptSuccess);
  // With all links in use the reply still has every field, with out_of_resources and link id 0.
  w->u32(lid < 0 ? kVxiOutOfResources : 0);
  w->u32(lid < 0 ? 0 : static_cast<uint32_t>(lid));
  w->u32(0);  // no abort channel
  w->u32(kMaxReceiveSize);
  if (lid < 0) return;
  ep->links[lid] = true;
  char name[64];
  // The device name is copied as text and cut to fit name before the model sees it as "@link
  // <name>".
  copyTextN(name, sizeof(name), reinterpret_cast<const char*>(device), deviceLength);
  char event[96];
  formatText(event, sizeof(event), "@link %s", name);
  linkEvent(ep, event);
}

void destroyLink(SimVxiEndpoint* ep, uint32_t xid, XdrReader* args, XdrWriter* w) {
  uint32_t lid = args->u32();
  if (!args->ok) {
    beginAcceptedReply(w, xid, kAcceptGarbageArgs);
    return;
  }
  beginAcceptedReply(w, xid, kAcceptSuccess);
  if (!isLink(ep, lid)) {
    w->u32(kVxiInvalidLink);
    return;
  }
  // Frees the link slot for the next create_link; the model is told only "@unlink", without the
  // id.
  ep->links[lid] = false;
  w->u32(0);
  linkEvent(ep, "@unlink");
}

// Applies a fault to an exchange; kNone lets the caller answer normally.
Disposition faultDisposition(SimVxiFault fault, uint32_t xid, XdrWriter* w) {
  switch (fault) {
    case SimVxiFault::kSilent:
    case SimVxiFault::kHang:
      return Disposition::kNoReply;
    case SimVxiFault::kClose:
      return Disposition::kClose;
    case SimVxiFault::kGarbage:
      writeGarbageReply(w, xid);
      return Disposition::kReply;
    default:
      return Disposition::kReply;
  }
}

// Joins writes into ep->message until one carries the end flag, then hands the whole message to
// the model, whose returned fault shapes this reply.
Disposition deviceWrite(SimVxiEndpoint* ep, uint32_t xid, XdrReader* args, XdrWriter* w) {
  uint32_t lid = args->u32();
  args->u32();  // io_timeout
  args->u32();  // lock_timeout
  uint32_t flags = args->u32();
  const uint8_t* data = nullptr;
  size_t dataLength = 0;
  args->opaque(&data, &dataLength);
  if (!args->ok) {
    beginAcceptedReply(w, xid, kAcceptGarbageArgs);
    return Disposition::kReply;
  }
  beginAcceptedReply(w, xid, kAcceptSuccess);
  if (!isLink(ep, lid)) {
    w->u32(kVxiInvalidLink);
    w->u32(0);
    return Disposition::kReply;
  }
  // A write that would overflow the message buffer throws away the whole partial message, not just
  // this piece, and reports parameter_error.
  if (dataLength > sizeof(ep->message) - ep->messageLength) {
    ep->messageLength = 0;
    w->u32(kVxiParameterError);
    w->u32(0);
    return Disposition::kReply;
  }
  copyBytes(reinterpret_cast<uint8_t*>(ep->message) + ep->messageLength, sizeof(ep->message) - ep->messageLength, data,
            dataLength);
  ep->messageLength += dataLength;
  SimVxiFault fault = SimVxiFault::kNone;
  if ((flags & kFlagEnd) != 0) {
    // A new message discards an answer nobody read, as an instrument's
    // output queue does when a query is interrupted.
    ep->answerPending = false;
    size_t length = ep->messageLength;
    ep->messageLength = 0;
    // Passes the length separately; the message is not terminated here.
    fault = ep->model.onMessage(ep->model.context, ep, ep->message, length);
  }
  // These faults replace the success header already written, so the writer is rewound to empty
  // before faultDisposition fills it.
  if (fault == SimVxiFault::kSilent || fault == SimVxiFault::kClose || fault == SimVxiFault::kGarbage ||
      fault == SimVxiFault::kHang) {
    w->length = 0;
    if (fault == SimVxiFault::kHang) ep->hung = true;
    return faultDisposition(fault, xid, w);
  }
  // On success the reply reports every byte of this write as taken, e.g. 12 bytes gives size 12.
  w->u32(fault == SimVxiFault::kError ? kVxiIoError : 0);
  w->u32(fault == SimVxiFault::kError ? 0 : static_cast<uint32_t>(dataLength));
  return Disposition::kReply;
}

// Writes the next piece of the pending answer as a device_read reply.
Disposition answerRead(SimVxiEndpoint* ep, uint32_t xid, uint32_t requestSize, uint32_t flags, uint8_t termChar,
                       XdrWriter* w) {
  // The fault set with the answer is applied to every read of it, not only the first.
  SimVxiFault fault = ep->readFault;
  if (fault == SimVxiFault::kSilent || fault == SimVxiFault::kClose || fault == SimVxiFault::kGarbage ||
      fault == SimVxiFault::kHang) {
    ep->answerPending = false;
    if (fault == SimVxiFault::kHang) ep->hung = true;
    return faultDisposition(fault, xid, w);
  }
  beginAcceptedReply(w, xid, kAcceptSuccess);
  // Error and empty end the answer at once: error reports io_error, empty reports END with no
  // bytes.
  if (fault == SimVxiFault::kError || fault == SimVxiFault::kEmpty) {
    ep->answerPending = false;
    w->u32(fault == SimVxiFault::kError ? kVxiIoError : 0);
    w->u32(fault == SimVxiFault::kError ? 0 : kReasonEnd);
    w->opaque(nullptr, 0);
    return Disposition::kReply;
  }
  // Sends up to requestSize bytes, cut short after the first term character when that flag is set.
  // E.g. a 10-byte answer "1.23\n4.56\n" read with requestSize 100 and '\n' gives 5 bytes with
  // TERMCHAR, then the next read gives the last 5 with TERMCHAR and END.
  size_t remaining = ep->answerLength - ep->answerOffset;
  size_t count = remaining < requestSize ? remaining : requestSize;
  uint32_t reason = 0;
  if ((flags & kFlagTermChar) != 0) {
    const void* hit = memchr(ep->answer + ep->answerOffset, termChar, count);
    if (hit != nullptr) {
      count = static_cast<size_t>(static_cast<const char*>(hit) - (ep->answer + ep->answerOffset)) + 1;
      reason |= kReasonTermChar;
    }
  }
  // Several reasons can be set together; a request that exactly reaches the end reports END and
  // REQCNT.
  if (count == remaining) reason |= kReasonEnd;
  if (count == requestSize) reason |= kReasonRequestCount;
  w->u32(0);
  w->u32(reason);
  w->opaque(ep->answer + ep->answerOffset, count);
  ep->answerOffset += count;
  // Once the last byte is read the answer is no longer pending, so MAV clears and later reads
  // wait.
  if (ep->answerOffset >= ep->answerLength) ep->answerPending = false;
  // A cut reply is sent as written here; only its sending is cut short.
  return fault == SimVxiFault::kCut ? Disposition::kCut : Disposition::kReply;
}

// io_timeout with no data; sent when a waiting read's deadline passes, or at once over UDP.
void writeReadTimeout(XdrWriter* w, uint32_t xid) {
  beginAcceptedReply(w, xid, kAcceptSuccess);
  w->u32(kVxiIoTimeout);
  w->u32(0);
  w->opaque(nullptr, 0);
}

Disposition deviceRead(SimVxiEndpoint* ep, Connection* conn, uint32_t xid, XdrReader* args, XdrWriter* w) {
  uint32_t lid = args->u32();
  uint32_t requestSize = args->u32();
  uint32_t ioTimeout = args->u32();
  args->u32();  // lock_timeout
  uint32_t flags = args->u32();
  uint8_t termChar = static_cast<uint8_t>(args->u32());
  if (!args->ok) {
    beginAcceptedReply(w, xid, kAcceptGarbageArgs);
    return Disposition::kReply;
  }
  if (!isLink(ep, lid)) {
    beginAcceptedReply(w, xid, kAcceptSuccess);
    w->u32(kVxiInvalidLink);
    w->u32(0);
    w->opaque(nullptr, 0);
    return Disposition::kReply;
  }
  // A timeout fault discards the answer, so the read waits its full io_timeout and ends in a
  // timeout reply.
  if (ep->answerPending && ep->readFault == SimVxiFault::kTimeout) ep->answerPending = false;
  if (ep->answerPending) return answerRead(ep, xid, requestSize, flags, termChar, w);
  // UDP calls have no connection to hold a waiting read, so an empty queue times out at once.
  if (conn == nullptr) {  // no waiting over UDP
    writeReadTimeout(w, xid);
    return Disposition::kReply;
  }
  conn->readWaiting = true;
  conn->readXid = xid;
  conn->readSize = requestSize;
  conn->readFlags = flags;
  conn->readTermChar = termChar;
  // io_timeout is taken as milliseconds; onEndpointTick checks this deadline about every 10 ms.
  conn->readDeadline = monotonicMs() + ioTimeout;
  return Disposition::kWait;
}

// device_readstb, _trigger, _clear, _remote, _local: lid, flags, lock_timeout, io_timeout.
void deviceGeneric(SimVxiEndpoint* ep, uint32_t xid, uint32_t proc, XdrReader* args, XdrWriter* w) {
  uint32_t lid = args->u32();
  args->u32();
  args->u32();
  args->u32();
  if (!args->ok) {
    beginAcceptedReply(w, xid, kAcceptGarbageArgs);
    return;
  }
  beginAcceptedReply(w, xid, kAcceptSuccess);
  w->u32(isLink(ep, lid) ? 0 : kVxiInvalidLink);
  // Procedure 13 is device_readstb: its status byte sets 0x10 while an answer is waiting.
  if (proc == 13) w->u32(ep->answerPending ? 0x10 : 0);  // MAV: message available
  // Procedure 15 is device_clear: on a valid link it drops any unread answer.
  if (proc == 15 && isLink(ep, lid)) ep->answerPending = false;
}

// Dispatches core-channel procedures by number; those not listed get proc_unavail, and every
// version but 1 gets a version mismatch.
Disposition handleCore(SimVxiEndpoint* ep, Connection* conn, uint32_t xid, uint32_t version, uint32_t proc,
                       XdrReader* args, XdrWriter* w) {
  if (version != 1) {
    writeVersionMismatch(w, xid, 1, 1);
    return Disposition::kReply;
  }
  switch (proc) {
    case 0:
      beginAcceptedReply(w, xid, kAcceptSuccess);
      return Disposition::kReply;
    case 10:
      createLink(ep, xid, args, w);
      return Disposition::kReply;
    case 11:
      return deviceWrite(ep, xid, args, w);
    case 12:
      return deviceRead(ep, conn, xid, args, w);
    case 13:
    case 14:
    case 15:
    case 16:
    case 17:
      deviceGeneric(ep, xid, proc, args, w);
      return Disposition::kReply;
    case 23:
      destroyLink(ep, xid, args, w);
      return Disposition::kReply;
    default:
      beginAcceptedReply(w, xid, kAcceptProcUnavailable);
      return Disposition::kReply;
  }
}

// One RPC call (without record marking). The reply body goes to w.
Disposition handleCall(SimVxiEndpoint* ep, Connection* conn, const uint8_t* bytes, size_t length, XdrWriter* w) {
  // Reads the call header in full: xid, message type, RPC version, program, version, procedure,
  // then credential and verifier, each a flavor and an opaque body.
  XdrReader r{bytes, length, 0, true};
  uint32_t xid = r.u32();
  uint32_t type = r.u32();
  uint32_t rpcVersion = r.u32();
  uint32_t program = r.u32();
  uint32_t version = r.u32();
  uint32_t proc = r.u32();
  r.u32();  // credential flavor
  r.skipOpaque();
  r.u32();  // verifier flavor
  r.skipOpaque();
  // A short header or a message that is not a call gets no reply at all, since its xid may be
  // meaningless.
  if (!r.ok || type != 0) return Disposition::kNoReply;
  if (rpcVersion != 2) {
    w->u32(xid);
    w->u32(1);  // REPLY
    // MSG_DENIED with RPC_MISMATCH, telling the client that only RPC version 2 is served.
    w->u32(1);  // MSG_DENIED
    w->u32(0);  // RPC_MISMATCH
    w->u32(2);
    w->u32(2);
    return Disposition::kReply;
  }
  if (program == kPortmapProgram) return handlePortmap(ep, xid, version, proc, &r, w);
  if (program == kCoreProgram) return handleCore(ep, conn, xid, version, proc, &r, w);
  beginAcceptedReply(w, xid, kAcceptProgUnavailable);
  return Disposition::kReply;
}

// ---- TCP connections -------------------------------------------------------

void closeConnection(Connection* conn) {
  if (conn->fd < 0) return;
  simUnwatch(conn->fd);
  close(conn->fd);
  // Marks the slot free for onListenerReadable; the buffers are reset when the slot is reused.
  conn->fd = -1;
  conn->readWaiting = false;
  conn->closeWhenFlushed = false;
}

void flushPending(Connection* conn) {
  while (conn->fd >= 0 && conn->pendingLength > 0) {
    // MSG_NOSIGNAL makes a peer that has gone away produce an error, not a signal, and the
    // connection is then closed.
    ssize_t n = send(conn->fd, conn->pending, conn->pendingLength, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A full socket buffer leaves the rest queued for the next tick's flushPending.
      if (errno != EAGAIN && errno != EWOULDBLOCK) closeConnection(conn);
      return;
    }
    size_t sent = static_cast<size_t>(n);
    // Moves the unsent tail to the front, so pending always starts at the next byte to send.
    memmove(conn->pending, conn->pending + sent, conn->pendingLength - sent);
    conn->pendingLength -= sent;
  }
  // A cut reply's connection closes only after its half record has been fully written.
  if (conn->fd >= 0 && conn->pendingLength == 0 && conn->closeWhenFlushed) closeConnection(conn);
}

// Queues the mark of a last fragment of length bytes and the first `queued`
// of them behind the replies not yet written; false (and the connection
// closed) when they do not fit: a client that never reads its replies.
bool queueRecord(Connection* conn, const uint8_t* body, size_t length, size_t queued) {
  size_t room = sizeof(conn->pending) - conn->pendingLength;
  if (queued + 4 > room) {
    closeConnection(conn);
    return false;
  }
  // The mark always states the full length, so when only half is queued the client waits for bytes
  // that never arrive: e.g. a 100-byte reply is marked 100 and 50 are queued.
  putU32be(conn->pending + conn->pendingLength, 0x80000000u | static_cast<uint32_t>(length));
  copyBytes(conn->pending + conn->pendingLength + 4, room - 4, body, queued);
  conn->pendingLength += queued + 4;
  return true;
}

// Queues one reply as a single last fragment and writes what the socket takes.
void sendRecord(Connection* conn, const uint8_t* body, size_t length) {
  if (queueRecord(conn, body, length, length)) flushPending(conn);
}

// Half of a reply record, then the connection is dropped: in order behind
// any reply still waiting to be written, so only this one is cut.
void sendCutRecord(Connection* conn, const uint8_t* body, size_t length) {
  if (!queueRecord(conn, body, length, length / 2)) return;
  conn->closeWhenFlushed = true;
  flushPending(conn);
}

// Answers reads that were left waiting once some message has made an answer pending; with several
// waiting, the first connection in slot order reads it first.
void serveWaitingReads(SimVxiEndpoint* ep) {
  for (Connection& conn : ep->connections) {
    if (conn.fd < 0 || !conn.readWaiting || !ep->answerPending) continue;
    // Under a timeout fault the answer is dropped and the read keeps waiting until onEndpointTick
    // times it out.
    if (ep->readFault == SimVxiFault::kTimeout) {
      ep->answerPending = false;
      continue;
    }
    conn.readWaiting = false;
    XdrWriter w{ep->reply, sizeof(ep->reply), 0, true};
    Disposition d = answerRead(ep, conn.readXid, conn.readSize, conn.readFlags, conn.readTermChar, &w);
    if (d == Disposition::kClose) {
      closeConnection(&conn);
    } else if (d == Disposition::kCut && w.ok) {
      sendCutRecord(&conn, ep->reply, w.length);
    } else if (d == Disposition::kReply && w.ok) {
      sendRecord(&conn, ep->reply, w.length);
    }
  }
}

void handleRecord(SimVxiEndpoint* ep, Connection* conn) {
  // A connection whose reply was cut is as good as dropped: it takes nothing more.
  if (ep->hung || conn->closeWhenFlushed) {
    conn->recordLength = 0;
    return;
  }
  XdrWriter w{ep->reply, sizeof(ep->reply), 0, true};
  Disposition d = handleCall(ep, conn, conn->record, conn->recordLength, &w);
  // Cleared before any reply is sent, so the next fragment starts a new call even if this one
  // closed the connection.
  conn->recordLength = 0;
  if (d == Disposition::kClose) {
    closeConnection(conn);
  } else if (d == Disposition::kCut && w.ok) {
    sendCutRecord(conn, ep->reply, w.length);
  } else if (d == Disposition::kReply && w.ok) {
    sendRecord(conn, ep->reply, w.length);
  }
  // A message on this connection may have given another link its answer.
  serveWaitingReads(ep);
}

// Takes whole fragments off the stream; a last fragment completes a call.
void takeFragments(SimVxiEndpoint* ep, Connection* conn) {
  size_t start = 0;
  // Each fragment has a 4-byte mark: the top bit flags the last fragment and the low 31 bits give
  // its length.
  while (conn->fd >= 0 && conn->streamLength - start >= 4) {
    uint32_t header = getU32be(conn->stream + start);
    size_t fragment = header & 0x7FFFFFFFu;
    // A call longer than kMaxRecord in total closes the connection rather than waiting for bytes
    // it could never hold.
    if (fragment > sizeof(conn->record) - conn->recordLength) {
      closeConnection(conn);
      return;
    }
    // A fragment not yet fully received stays in the stream for the next recv.
    if (conn->streamLength - start - 4 < fragment) break;
    copyBytes(conn->record + conn->recordLength, sizeof(conn->record) - conn->recordLength, conn->stream + start + 4,
              fragment);
    conn->recordLength += fragment;
    start += 4 + fragment;
    // handleRecord may close the connection, which the loop condition checks before the next
    // fragment.
    if ((header & 0x80000000u) != 0) handleRecord(ep, conn);
  }
  if (conn->fd < 0) return;
  // Shifts unconsumed bytes, such as a partial mark or fragment, to the front of the stream.
  memmove(conn->stream, conn->stream + start, conn->streamLength - start);
  conn->streamLength -= start;
}

void onConnectionReadable(void* context, int) {
  auto* conn = static_cast<Connection*>(context);
  // Reads until the non-blocking socket has nothing more, handling fragments after each read so
  // the stream buffer keeps room.
  for (;;) {
    size_t room = sizeof(conn->stream) - conn->streamLength;
    if (room == 0) {
      closeConnection(conn);
      return;
    }
    ssize_t n = recv(conn->fd, conn->stream + conn->streamLength, room, 0);
    if (n == 0) {
      closeConnection(conn);
      return;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) closeConnection(conn);
      return;
    }
    conn->streamLength += static_cast<size_t>(n);
    takeFragments(conn->endpoint, conn);
    if (conn->fd < 0) return;
  }
}

// Serves both the core listener and the TCP portmapper, since handleCall dispatches by program
// number rather than by socket.
void onListenerReadable(void* context, int fd) {
  auto* ep = static_cast<SimVxiEndpoint*>(context);
  int client = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (client < 0) return;
  for (Connection& conn : ep->connections) {
    if (conn.fd >= 0) continue;
    conn.fd = client;
    conn.streamLength = 0;
    conn.recordLength = 0;
    conn.pendingLength = 0;
    conn.readWaiting = false;
    conn.closeWhenFlushed = false;
    // If the loop cannot watch the client, the slot is freed again at once.
    if (!simWatch(client, onConnectionReadable, &conn)) closeConnection(&conn);
    return;
  }
  // With all kMaxConnections slots in use the new client is closed right away.
  close(client);
}

void onDatagramReadable(void* context, int fd) {
  auto* ep = static_cast<SimVxiEndpoint*>(context);
  for (;;) {
    sockaddr_in peer{};
    socklen_t peerLength = sizeof(peer);
    ssize_t n = recvfrom(fd, ep->datagram, sizeof(ep->datagram), 0, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    // The socket is non-blocking, so the loop ends when no datagram is left, on any recvfrom
    // error.
    if (n < 0) return;
    XdrWriter w{ep->reply, sizeof(ep->reply), 0, true};
    // A UDP reply goes to the sender's own address; waits, cuts and closes make no sense here and
    // send nothing.
    if (handleCall(ep, nullptr, ep->datagram, static_cast<size_t>(n), &w) == Disposition::kReply && w.ok) {
      sendto(fd, ep->reply, w.length, 0, reinterpret_cast<sockaddr*>(&peer), peerLength);
    }
  }
}

// Expires reads that waited their io_timeout and retries unwritten replies.
void onEndpointTick(void* context, int64_t) {
  auto* ep = static_cast<SimVxiEndpoint*>(context);
  int64_t now = monotonicMs();
  for (Connection& conn : ep->connections) {
    if (conn.fd < 0) continue;
    flushPending(&conn);
    // A read whose answer arrived was already cleared by serveWaitingReads, so only reads still
    // waiting at their deadline time out here.
    if (conn.fd < 0 || !conn.readWaiting || now < conn.readDeadline) continue;
    conn.readWaiting = false;
    XdrWriter w{ep->reply, sizeof(ep->reply), 0, true};
    writeReadTimeout(&w, conn.readXid);
    sendRecord(&conn, ep->reply, w.length);
  }
}

// Binds to the instrument's own address, so several instruments can share a port number on
// different addresses; stream sockets also listen.
int openSocket(const SimVxiEndpoint* ep, int type, uint16_t port) {
  int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr = ep->address;
  addr.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || (type == SOCK_STREAM && listen(fd, 16) != 0)) {
    printf("benchsim: instrument at %s cannot use port %u: %s\n", ep->addressText, port, strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

SimVxiEndpoint* openSimVxiEndpoint(const char* address, int corePort, SimVxiConnect connect, const SimVxiModel& model) {
  auto* ep = new SimVxiEndpoint();
  copyText(ep->addressText, address);
  ep->connect = connect;
  ep->model = model;
  // Every descriptor starts at -1 so a partly opened endpoint can be told apart from open sockets.
  ep->udpPortmap = ep->tcpPortmap = ep->coreListener = -1;
  for (Connection& conn : ep->connections) {
    conn.endpoint = ep;
    conn.fd = -1;
  }
  if (inet_pton(AF_INET, address, &ep->address) != 1) {
    printf("benchsim: instrument address '%s' is not IPv4\n", address);
    return nullptr;
  }
  // A refused instrument opens nothing: the client's look-up is refused.
  if (connect == SimVxiConnect::kRefuse) return ep;
  ep->coreListener = openSocket(ep, SOCK_STREAM, static_cast<uint16_t>(corePort));
  ep->udpPortmap = openSocket(ep, SOCK_DGRAM, kPortmapPort);
  ep->tcpPortmap = openSocket(ep, SOCK_STREAM, kPortmapPort);
  if (ep->coreListener < 0 || ep->udpPortmap < 0 || ep->tcpPortmap < 0) return nullptr;
  sockaddr_in bound{};
  socklen_t boundLength = sizeof(bound);
  // Reads back the bound port, so a corePort of 0 picks a free port that the portmapper then
  // reports.
  getsockname(ep->coreListener, reinterpret_cast<sockaddr*>(&bound), &boundLength);
  ep->corePort = ntohs(bound.sin_port);
  // Both TCP listeners share onListenerReadable, and one tick per endpoint serves all its
  // connections.
  bool ok = simWatch(ep->coreListener, onListenerReadable, ep) && simWatch(ep->tcpPortmap, onListenerReadable, ep) &&
            simWatch(ep->udpPortmap, onDatagramReadable, ep) && simEveryTick(onEndpointTick, ep);
  if (!ok) {
    printf("benchsim: too many descriptors for instrument at %s\n", address);
    return nullptr;
  }
  return ep;
}

// Replaces any earlier answer, even one partly read; text longer than kMaxMessage is cut to
// kMaxMessage bytes.
void setSimVxiAnswer(SimVxiEndpoint* ep, const char* text, size_t length, SimVxiFault readFault) {
  size_t count = length < sizeof(ep->answer) ? length : sizeof(ep->answer);
  copyBytes(reinterpret_cast<uint8_t*>(ep->answer), sizeof(ep->answer), reinterpret_cast<const uint8_t*>(text), count);
  ep->answerLength = count;
  ep->answerOffset = 0;
  // Waiting reads are not answered here; serveWaitingReads does that after the call that led to
  // this answer.
  ep->answerPending = true;
  // Kept until the next answer replaces it, and applied to each read of this answer.
  ep->readFault = readFault;
}

// The port actually bound, which may differ from the one requested when that was 0.
uint16_t simVxiCorePort(const SimVxiEndpoint* ep) { return ep->corePort; }
