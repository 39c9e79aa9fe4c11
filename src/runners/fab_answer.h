// Reading the JSON answers of fab operations, shared by the factory checks:
// the answer's string member "type" says which operation it belongs to.
#pragma once

#include <cstdint>

#include "core/runner.h"

struct cJSON;

enum FabAnswerKind {
  FAB_ANSWER_NOT_JSON,  // fails the check with "json parse error"
  FAB_ANSWER_NO_TYPE,   // fails the check with "无法解析设备操作结果!"
  FAB_ANSWER_OTHER,     // another operation's answer: ignored with a console line
  FAB_ANSWER_EXPECTED,  // the answer the check waits for
};

// Parses text and compares its "type" (at most 31 characters) with
// expected. When json is given and the answer is FAB_ANSWER_EXPECTED, the
// parsed object is handed over (the caller frees it with cJSON_Delete);
// otherwise nothing stays allocated.
FabAnswerKind readFabAnswer(const char* text, const char* expected, cJSON** json);

// The common reaction to the three kinds that are not the expected answer:
// aborts the task (code -1) for the first two, prints
// "  ignore un-expect fab response '%s'" for the third. True when the answer
// was one of them (the caller then stops).
bool rejectFabAnswer(RunnerHead* head, FabAnswerKind kind, const char* text);

// The answer a check waits for: prints it, reads it and, when it is not the
// expected answer, reacts as rejectFabAnswer does. True (json handed over as
// readFabAnswer does) when it is the expected answer.
bool takeFabAnswer(RunnerHead* head, const char* text, const char* expected, cJSON** json);

// A fab answer that reports the device's refusal: it begins with "ERROR:".
bool isFabErrorAnswer(const char* text);

// The answer of a fab operation that any text but a refusal completes:
// prints it; a refusal fails the task with the device's own text (code -2).
// True when the device did it.
bool acceptFabAnswer(RunnerHead* head, const char* text);

// "%ld: got response '%s'" with the clock.
void printFabAnswer(const char* text);
