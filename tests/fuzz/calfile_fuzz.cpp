// Calibration file records through the save task's checks and the load
// task's write. The input is one flags byte and the record:
//   - the record is the station file "save" reads, checks and sends; when
//     the task gets as far as the read-back, the device answers with the
//     record itself (flags bit 0: with its last byte changed; bit 1: cut to
//     half its length) so the comparison runs;
//   - "load" then fetches a device file whose answer is the record, and
//     writes it to a station file in a private directory.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "device/ump_codec.h"
#include "engine_harness.h"
#include "fuzz_edge.h"
#include "fuzz_reader.h"
#include "runners/save_runner.h"

namespace {

std::string gRecordPath;
std::string gLoadPath;
uint8_t gFrame[kDeviceDatagramCapacity];

void deliverFile(ProxyServer* server, const uint8_t* body, size_t length) {
  int n = engine_harness::clearFrame(TSP_FILE_LOAD, body, static_cast<int>(length), gFrame, sizeof(gFrame));
  if (n > 0) engine_harness::deliverDevice(server, gFrame, static_cast<size_t>(n), engine_harness::kTargetIp);
}

void request(ProxyServer* server, const std::string& text) {
  engine_harness::deliverUi(server, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  engine_harness::setUp();
  std::string directory = fuzz_edge::makePrivateDirectory();
  gRecordPath = directory + "/record.bin";
  gLoadPath = directory + "/loaded.bin";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzReader in(data, size);
  uint8_t flags = in.u8();
  size_t length = 0;
  const uint8_t* record = in.rest(&length);
  std::ofstream(gRecordPath, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(record), static_cast<std::streamsize>(length));
  std::vector<uint8_t> answer(record, record + length);
  if ((flags & 1) != 0 && !answer.empty()) answer.back() ^= 0x5a;
  if ((flags & 2) != 0) answer.resize(answer.size() / 2);

  ProxyServer* server = engine_harness::reset();
  engine_harness::addTarget(server, UCS_AS_OLD_DEV, true);
  request(server, "f1 save " + gRecordPath);
  // The first tick reads and checks the file; the read-back follows the wait.
  for (int i = 0; i <= kSaveWaitTicks + 1 && server->curRunner != nullptr; ++i) engine_harness::tick(server);
  deliverFile(server, answer.data(), answer.size());
  engine_harness::settle(server, kSaveWaitTicks + 10);

  request(server, "f2 load rssi " + gLoadPath);
  engine_harness::tick(server);
  deliverFile(server, record, length);
  engine_harness::settle(server, 400);
  engine_harness::finish(server);
  return 0;
}
