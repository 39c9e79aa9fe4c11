// Load task: one load request, and the answer's bytes written to the station
// path. A full disk or a vanished directory must not leave a cut calibration
// file behind a success reply, so the bytes go to a temporary file first and
// replace the target only once all are down. A station that may write the
// file but not its directory still gets it written, in place, with every
// step checked and any failure reported.
#include "runners/load_runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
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

// Closes fd and tells whether everything up to and including the close
// succeeded; errno keeps the first failure's reason for the console line.
bool closeChecked(int fd, bool ok) {
  int firstError = errno;
  bool closed = close(fd) == 0;
  if (!ok) errno = firstError;
  return ok && closed;
}

enum class Replaced { kDone, kFailed, kNoTemporary };

// Writes a temporary file beside file and renames it over file, so a cut
// write never shows. kNoTemporary when the directory may not be written
// (no rights, or read-only) or the temporary's name would not fit, before
// anything was touched; any other failure (a full disk) is kFailed, since
// writing in place then could cut the file it meant to spare.
Replaced replaceThroughTemporary(const char* file, const uint8_t* data, int length) {
  char temporary[PATH_MAX + 8];
  if (formatText(temporary, sizeof(temporary), "%s.XXXXXX", file) != strlen(file) + 7) return Replaced::kNoTemporary;
  int fd = mkstemp(temporary);
  if (fd < 0) {
    return errno == EACCES || errno == EPERM || errno == EROFS ? Replaced::kNoTemporary : Replaced::kFailed;
  }
  bool ok = fchmod(fd, modeFor(file)) == 0 && writeAll(fd, data, length) && fsync(fd) == 0;
  ok = closeChecked(fd, ok);
  if (ok && rename(temporary, file) != 0) ok = false;
  if (!ok) {
    int error = errno;
    unlink(temporary);
    errno = error;
  }
  return ok ? Replaced::kDone : Replaced::kFailed;
}

// Rewrites file where it is: all the design asks of the station is a file it
// may write. A cut write cannot be hidden here, so every step is checked and
// a failure is reported; the bytes go over the old ones and the length is
// set last, so a write that needs no new space cannot run out of it. The
// open never blocks and the descriptor is checked again, so a pipe or device
// swapped in after the first check is refused too.
bool writeInPlace(const char* file, const uint8_t* data, int length) {
  int fd = open(file, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return false;
  }
  bool ok = writeAll(fd, data, length) && ftruncate(fd, length) == 0 && fsync(fd) == 0;
  return closeChecked(fd, ok);
}

}  // namespace

bool writeFileReplacing(const char* path, const uint8_t* data, int length) {
  // A link is followed to the file it names, and that file is the one
  // replaced: renaming over the link itself would leave the real file, the
  // one the station reads, as it was.
  char resolved[PATH_MAX];
  const char* file = realpath(path, resolved) != nullptr ? resolved : path;
  // Only a regular file (or none yet) is replaced: the rename would put a
  // calibration file in place of a device node such as /dev/null, a
  // directory or a pipe that the station path happens to name.
  struct stat st {};
  if (stat(file, &st) == 0 && !S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return false;
  }
  int size = length < 0 ? 0 : length;
  // A link whose file does not exist yet cannot be resolved; writing through
  // it creates that file, where a rename would replace the link.
  bool danglingLink = file == path && lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
  if (!danglingLink) {
    Replaced replaced = replaceThroughTemporary(file, data, size);
    if (replaced != Replaced::kNoTemporary) return replaced == Replaced::kDone;
  }
  return writeInPlace(file, data, size);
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
