// quorin-benchsim: the simulated bench (devices under test, mDNS responder,
// spectrum analyzer, signal generator) in one single-threaded poll loop,
// configured by a JSON scenario file.
#include <cjson/cJSON.h>
#include <poll.h>

#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "sim_loop.h"

namespace {

// Bounds both the watch table and the pollfd array that main rebuilds on each pass.
constexpr int kMaxWatches = 128;
constexpr int kMaxTicks = 16;

struct Watch {
  int fd;
  SimReadable onReadable;
  void* context;
};
struct Tick {
  SimTick tick;
  void* context;
};

// Live watches occupy the first gWatchCount slots; simUnwatch fills a hole with the last entry, so
// the order of entries changes.
Watch gWatches[kMaxWatches];
int gWatchCount = 0;
Tick gTicks[kMaxTicks];
int gTickCount = 0;
// Set by the signal handler or by simStop; the loop only checks it at the top of each pass.
volatile sig_atomic_t gStop = 0;

// Milliseconds on the monotonic clock, e.g. 2 s and 500000000 ns give 2500.
int64_t nowMs() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void onSignal(int) { gStop = 1; }

// Returns the whole file as NUL-terminated text for the caller to free, or null if it can't be
// opened, is larger than 16 MiB or is read short.
char* readFile(const char* path) {
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return nullptr;
  fseek(f, 0, SEEK_END);
  long size = ftell(f);
  fseek(f, 0, SEEK_SET);
  if (size < 0 || size > (1 << 24)) {
    fclose(f);
    return nullptr;
  }
  char* text = static_cast<char*>(calloc(1, static_cast<size_t>(size) + 1));
  if (text != nullptr && fread(text, 1, static_cast<size_t>(size), f) != static_cast<size_t>(size)) {
    free(text);
    text = nullptr;
  }
  fclose(f);
  return text;
}

// The scenario's "seed" as srand takes it: a whole number modulo 2^32 (so
// -1 is 4294967295); 0 when it is absent, not a number or beyond 2^63,
// where no integer holds it.
unsigned scenarioSeed(const cJSON* scenario) {
  const cJSON* seed = cJSON_GetObjectItem(scenario, "seed");
  double value = cJSON_IsNumber(seed) ? cJSON_GetNumberValue(seed) : 0;
  if (!(value > -9.2e18 && value < 9.2e18)) return 0;
  return static_cast<unsigned>(static_cast<int64_t>(value));
}

}  // namespace

bool simWatch(int fd, SimReadable onReadable, void* context) {
  // The same fd may be watched twice; main then only calls the first matching entry.
  if (gWatchCount >= kMaxWatches || fd < 0) return false;
  gWatches[gWatchCount++] = {fd, onReadable, context};
  return true;
}

void simUnwatch(int fd) {
  for (int i = 0; i < gWatchCount; ++i) {
    if (gWatches[i].fd == fd) {
      gWatches[i] = gWatches[--gWatchCount];
      return;
    }
  }
}

bool simEveryTick(SimTick tick, void* context) {
  if (gTickCount >= kMaxTicks) return false;
  gTicks[gTickCount++] = {tick, context};
  return true;
}

void simStop() { gStop = 1; }

int main(int argc, char** argv) {
  // Line-buffered, so each status line shows up at once even when stdout is a pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 2) {
    fprintf(stderr, "usage: quorin-benchsim SCENARIO.json\n");
    return 2;
  }
  char* text = readFile(argv[1]);
  if (text == nullptr) {
    fprintf(stderr, "benchsim: cannot read scenario %s\n", argv[1]);
    return 2;
  }
  cJSON* scenario = cJSON_Parse(text);
  free(text);
  if (scenario == nullptr) {
    fprintf(stderr, "benchsim: scenario %s is not valid JSON\n", argv[1]);
    return 2;
  }
  srand(scenarioSeed(scenario));
  bool ok = setupSimDevices(scenario) && setupSimMdns(scenario) && setupSimInstruments(scenario);
  // The setups run before this delete, so anything they keep must be copied out of the scenario.
  cJSON_Delete(scenario);
  if (!ok) return 1;

  // The handlers are installed only after setup, so a signal during setup still gets its default
  // action.
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  printf("benchsim: ready\n");

  struct pollfd fds[kMaxWatches];
  int64_t lastTick = nowMs();
  while (!gStop) {
    // Takes a snapshot of the count, so watches that callbacks add in this pass are only polled on
    // the next one.
    int n = gWatchCount;
    for (int i = 0; i < n; ++i) fds[i] = {gWatches[i].fd, POLLIN, 0};
    int ready = poll(fds, static_cast<nfds_t>(n), 10);
    // EINTR from a signal is not an error; the loop goes round again and sees gStop.
    if (ready < 0 && errno != EINTR) {
      perror("benchsim: poll");
      break;
    }
    if (ready > 0) {
      for (int i = 0; i < n; ++i) {
        // Errors and hangups are passed on as well, so the callback sees the failure when it
        // reads.
        if ((fds[i].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
        // A callback may have unwatched descriptors; find this one again.
        for (int j = 0; j < gWatchCount; ++j) {
          if (gWatches[j].fd == fds[i].fd) {
            gWatches[j].onReadable(gWatches[j].context, fds[i].fd);
            break;
          }
        }
      }
    }
    int64_t now = nowMs();
    // Ticks run after a timeout, or once 10 ms have passed. For example, with lastTick at 1000 and
    // a ready descriptor at 1007, they are skipped.
    if (now - lastTick >= 10 || ready == 0) {
      lastTick = now;
      for (int i = 0; i < gTickCount; ++i) gTicks[i].tick(gTicks[i].context, now);
    }
  }
  printf("benchsim: stopped\n");
  return 0;
}
