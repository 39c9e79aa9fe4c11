// The edge of the process as the fuzz and replay programs see it. These
// programs are linked with `--wrap` for every call that would leave the
// process (sockets, ping, the LXI library, the interface list) or costs
// more than the rest of an input (key pairs), so the engine
// and the bench simulator run unchanged while nothing reaches a network:
//
// - socket() hands out a descriptor on /dev/null (a copy of one opened
//   once) that is remembered as a stub; bind, listen, connect and
//   setsockopt on a stub succeed and do nothing; sendto/send on a stub are
//   counted and dropped.
// - recvfrom/recvmsg/recv on a stub return the bytes the target queued with
//   queueInbound (a datagram: whole or cut to the buffer; a stream: as much
//   as fits, the rest stays), with the sender address it named.
// - accept4 on a stub listener returns a new stream stub.
// - getifaddrs lists one multicast-capable interface; ioctl on a stub
//   answers the interface index and hardware address a reset asks for.
// - posix_spawn (ping) starts nothing: the pipe the engine reads gets the
//   summary set with setPingOutput, and waitpid reaps the pretend child.
// - lxi_connect/lxi_send/lxi_receive/lxi_disconnect play an instrument whose
//   answers come from the script set with setInstrumentScript.
// - sleep and usleep return at once on the engine's thread (libFuzzer's
//   own watch thread still sleeps).
// - wc_ecc_make_key (the engine's and the simulator's key pairs) loads the
//   next key pair of a fixed pool made once per process, and
//   wc_ecc_shared_secret between two pooled pairs gives the secret the
//   first such agreement computed (fuzz_keys.cpp). The engine runs its
//   whole handshake unchanged; only the scalar multiplications, which
//   would cost more than everything else an input does, are not repeated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz_edge {

// Queues bytes for the next receive on any stub socket, as sent from ip
// (network byte order) and port. One datagram (or stream chunk) at a time.
void queueInbound(const uint8_t* data, size_t length, uint32_t ip, uint16_t port);
void clearInbound();
bool isStub(int fd);

// A digest of every datagram and stream write sent through stubs since
// restartSentDigest: what an input made the code say. The replay program
// prints it per input, so that a test can check that an input says the
// same alone as after others (see replay_alone.sh). It is kept only once
// keepSentDigest was called; otherwise a send is only checked to be
// readable.
void keepSentDigest();
uint64_t sentDigest();
void restartSentDigest();

// The summary line ping "prints" for the next "add" (default: all replies).
void setPingOutput(const char* text, size_t length);

// The instrument script: each library call takes what it needs from it.
// lxi_connect: one byte, 0 refuses. lxi_send: one byte, 0 fails. lxi_receive:
// one byte (0 fails, as a time-out), then u16 (little-endian) length and that
// many bytes of reply. An exhausted script lets connects and sends succeed
// and every read time out. The bytes must outlive their use.
void setInstrumentScript(const uint8_t* data, size_t length);
// With no script left, reads answer this text instead of timing out.
void setInstrumentFallback(const char* text);

// Called at the start of every input of the targets that make key pairs
// (fuzz_keys.cpp, linked with the engine's and the simulator's harness):
// the key pool starts again where it started for the first input, and
// random() (the engine's nonces, the simulator's tokens) from the same
// seed, so an input sees the same keys and numbers whether it runs after
// others or alone in the replay program.
void restartInput();

// A new directory under /dev/shm (else /tmp), removed with its content
// when the process exits (run logs, the configuration copy, calibration
// files).
std::string makePrivateDirectory();

// Points stdout at /dev/null unless QUORIN_FUZZ_VERBOSE is set: the engine's
// console lines would otherwise cost more than the code they describe.
void quietConsole();

}  // namespace fuzz_edge
