// The station configuration text: parsed as loadFabConfig would parse the
// file's content, judged valid or not, and then used the way the engine
// uses it (loss and dBc lookups, the UI allow-list).
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/fab_config.h"
#include "fuzz_edge.h"

namespace {

std::string gPath;
FabConfig gConfig;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_edge::quietConsole();
  // Relative directories in the text are resolved against the file's own
  // directory, which must exist.
  gPath = fuzz_edge::makePrivateDirectory() + "/fab.cfg";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  initFabConfig(&gConfig);
  parseFabConfig(gPath.c_str(), &gConfig, text.c_str());
  if (!isFabConfigValid(&gConfig)) return 0;
  int rxLoss = 0;
  float txLoss = 0;
  int dbc = 0;
  for (int freq : {2412, 2437, 5500, 5825, 0, -1}) {
    lookupRxLoss(&gConfig, freq, &rxLoss);
    lookupTxLoss(&gConfig, freq, &txLoss);
  }
  for (int power : {-10, 0, 20, 30}) lookupMinDBC(&gConfig, power, &dbc);
  for (uint32_t address : {0x0100007fu, 0x0114000au, 0xffffffffu, 0u}) isUiSenderAllowed(&gConfig, address);
  UiAllowEntry entry;
  parseUiAllowEntry(text.c_str(), &entry);
  return 0;
}
