// Load task: one load request, and the answer's bytes written to the station
// path as a whole or not at all. A full disk or a vanished directory must
// not leave a cut calibration file behind a success reply, so the bytes go
// to a temporary file first and replace the target only once all are down.
#include "runners/load_runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/bounded.h"
#include "config/clock.h"
#include "config/console.h"
#include "device/ump_codec.h"
#include "device/ump_requests.h"
#include "runners/device_task.h"

namespace {

enum LoadStatus : int32_t {
  LOAD_WAITING = 1,
};

constexpr RunnerWait kAnswer = {LOAD_WAITING, kLoadTimeoutTicks, -12, "读取文件超时", false};

// The mode a newly created file would get: what the target has, or the
// usual 0666 less the process's umask.
mode_t modeFor(const char* path) {
  struct stat st {};
  if (stat(path, &st) == 0) return st.st_mode & 07777;
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

bool writeAll(int fd, const uint8_t* data, int length) {
  int done = 0;
  while (done < length) {
    ssize_t n = write(fd, data + done, static_cast<size_t>(length - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<int>(n);
  }
  return true;
}

}  // namespace

bool writeFileReplacing(const char* path, const uint8_t* data, int length) {
  // Only a regular file (or none yet) is replaced: the rename would put a
  // calibration file in place of a device node such as /dev/null, a
  // directory link or a pipe that the station path happens to name.
  struct stat st {};
  if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return false;
  }
  char temporary[600];
  if (formatText(temporary, sizeof(temporary), "%s.XXXXXX", path) != strlen(path) + 7) return false;
  int fd = mkstemp(temporary);
  if (fd < 0) return false;
  bool ok = fchmod(fd, modeFor(path)) == 0 && writeAll(fd, data, length < 0 ? 0 : length) && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (ok && rename(temporary, path) != 0) ok = false;
  if (!ok) unlink(temporary);
  return ok;
}

void initLoadRunner(LoadRunner* runner) {
  initRunnerRecord(runner, loadRunnerOnTimer);
  runner->head.onFileResponse = loadRunnerOnFileResponse;
}

void startLoadRunner(LoadRunner* runner, const char* session, UmpClient* target, const char* deviceName,
                     const char* pcPath) {
  char command[64];
  formatText(command, sizeof(command), "load %s", deviceName);
  initRunnerSession(&runner->head, session, target, command);
  copyText(runner->deviceName, deviceName);
  copyText(runner->pcPath, pcPath);
  memset(runner->content, 0, sizeof(runner->content));
  runner->contentLength = 0;
}

int32_t loadRunnerOnTimer(void* userData) {
  auto* runner = static_cast<LoadRunner*>(userData);
  RunnerHead* head = &runner->head;
  if (isRequestDue(head, &kAnswer)) requestClientLoadFile(head->target, runner->deviceName);
  return head->result;
}

void loadRunnerOnFileResponse(void* userData, int msgType, const uint8_t* data, int length) {
  auto* runner = static_cast<LoadRunner*>(userData);
  RunnerHead* head = &runner->head;
  // Only the answer to the load request carries the record.
  if (!isAwaitedLoadAnswer(head, LOAD_WAITING, msgType, length)) return;
  dumpHexAndAlpha(runner->deviceName, data, length);
  if (!writeFileReplacing(runner->pcPath, data, length)) {
    consoleLine("  ERR: cannot write '%s': %s", runner->pcPath,
                errno == EINVAL ? "not a regular file" : strerror(errno));
    abortRunner(head, -11, "无法打开要保存的文件");
    return;
  }
  char count[16];
  formatText(count, sizeof(count), "%d", length < 0 ? 0 : length);
  presetRunner(head, 1, count);
  submitRunner(head);
}
