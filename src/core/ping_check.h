// The reachability check of "add": the system's ping, run directly (never
// through a shell or a PATH lookup) with four echo requests, each reply
// waited for at most one second, so the check holds the engine for about
// four seconds even when the host never answers.
#pragma once

enum PingOutcome {
  PING_NOT_RUN,        // ping could not be started
  PING_NO_SUMMARY,     // ping printed no loss figure (no route at all)
  PING_LOSS_TOO_HIGH,  // more than half of the requests were lost
  PING_REACHABLE,
};

// The address is passed as one literal argument after "--", so no text of
// the UI can become a ping option.
PingOutcome pingAddress(const char* address);

// The loss text of one line of ping's summary ("4 packets transmitted, 0
// received, +4 errors, 100% packet loss, time 3052ms"): the first word of
// the field that ends in "% packet loss". False when the line has none.
bool findPingLossText(const char* line, char* loss, unsigned long capacity);
