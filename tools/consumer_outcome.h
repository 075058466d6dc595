// --diff OLD NEW --consumer=FILE: what a program that imports from the DLL
// meets when NEW takes OLD's place, import by import, as the loader treats
// it: a static import that NEW lacks stops the program from loading, a
// delay-loaded one fails at its first call, an import by ordinal that NEW
// gives to another function silently calls that one, and an imported name
// that now forwards elsewhere reaches another function.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "apiset_schema.h"
#include "export_diff.h"
#include "import_reader.h"

// Worst last.
enum class Outcome { kOk, kRetargeted, kWrongFunction, kCallFails, kLoadFails };
const char* OutcomeName(Outcome outcome);

struct ImportOutcome {
  std::string module;  // as the consumer names it
  bool delay = false;
  bool byOrdinal = false;
  uint16_t ordinal = 0;
  std::string name;
  Outcome outcome = Outcome::kOk;
  std::string was, now;  // wrong-function: the names at the ordinal; retargeted: the forwarders
};

struct ConsumerReport {
  std::string path;
  Outcome worst = Outcome::kOk;
  size_t imports = 0;                  // imports from the DLL, of every outcome
  std::vector<ImportOutcome> affected;  // those whose outcome is not ok
};

// OLD's and NEW's tables, their names and ordinals indexed once for every
// consumer judged against them.
struct JudgedTables {
  JudgedTables(const DiffSide& old, const DiffSide& now) : before(old), after(now), was(before, true), is(after, true) {}
  JudgedTables(const JudgedTables&) = delete;
  JudgedTables& operator=(const JudgedTables&) = delete;
  const DiffSide before, after;
  const SideIndex was, is;  // over before and after
};

// `dllNames`: the names (lower case, with their extension) by which a
// program imports the DLL; an API-set module name counts when `schema`
// maps it to one of them for this consumer (`consumerName`, its file name).
ConsumerReport JudgeConsumer(const std::string& path, const std::string& consumerName, const ImportList& imports,
                             const JudgedTables& tables, const std::vector<std::string>& dllNames,
                             const ApiSetSchema* schema);

// A module name as the loader compares it: lower case, ".dll" added when
// it has no dot.
std::string ModuleKey(const std::string& name);

// "consumer PATH: OUTCOME" and a line per import affected, LF-ended.
void AppendConsumerText(std::string* out, const ConsumerReport& report);
// {"consumer":PATH,"outcome":...,"imports":[...]} and LF.
void AppendConsumerJson(std::string* out, const ConsumerReport& report);
