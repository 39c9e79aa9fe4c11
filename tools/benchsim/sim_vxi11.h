// A simulated VXI-11 instrument endpoint: an ONC RPC portmapper on port 111
// of the instrument's own loopback address (UDP and TCP, portmapper version 2
// and rpcbind versions 3 and 4) and the VXI-11 core channel on a TCP port of
// its own, so the LXI client library talks to it unchanged. What a message
// means and what the answer is belong to the instrument model that owns the
// endpoint; this part only carries messages and answers.
#pragma once

#include <cstddef>
#include <cstdint>

// What an endpoint does to one RPC exchange instead of answering normally.
enum class SimVxiFault {
  kNone,
  kSilent,   // never answer the call: the client times out
  kClose,    // drop the TCP connection
  kError,    // answer with VXI-11 error 17 (I/O error)
  kGarbage,  // answer with a reply whose results are cut off
  kEmpty,    // (reads only) answer "end of message" with no data
  kTimeout,  // (reads only) lose the answer: the read waits out its
             // io_timeout and fails with error 15, as an instrument does
  kHang,     // never answer this call nor any later one on the core
             // channel (destroy_link included): a locked-up instrument
  kCut,      // send the first half of the reply record, then drop the
             // connection: an instrument that dies in mid-reply
};

// How the endpoint treats a client that looks it up and links to it.
enum class SimVxiConnect {
  kNormal,
  kRefuse,  // nothing listens on the address: connections are refused
  kSilent,  // the portmapper receives look-ups but never answers
};

struct SimVxiEndpoint;

struct SimVxiModel {
  void* context;
  // One complete message: the bytes of the write that carried the end flag,
  // joined with the writes before it. The model may queue an answer with
  // setSimVxiAnswer; its result is the fault for this write's reply.
  SimVxiFault (*onMessage)(void* context, SimVxiEndpoint* endpoint, const char* text, size_t length);
  // "@link <device>" and "@unlink", so sessions can be followed in a record.
  void (*onLinkEvent)(void* context, const char* event);
};

// Opens the endpoint's sockets on address (dotted IPv4 text) and registers
// them with the bench loop. corePort 0 takes a free port. Returns null (after
// printing why) when the sockets cannot be opened.
SimVxiEndpoint* openSimVxiEndpoint(const char* address, int corePort, SimVxiConnect connect, const SimVxiModel& model);

// Queues the answer that the next device_read returns, replacing an unread
// one; readFault is applied to that read instead of the normal reply.
void setSimVxiAnswer(SimVxiEndpoint* endpoint, const char* text, size_t length, SimVxiFault readFault);

// The TCP port of the core channel (what the portmapper hands out).
uint16_t simVxiCorePort(const SimVxiEndpoint* endpoint);
