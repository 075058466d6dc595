// API-set names (api-ms-win-core-synch-l1-2-0) and the schema that maps
// each contract to the DLL that hosts it: the .apiset section of
// apisetschema.dll, in the layouts of schema versions 2 (Windows 7), 4
// (Windows 8.1) and 6 (Windows 10 and 11, and Wine).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "view.h"

// The loader takes a module name for an API set when it starts with "api-"
// or "ext-", whatever the case.
bool IsApiSetName(const std::string& module);

// The bytes of the image's section named .apiset, copied out of the view;
// false when the image has none.
bool CopyApiSetSection(const View& view, std::vector<uint8_t>* out);

class ApiSetSchema {
 public:
  // Reads a schema from a section's bytes; false with the reason for a
  // version it does not read or a damaged schema.
  bool Parse(const std::vector<uint8_t>& bytes, std::string* error);

  enum class Found { kAbsent, kEmpty, kHost };
  // The host of the contract `module` ("api-ms-...-l1-2-0" with or without
  // ".dll") for a module imported or forwarded to by `importer` (a file
  // name): the importer's own host where the schema gives one, else the
  // default; kEmpty when the schema names none.
  Found Find(const std::string& module, const std::string& importer, std::string* host) const;

  uint32_t version() const { return version_; }
  size_t contracts() const { return contracts_.size(); }

 private:
  struct Host {
    std::string importer, host;  // importer empty: the default
  };
  struct Contract {
    std::string name;      // lower case; version 6: only the hashed part
    std::vector<Host> hosts;
    uint32_t hash = 0;
  };
  bool ParseV6(const std::vector<uint8_t>& b, std::string* error);
  bool ParseV2V4(const std::vector<uint8_t>& b, std::string* error);

  uint32_t version_ = 0;
  uint32_t hashFactor_ = 0;
  std::vector<Contract> contracts_;
  std::vector<std::pair<uint32_t, uint32_t>> hashes_;  // version 6: (hash, contract), in the schema's order
};
