// The engine's real-time clock and console hex dump, shared by every layer.
#pragma once

#include <cstddef>
#include <cstdint>

// Milliseconds since the Unix epoch (real-time clock). Stability rules and
// console time stamps use it; tests replace the source with setClockSource.
int64_t currentMSecsSinceEpoch();

// The clock as console and progress lines print it ("%ld: ...").
inline long consoleTimestamp() { return static_cast<long>(currentMSecsSinceEpoch()); }

using ClockSource = int64_t (*)();
// Installs a replacement clock (null restores the real one).
void setClockSource(ClockSource source);

// Microseconds of the monotonic clock: how the service loop spaces its
// ticks (a step of the real-time clock must not stop or rush them). Tests
// replace the source with setMonotonicSource.
int64_t monotonicMicros();
void setMonotonicSource(ClockSource source);

// Console hex dump: optional title line, then 16 bytes per line as hex and as
// characters. An empty input prints a lone line feed.
void dumpHexAndAlpha(const char* title, const uint8_t* data, int length);
