// The simulated bench's single-threaded poll loop. Each part of the bench
// (devices, mDNS responder, instruments) registers its descriptors and a
// periodic tick here; nothing else is shared between them.
#pragma once

#include <cstdint>
#include <cstdio>

struct cJSON;

using SimReadable = void (*)(void* context, int fd);
using SimTick = void (*)(void* context, int64_t nowMs);

// Watches fd for input; the callback runs when it is readable.
bool simWatch(int fd, SimReadable onReadable, void* context);
void simUnwatch(int fd);
// Runs tick about every 10 ms (and after each batch of input).
bool simEveryTick(SimTick tick, void* context);
// Asks the loop to end after the current pass.
void simStop();

// Opens a record file the scenario names (appending). A path that cannot
// be opened is reported as "benchsim: cannot open the <what> record <path>"
// and setup fails; no path means no record.
bool openSimRecord(const char* path, const char* what, FILE** file);

// The number at key in a scenario object, or fallback when the key is
// absent or not a number.
double numberOr(const cJSON* object, const char* key, double fallback);

// The integer value of key=... in an operation's "a=1&b=2" arguments (after
// the first blank), or fallback.
int simOperationArgument(const char* operation, const char* key, int fallback);

// Setup of each part from the scenario's root object; each returns false
// (after printing why) when its part of the scenario is unusable. A part
// whose key is absent from the scenario does nothing.
bool setupSimDevices(const cJSON* scenario);
bool setupSimMdns(const cJSON* scenario);
bool setupSimInstruments(const cJSON* scenario);
