// Replays fuzz inputs without libFuzzer: every file named on the command line,
// and every regular file inside a named directory, goes once through the
// target's LLVMFuzzerTestOneInput. Used by `make test` to keep each corpus
// (seeds and the inputs of past findings) passing under the sanitizers.
// With QUORIN_REPLAY_DIGEST set, it prints after each input a digest of
// what the input made the code send (see replay_alone.sh).
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_edge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

bool replayFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fprintf(stderr, "replay: cannot read %s\n", path.c_str());
    return false;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fprintf(stderr, "replay: %s (%zu bytes)\n", path.c_str(), bytes.size());
  // A copy of exactly the input's size, so a read past its end is caught.
  std::vector<uint8_t> exact(bytes);
  fuzz_edge::restartSentDigest();
  LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
  if (getenv("QUORIN_REPLAY_DIGEST") != nullptr) {
    fprintf(stderr, "replay: digest %s %016llx\n", path.c_str(),
            static_cast<unsigned long long>(fuzz_edge::sentDigest()));
  }
  return true;
}

bool replayPath(const std::string& path, int* count) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    fprintf(stderr, "replay: no such file or directory %s\n", path.c_str());
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    ++*count;
    return replayFile(path);
  }
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return false;
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') names.push_back(entry->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  bool ok = true;
  for (const std::string& name : names) ok = replayPath(path + "/" + name, count) && ok;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (getenv("QUORIN_REPLAY_DIGEST") != nullptr) fuzz_edge::keepSentDigest();
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  int count = 0;
  bool ok = true;
  for (int i = 1; i < argc; ++i) ok = replayPath(argv[i], &count) && ok;
  fprintf(stderr, "replay: %d inputs\n", count);
  // An empty corpus proves nothing: treat it as a broken set-up.
  return ok && count > 0 ? 0 : 1;
}
