// Round trips of "*IDN?" per second through the analyzer driver, against the
// same exchange made with bare LXI library calls in the same run, both
// against the simulated analyzer. The driver adds formatting, the reply
// terminator and the name copy; the target is at least 0.95 of the bare
// rate. Runs in a network namespace of its own (needs root), where the
// simulator can take port 111.
//
//   build/bench/lxi_idn [benchmark flags]
#include <benchmark/benchmark.h>
#include <lxi.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "instruments/analyzer.h"

namespace {

constexpr const char* kAddress = "127.0.0.10";

// Starts the simulator with one analyzer and waits for its "ready" line.
pid_t startSimulator(const std::string& dir) {
  std::string scenario = dir + "/scenario.json";
  std::string log = dir + "/benchsim.log";
  FILE* f = std::fopen(scenario.c_str(), "w");
  if (f == nullptr) return -1;
  std::fprintf(f, "{\"instruments\": {\"analyzer\": {\"address\": \"%s\", \"idn\": \"BENCH,SA-9000,B1,1.0\"}}}\n",
               kAddress);
  std::fclose(f);
  pid_t pid = bench::spawnProgram({QUORIN_BENCHSIM_BIN, scenario}, log);
  if (pid < 0) return -1;
  if (bench::waitForBenchReady(log, 20000)) return pid;
  bench::stopPrograms({pid});
  return -1;
}

void BM_DriverIdn(benchmark::State& state) {
  static Analyzer analyzer;  // 4 KiB of buffers, as inside the engine
  initAnalyzer(&analyzer);
  if (openAnalyzer(&analyzer, kAddress) < 0) {
    state.SkipWithError("cannot open the simulated analyzer");
    return;
  }
  for (auto _ : state) {
    if (!queryAnalyzerName(&analyzer)) {
      state.SkipWithError("identification failed");
      break;
    }
  }
  closeAnalyzer(&analyzer);
  state.SetItemsProcessed(state.iterations());
}

void BM_BareLxiIdn(benchmark::State& state) {
  static char reply[2048];
  int handle = lxi_connect(kAddress, 0, nullptr, 3000, VXI11);
  if (handle < 0) {
    state.SkipWithError("cannot open the simulated analyzer");
    return;
  }
  for (auto _ : state) {
    if (lxi_send(handle, "*IDN?\n", 6, 3000) < 0 || lxi_receive(handle, reply, sizeof(reply), 3000) < 0) {
      state.SkipWithError("identification failed");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
  lxi_disconnect(handle);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_DriverIdn)->Repetitions(15)->MinTime(0.2)->UseRealTime();
BENCHMARK(BM_BareLxiIdn)->Repetitions(15)->MinTime(0.2)->UseRealTime();

// Keeps the median rate of each benchmark for the closing ratio.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        auto it = run.counters.find("items_per_second");
        if (it != run.counters.end()) medians[run.run_name.function_name] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians;
};

}  // namespace

int main(int argc, char** argv) {
  if (!bench::enterPrivateNetwork()) {
    std::fprintf(stderr, "lxi_idn: needs root for a private network namespace\n");
    return 2;
  }
  char dirTemplate[] = "/tmp/quorin-lxi-bench-XXXXXX";
  const char* dir = mkdtemp(dirTemplate);
  pid_t simulator = dir != nullptr ? startSimulator(dir) : -1;
  if (simulator < 0) {
    std::fprintf(stderr, "lxi_idn: the simulator did not start\n");
    return 2;
  }
  lxi_init();
  // Interleave the repetitions so both loops see the same machine load.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.push_back(interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  kill(simulator, SIGTERM);
  waitpid(simulator, nullptr, 0);

  double driver = reporter.medians["BM_DriverIdn"];
  double bare = reporter.medians["BM_BareLxiIdn"];
  if (driver > 0 && bare > 0) {
    std::printf("\n*IDN? round trips per second (medians): driver %.0f, bare library %.0f\n", driver, bare);
    std::printf("driver / bare = %.3f (target at least 0.95)\n", driver / bare);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
