// Save task: the station file record goes to the device unchanged; after a
// fixed wait the task reads the record back under the same name and compares
// it byte for byte. Only the answer to the read-back counts: an
// acknowledgement of the save that arrives late is not a read-back.
#include "runners/save_runner.h"

#include <cstdio>
#include <cstring>

#include "config/bounded.h"
#include "config/clock.h"
#include "config/console.h"
#include "config/wire.h"
#include "device/ump_codec.h"
#include "device/ump_requests.h"
#include "runners/device_task.h"

namespace {

// The statuses after RUNNER_NEW: SAVE_SENT covers the fixed wait after the record went out, and
// SAVE_READING_BACK covers the wait for the answer to the load request.
enum SaveStatus : int32_t {
  SAVE_SENT = 1,
  SAVE_READING_BACK = 2,
};

// The read-back wait is tied to SAVE_READING_BACK and fails with -14; its limit is the same
// kSaveWaitTicks that separates the save from the read-back request.
constexpr RunnerWait kReadBack = {SAVE_READING_BACK, kSaveWaitTicks, -14, "读取文件超时", false};

// The device name sits in the record head: 24 bytes starting at byte 8. copyTextN bounds the copy
// by deviceName's size, so a name field that fills all 24 bytes still fits.
constexpr int kNameOffset = 8;
constexpr int kNameField = 24;

}  // namespace

void initSaveRunner(SaveRunner* runner) {
  initRunnerRecord(runner, saveRunnerOnTimer);
  runner->head.onFileResponse = saveRunnerOnFileResponse;
}

void startSaveRunner(SaveRunner* runner, const char* session, UmpClient* target, const char* pcPath) {
  initRunnerSession(&runner->head, session, target, "save");
  clearText(runner->deviceName);
  copyText(runner->pcPath, pcPath);
  memset(runner->content, 0, sizeof(runner->content));
  runner->contentLength = 0;
}

void requestFileSave(SaveRunner* runner) {
  RunnerHead* head = &runner->head;
  FILE* file = fopen(runner->pcPath, "rb");
  if (file == nullptr) {
    char text[600];
    formatText(text, sizeof(text), "无法打开文件 '%s'", runner->pcPath);
    abortRunner(head, -11, text);
    return;
  }
  // fread takes at most kFileContentSize (4096) bytes. A 5000-byte file therefore reads as 4096
  // bytes, which is at least kFileContentLimit (4000), so it is refused below instead of being
  // sent cut short.
  runner->contentLength = static_cast<int32_t>(fread(runner->content, 1, sizeof(runner->content), file));
  fclose(file);
  if (runner->contentLength >= kFileContentLimit) {
    abortRunner(head, -12, "文件内容超过限制！");
    return;
  }
  // The record must be exactly one head plus the body length held as a little-endian u16 at byte
  // 4. For example, a body length of 100 requires kFileRecordHeadSize + 100 bytes. The first test
  // comes first so that the head is only read when the record holds a whole head.
  if (runner->contentLength >= kFileRecordHeadSize &&
      getU16le(runner->content + 4) + kFileRecordHeadSize == runner->contentLength) {
    copyTextN(runner->deviceName, sizeof(runner->deviceName),
              reinterpret_cast<const char*>(runner->content + kNameOffset), kNameField);
    // A record with an empty name falls through to the structure error (-13), and nothing is sent.
    if (runner->deviceName[0] != '\0') {
      consoleLine("  saveing file '%s' ...", runner->deviceName);
      // The whole record, head included, goes out as read; the read-back at 182 is compared
      // against these same bytes.
      requestClientSaveFile(head->target, runner->content, runner->contentLength);
      return;
    }
  }
  abortRunner(head, -13, "文件结构错误！");
}

int32_t saveRunnerOnTimer(void* userData) {
  auto* runner = static_cast<SaveRunner*>(userData);
  RunnerHead* head = &runner->head;
  // The switch to SAVE_SENT restarts the tick count, so the read-back is requested only after more
  // than kSaveWaitTicks ticks.
  head->ticks++;
  if (head->status == RUNNER_NEW) {
    // The save itself is not answered: the read-back follows a fixed wait.
    switchRunnerStatus(head, SAVE_SENT);
    requestFileSave(runner);
  } else if (head->status == SAVE_SENT && head->ticks > kSaveWaitTicks) {
    consoleLine("  loading file '%s' ...", runner->deviceName);
    requestClientLoadFile(head->target, runner->deviceName);
    switchRunnerStatus(head, SAVE_READING_BACK);
  } else {
    // This branch also runs during SAVE_SENT before its wait is over; kReadBack names
    // SAVE_READING_BACK as the status it times out.
    endLateWait(head, &kReadBack);
  }
  return head->result;
}

void saveRunnerOnFileResponse(void* userData, int msgType, const uint8_t* data, int length) {
  auto* runner = static_cast<SaveRunner*>(userData);
  RunnerHead* head = &runner->head;
  // Only a load answer that arrives while SAVE_READING_BACK is active gets past this check, so a
  // late acknowledgement of the save is dropped here.
  if (!isAwaitedLoadAnswer(head, SAVE_READING_BACK, msgType, length)) return;
  // The lengths are checked first, so memcmp never reads past the shorter of the two buffers.
  if (length != runner->contentLength) {
    dumpHexAndAlpha("different length", data, length);
    abortRunner(head, -15, "写入内容读出长度不一致");
  } else if (length > 0 && memcmp(data, runner->content, static_cast<size_t>(length)) != 0) {
    dumpHexAndAlpha("different content", data, length);
    abortRunner(head, -15, "写入内容读出后不一致");
  } else {
    // The outcome is 1 with empty text, and it is submitted at once because no receiver is
    // involved.
    presetRunner(head, 1, "");
    submitRunner(head);
  }
}
