// What a program (or DLL) imports, read from its file: the import directory,
// the delay-import directory in both its forms (RVAs, or the old VAs), and
// the bound-import directory's module names; PE32 and PE32+. Bounded like
// the export walk: every read goes through the view's bounded accessors and
// the work follows the file's size, whatever its counts say.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "view.h"

struct ImportedFunction {
  bool byOrdinal = false;
  uint16_t ordinal = 0;  // by ordinal: the ordinal itself
  uint16_t hint = 0;     // by name: the hint into the name array
  std::string name;
};

struct ImportedModule {
  std::string name;  // as the file spells it
  bool delay = false;
  std::vector<ImportedFunction> functions;
};

struct ImportList {
  bool haveMachine = false;
  uint16_t machine = 0;
  std::vector<ImportedModule> modules;  // import directory first, then delay imports
  std::vector<std::string> bound;       // the bound-import directory's modules
  // Empty when every import was read; else why the imports could not be
  // read whole (a descriptor, thunk or name outside the file).
  std::string problem;
};

// Reads the imports of the image in `view`; false when it is no PE image.
bool ReadImports(const View& view, ImportList* out);
