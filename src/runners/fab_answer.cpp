// Fab answers: JSON with a "type" member naming the operation.
#include "runners/fab_answer.h"

#include <cjson/cJSON.h>

#include <cstring>

#include "config/clock.h"
#include "config/console.h"

namespace {
// Only the first 31 characters of "type" are compared, so a longer type that shares them with
// expected counts as the expected answer.
constexpr size_t kTypeCompared = 31;
}

// A null text is parsed as an empty string and so counts as FAB_ANSWER_NOT_JSON. The parsed tree
// goes to the caller only for the expected kind with json given; in every other case it is freed
// here.
FabAnswerKind readFabAnswer(const char* text, const char* expected, cJSON** json) {
  if (json != nullptr) *json = nullptr;
  cJSON* root = cJSON_Parse(text != nullptr ? text : "");
  if (root == nullptr) return FAB_ANSWER_NOT_JSON;
  // A missing "type" member or a non-string one gives null, which makes the answer
  // FAB_ANSWER_NO_TYPE.
  const char* type = cJSON_GetStringValue(cJSON_GetObjectItem(root, "type"));
  FabAnswerKind kind = FAB_ANSWER_EXPECTED;
  if (type == nullptr) {
    kind = FAB_ANSWER_NO_TYPE;
  } else if (strncmp(type, expected, kTypeCompared) != 0) {
    kind = FAB_ANSWER_OTHER;
  }
  if (kind == FAB_ANSWER_EXPECTED && json != nullptr) {
    *json = root;
  } else {
    cJSON_Delete(root);
  }
  return kind;
}

bool rejectFabAnswer(RunnerHead* head, FabAnswerKind kind, const char* text) {
  switch (kind) {
    case FAB_ANSWER_NOT_JSON:
      abortRunner(head, -1, "json parse error");
      return true;
    case FAB_ANSWER_NO_TYPE:
      abortRunner(head, -1, "无法解析设备操作结果!");
      return true;
    case FAB_ANSWER_OTHER:
      consoleLine("  ignore un-expect fab response '%s'", text);
      return true;
    case FAB_ANSWER_EXPECTED:
      return false;
  }
  // This is reached only for a value outside the enum, which is then treated as not rejected.
  return false;
}

// The answer is printed before it is read, so every answer shows on the console whatever its kind.
bool takeFabAnswer(RunnerHead* head, const char* text, const char* expected, cJSON** json) {
  printFabAnswer(text);
  return !rejectFabAnswer(head, readFabAnswer(text, expected, json), text);
}

// The match is an exact, case-sensitive six-character prefix; a null text is not a refusal.
bool isFabErrorAnswer(const char* text) { return text != nullptr && strncmp(text, "ERROR:", 6) == 0; }

bool acceptFabAnswer(RunnerHead* head, const char* text) {
  printFabAnswer(text);
  if (!isFabErrorAnswer(text)) return true;
  abortRunner(head, -2, text);
  return false;
}

void printFabAnswer(const char* text) {
  consoleLine("%ld: got response '%s'", static_cast<long>(currentMSecsSinceEpoch()), text);
}
