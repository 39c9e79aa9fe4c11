// Sequence files: parsing, validation with JSON paths, and variables.
#include "sequence.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <memory>
#include <set>

namespace station {

namespace {

// Upper bound for a step's timeout in seconds; readStep accepts a timeout only when it is above 0
// and at most this, so 86400 passes and 86400.5 does not.
constexpr double kLongestTimeoutSeconds = 86400;
// Upper bound for a step's retries; with the floor check in readStep only whole numbers from 0 to
// this value are kept.
constexpr int kMostRetries = 100;
// Names every sequence may use in ${...} without declaring them; parseSequence seeds the Reader's
// known set with these and the --var names.
const char* const kBuiltInVariables[] = {"sn", "station", "operator"};

// Lets a unique_ptr free the parsed cJSON tree on every return path of parseSequence.
struct JsonDeleter {
  void operator()(cJSON* json) const { cJSON_Delete(json); }
};

// The parse of one file: the first fault found wins and stops the rest.
class Reader {
 public:
  // known_ grows as readVars adds the file's own vars, so it must hold every name a command or
  // reply may reference before steps are read.
  explicit Reader(std::set<std::string> known) : known_(std::move(known)) {}

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

  // Keeps only the first fault; later calls are ignored, so the message names the earliest fault
  // in reading order. Example: path "unit[3].timeout" and what "missing" give "unit[3].timeout:
  // missing"; an empty path gives what alone.
  void fault(const std::string& path, const std::string& what) {
    if (error_.empty()) error_ = path.empty() ? what : path + ": " + what;
  }

  // Refuses keys that are not in allowed, so a typo is not silently ignored.
  void onlyKeys(const cJSON* object, const std::string& path, std::initializer_list<const char*> allowed) {
    // item->string is the member's key; the loop stops at the first unknown key.
    for (const cJSON* item = object->child; item != nullptr && !failed(); item = item->next) {
      bool known = false;
      for (const char* key : allowed) known = known || std::string(key) == item->string;
      if (!known) fault(join(path, item->string), "unknown key");
    }
  }

  // Case-sensitive, so "Name" is not found as "name"; onlyKeys refuses such a key anyway.
  const cJSON* member(const cJSON* object, const char* key) { return cJSON_GetObjectItemCaseSensitive(object, key); }

  // True only when the key is present and holds a string. A missing optional key returns false
  // without a fault, so callers use the result to tell "given" from "absent".
  bool text(const cJSON* object, const std::string& path, const char* key, bool required, std::string* out) {
    const cJSON* item = member(object, key);
    if (item == nullptr) {
      if (required) fault(join(path, key), "missing");
      return false;
    }
    if (!cJSON_IsString(item)) {
      fault(join(path, key), "not a text");
      return false;
    }
    *out = item->valuestring;
    return true;
  }

  // Absence is not a fault here; callers keep their default. A present value must be a finite JSON
  // number.
  bool number(const cJSON* object, const std::string& path, const char* key, double* out) {
    const cJSON* item = member(object, key);
    if (item == nullptr) return false;
    if (!cJSON_IsNumber(item) || !std::isfinite(item->valuedouble)) {
      fault(join(path, key), "not a number");
      return false;
    }
    *out = item->valuedouble;
    return true;
  }

  bool boolean(const cJSON* object, const std::string& path, const char* key, bool* out) {
    const cJSON* item = member(object, key);
    if (item == nullptr) return false;
    if (!cJSON_IsBool(item)) {
      fault(join(path, key), "not true or false");
      return false;
    }
    *out = cJSON_IsTrue(item);
    return true;
  }

  // Every ${name} in the text must be a variable the run will know.
  void checkVariables(const std::string& text, const std::string& path) {
    // Scans each "${" in turn. Example: "x ${sn} ${a" passes sn, then finds no closing brace and
    // faults "unterminated ${". "${}" yields the empty name, which is never known.
    size_t at = 0;
    while (!failed() && (at = text.find("${", at)) != std::string::npos) {
      size_t end = text.find('}', at + 2);
      if (end == std::string::npos) {
        fault(path, "unterminated ${");
        return;
      }
      std::string name = text.substr(at + 2, end - at - 2);
      if (known_.count(name) == 0) fault(path, "unknown variable ${" + name + "}");
      at = end + 1;
    }
  }

  // Must run before readSteps, since a step may reference a name declared here; the file's value
  // is the default that --var later overrides when binding.
  void readVars(const cJSON* root, Sequence* sequence) {
    const cJSON* vars = member(root, "vars");
    if (vars == nullptr) return;
    if (!cJSON_IsObject(vars)) return fault("vars", "not an object");
    for (const cJSON* item = vars->child; item != nullptr && !failed(); item = item->next) {
      std::string path = join("vars", item->string);
      if (!isVariableName(item->string)) return fault(path, "not a variable name (letters, digits, _)");
      if (!cJSON_IsString(item)) return fault(path, "not a text");
      sequence->vars[item->string] = item->valuestring;
      known_.insert(item->string);
    }
  }

  // Each element's path is the list key plus its index, e.g. "unit[2]". A faulted step is still
  // pushed, but parseSequence then discards the whole result.
  void readSteps(const cJSON* root, const char* key, bool required, std::vector<Step>* steps) {
    const cJSON* list = member(root, key);
    if (list == nullptr) {
      if (required) fault(key, "missing");
      return;
    }
    if (!cJSON_IsArray(list)) return fault(key, "not a list");
    int i = 0;
    for (const cJSON* item = list->child; item != nullptr && !failed(); item = item->next, ++i) {
      Step step;
      readStep(item, std::string(key) + "[" + std::to_string(i) + "]", &step);
      steps->push_back(step);
    }
    // Only a required list that is present but empty gets "no steps"; an absent one was already
    // reported as missing.
    if (required && steps->empty() && !failed()) fault(key, "no steps");
  }

  // join("", "name") gives "name"; join("unit[0]", "limits") gives "unit[0].limits".
  static std::string join(const std::string& path, const std::string& key) {
    return path.empty() ? key : path + "." + key;
  }

  // ASCII letters, digits and '_' only; a leading digit is accepted, the empty name is not.
  static bool isVariableName(const std::string& name) {
    if (name.empty()) return false;
    for (char c : name) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      if (!ok) return false;
    }
    return true;
  }

 private:
  // Unknown keys are checked first, so a typo is reported before any missing or malformed member
  // of the same step.
  void readStep(const cJSON* item, const std::string& path, Step* step) {
    if (!cJSON_IsObject(item)) return fault(path, "not an object");
    onlyKeys(item, path,
             {"name", "command", "timeout", "retries", "onFail", "expect", "reply", "ackOnly", "values", "limits"});
    text(item, path, "name", true, &step->name);
    if (!failed() && step->name.empty()) fault(join(path, "name"), "empty");
    if (text(item, path, "command", true, &step->command)) {
      // A command of spaces only counts as empty; a command must also fit on one line.
      if (step->command.find_first_not_of(' ') == std::string::npos) fault(join(path, "command"), "empty");
      if (step->command.find_first_of("\r\n") != std::string::npos) fault(join(path, "command"), "not one line");
      checkVariables(step->command, join(path, "command"));
    }
    // Checked only when given; otherwise the Step default of 30 seconds stays.
    if (number(item, path, "timeout", &step->timeoutSeconds) &&
        (step->timeoutSeconds <= 0 || step->timeoutSeconds > kLongestTimeoutSeconds)) {
      fault(join(path, "timeout"), "not between 0 and 86400 seconds");
    }
    double retries = 0;
    if (number(item, path, "retries", &retries)) {
      // Only a number in range becomes an int: 1e100 has no int to become.
      if (retries < 0 || retries > kMostRetries || retries != std::floor(retries)) {
        fault(join(path, "retries"), "not a whole number from 0 to 100");
      } else {
        step->retries = static_cast<int>(retries);
      }
    }
    std::string word;
    if (text(item, path, "onFail", false, &word)) {
      if (word != "stop" && word != "continue") fault(join(path, "onFail"), "not \"stop\" or \"continue\"");
      // On a bad word the flag written here does not matter: the fault makes parseSequence keep
      // nothing.
      step->continueOnFail = word == "continue";
    }
    if (text(item, path, "expect", false, &word)) {
      if (word != "OK" && word != "ERR") fault(join(path, "expect"), "not \"OK\" or \"ERR\"");
      step->expectErr = word == "ERR";
    }
    // hasReply is set whenever the key is a string, even an empty one.
    if (text(item, path, "reply", false, &step->reply)) {
      step->hasReply = true;
      checkVariables(step->reply, join(path, "reply"));
    }
    boolean(item, path, "ackOnly", &step->ackOnly);
    readValues(item, path, step);
    readLimits(item, path, step);
    // Checked after values and limits so both are known; ackOnly with values or a reply is
    // refused.
    if (!failed() && step->ackOnly && (step->hasReply || !step->values.empty())) {
      fault(join(path, "ackOnly"), "a step that ends at the acknowledge has no reply or values to check");
    }
  }

  // Names must be distinct within the step; the order kept is the order of the fields in the final
  // reply.
  void readValues(const cJSON* item, const std::string& path, Step* step) {
    const cJSON* values = member(item, "values");
    if (values == nullptr || failed()) return;
    std::string valuesPath = join(path, "values");
    if (!cJSON_IsArray(values)) return fault(valuesPath, "not a list");
    int i = 0;
    for (const cJSON* v = values->child; v != nullptr && !failed(); v = v->next, ++i) {
      std::string at = valuesPath + "[" + std::to_string(i) + "]";
      if (!cJSON_IsString(v)) return fault(at, "not a text");
      if (!isVariableName(v->valuestring)) return fault(at, "not a value name (letters, digits, _)");
      for (const std::string& seen : step->values) {
        if (seen == v->valuestring) return fault(at, "named twice");
      }
      step->values.emplace_back(v->valuestring);
    }
  }

  // Must run after readValues: each limit key must name one of the step's values. Example: values
  // ["rssi"] with limits {"rssi": {"low": -90, "high": -30}} passes; a key "snr" faults. Equal low
  // and high are accepted, and so is a limit with neither.
  void readLimits(const cJSON* item, const std::string& path, Step* step) {
    const cJSON* limits = member(item, "limits");
    if (limits == nullptr || failed()) return;
    std::string limitsPath = join(path, "limits");
    if (!cJSON_IsObject(limits)) return fault(limitsPath, "not an object");
    for (const cJSON* l = limits->child; l != nullptr && !failed(); l = l->next) {
      std::string at = join(limitsPath, l->string);
      Limit limit;
      limit.value = l->string;
      bool named = false;
      for (const std::string& v : step->values) named = named || v == limit.value;
      if (!named) return fault(at, "not one of the step's values");
      if (!cJSON_IsObject(l)) return fault(at, "not an object");
      onlyKeys(l, at, {"low", "high", "unit"});
      limit.hasLow = number(l, at, "low", &limit.low);
      limit.hasHigh = number(l, at, "high", &limit.high);
      limit.hasUnit = text(l, at, "unit", false, &limit.unit);
      if (failed()) return;
      if (limit.hasLow && limit.hasHigh && limit.low > limit.high) return fault(at, "low is above high");
      step->limits.push_back(limit);
    }
  }

  std::set<std::string> known_;
  std::string error_;
};

}  // namespace

// Linear search returning the first limit for the value, or nullptr when the value has none.
const Limit* Step::limitFor(const std::string& value) const {
  for (const Limit& limit : limits) {
    if (limit.value == value) return &limit;
  }
  return nullptr;
}

// Any phase other than Setup or Unit reads as "cleanup".
const char* phaseName(Phase phase) {
  switch (phase) {
    case Phase::Setup:
      return "setup";
    case Phase::Unit:
      return "unit";
    default:
      return "cleanup";
  }
}

const std::vector<Step>& Sequence::steps(Phase phase) const {
  if (phase == Phase::Setup) return setup;
  if (phase == Phase::Unit) return unit;
  return cleanup;
}

bool parseSequence(const std::string& text, const std::vector<std::string>& extraVars, Sequence* sequence,
                   std::string* error) {
  // ParseWithLength bounds the parse by the string's size, so the text need not be read as
  // NUL-terminated.
  std::unique_ptr<cJSON, JsonDeleter> root(cJSON_ParseWithLength(text.data(), text.size()));
  if (root == nullptr) {
    const char* at = cJSON_GetErrorPtr();
    // The error pointer is turned into a byte offset only when it lies within the text; otherwise
    // the message reports byte 0.
    size_t offset = at != nullptr && at >= text.data() && at <= text.data() + text.size()
                        ? static_cast<size_t>(at - text.data())
                        : 0;
    *error = "not valid JSON (near byte " + std::to_string(offset) + ")";
    return false;
  }
  std::set<std::string> known(std::begin(kBuiltInVariables), std::end(kBuiltInVariables));
  known.insert(extraVars.begin(), extraVars.end());
  Reader reader(known);
  // Built into a local copy so *sequence is written only when the whole file is valid.
  Sequence parsed;
  if (!cJSON_IsObject(root.get())) {
    reader.fault("", "not a JSON object");
  } else {
    reader.onlyKeys(root.get(), "", {"$schema", "name", "version", "vars", "setup", "unit", "cleanup"});
    reader.text(root.get(), "", "name", true, &parsed.name);
    reader.text(root.get(), "", "version", true, &parsed.version);
    // Each read is guarded so the first fault found stays the reported one.
    if (!reader.failed()) reader.readVars(root.get(), &parsed);
    if (!reader.failed()) reader.readSteps(root.get(), "setup", false, &parsed.setup);
    if (!reader.failed()) reader.readSteps(root.get(), "unit", true, &parsed.unit);
    if (!reader.failed()) reader.readSteps(root.get(), "cleanup", false, &parsed.cleanup);
  }
  if (reader.failed()) {
    *error = reader.error();
    return false;
  }
  *sequence = parsed;
  return true;
}

// Unknown names stop at once with *out untouched. A "${" with no closing brace ends the scan and
// is kept as text. Inserted values are not scanned again: with sn = "${x}", "id ${sn}" becomes "id
// ${x}". Example: sn = "A1" turns "echo ${sn}!" into "echo A1!".
bool substituteVariables(const std::string& text, const std::map<std::string, std::string>& values, std::string* out,
                         std::string* unknown) {
  std::string result;
  size_t at = 0;
  for (;;) {
    size_t open = text.find("${", at);
    if (open == std::string::npos) break;
    size_t close = text.find('}', open + 2);
    if (close == std::string::npos) break;
    std::string name = text.substr(open + 2, close - open - 2);
    auto found = values.find(name);
    if (found == values.end()) {
      *unknown = name;
      return false;
    }
    result += text.substr(at, open - at) + found->second;
    at = close + 1;
  }
  *out = result + text.substr(at);
  return true;
}

Sequence bindSequence(const Sequence& sequence, const std::map<std::string, std::string>& values) {
  // Works on a copy, so the parsed sequence stays unbound for the next unit; names and limits are
  // not substituted.
  Sequence bound = sequence;
  std::string unknown;
  // Setup, unit and cleanup steps are all bound the same way.
  for (std::vector<Step>* steps : {&bound.setup, &bound.unit, &bound.cleanup}) {
    for (Step& step : *steps) {
      // Validation already refused unknown names; a failed substitution
      // keeps the text as written.
      std::string out;
      if (substituteVariables(step.command, values, &out, &unknown)) step.command = out;
      if (step.hasReply && substituteVariables(step.reply, values, &out, &unknown)) step.reply = out;
    }
  }
  return bound;
}

}  // namespace station
