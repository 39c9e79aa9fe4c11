// A station's sequence file, read once into plain structs: which steps run
// in which phase, with which limits on the numbers each reports. The runner
// never looks at JSON; every fault of the file is found here and named by
// its JSON path ("unit[3].limits.rssiOffset.low: not a number"), the way a
// compiler names a line.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace station {

struct Limit {
  std::string value;  // the value name it applies to
  bool hasLow = false;
  double low = 0;
  bool hasHigh = false;
  double high = 0;
  bool hasUnit = false;
  std::string unit;
};

struct Step {
  std::string name;
  std::string command;  // the request line without its tag; ${...} kept until bound
  double timeoutSeconds = 30;
  int retries = 0;
  bool continueOnFail = false;  // onFail: continue
  bool expectErr = false;       // expect: ERR
  bool hasReply = false;
  std::string reply;  // what the final line must carry after "TAG OK " (or "TAG ERR ")
  bool ackOnly = false;
  std::vector<std::string> values;  // names of the final text's fields, in order
  std::vector<Limit> limits;        // in the file's order

  const Limit* limitFor(const std::string& value) const;
};

enum class Phase { Setup, Unit, Cleanup };
const char* phaseName(Phase phase);

struct Sequence {
  std::string name;
  std::string version;
  std::map<std::string, std::string> vars;
  std::vector<Step> setup;
  std::vector<Step> unit;
  std::vector<Step> cleanup;

  const std::vector<Step>& steps(Phase phase) const;
};

// Reads the file's text. On a fault returns false with *error set to
// "<path>: <what>" (the JSON path; "" for the whole document). Variable
// references are checked against the built-in names (sn, station,
// operator), the file's vars and the names in extraVars.
bool parseSequence(const std::string& text, const std::vector<std::string>& extraVars, Sequence* sequence,
                   std::string* error);

// Replaces every ${name} in text from values; false (with the name in
// *unknown) when one is not there.
bool substituteVariables(const std::string& text, const std::map<std::string, std::string>& values, std::string* out,
                         std::string* unknown);

// The sequence with every command and reply made concrete. values holds
// sn, station, operator and the vars after --var overrides.
Sequence bindSequence(const Sequence& sequence, const std::map<std::string, std::string>& values);

}  // namespace station
