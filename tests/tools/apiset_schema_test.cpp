// The API-set schema in its three layouts, each written here from its
// published description: contracts looked up as the loader looks them up
// (version 6 by the hash of the name without its minor version, versions 2
// and 4 by the whole name without "api-"), hosts for one importer, empty
// hosts, absent contracts, another version and damaged schemas refused.
#include "apiset_schema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

struct HostEntry {
  std::string importer, host;
};
struct ContractEntry {
  std::string name;  // as the schema spells it
  std::vector<HostEntry> hosts;
};

class Bytes {
 public:
  std::vector<uint8_t> b;
  uint32_t Here() const { return static_cast<uint32_t>(b.size()); }
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void Put32(uint32_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  // A UTF-16LE string at the end; its offset and length in bytes.
  std::pair<uint32_t, uint32_t> Text(const std::string& s) {
    uint32_t at = Here();
    for (char c : s) {
      b.push_back(static_cast<uint8_t>(c));
      b.push_back(0);
    }
    return {at, Here() - at};
  }
};

std::string LowerAscii(std::string s) {
  for (char& c : s) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return s;
}

// Version 6 (Windows 10): header, entries, values, hash table, strings.
std::vector<uint8_t> SchemaV6(const std::vector<ContractEntry>& contracts, uint32_t factor = 31) {
  Bytes s;
  const uint32_t count = static_cast<uint32_t>(contracts.size());
  for (int i = 0; i < 7; ++i) s.U32(0);
  const uint32_t entries = s.Here();
  s.b.resize(s.b.size() + 24 * count);
  const uint32_t hashes = s.Here();
  s.b.resize(s.b.size() + 8 * count);
  std::vector<std::pair<uint32_t, uint32_t>> table;
  for (uint32_t i = 0; i < count; ++i) {
    const ContractEntry& c = contracts[i];
    auto name = s.Text(c.name);
    uint32_t hashedLength = static_cast<uint32_t>(c.name.rfind('-')) * 2;
    uint32_t hash = 0;
    for (char ch : LowerAscii(c.name.substr(0, hashedLength / 2))) hash = hash * factor + static_cast<uint8_t>(ch);
    table.emplace_back(hash, i);
    uint32_t values = s.Here();
    s.b.resize(s.b.size() + 20 * c.hosts.size());
    for (size_t v = 0; v < c.hosts.size(); ++v) {
      auto importer = s.Text(c.hosts[v].importer);
      auto host = s.Text(c.hosts[v].host);
      uint32_t at = values + 20 * static_cast<uint32_t>(v);
      s.Put32(at + 4, importer.first);
      s.Put32(at + 8, importer.second);
      s.Put32(at + 12, host.first);
      s.Put32(at + 16, host.second);
    }
    uint32_t e = entries + 24 * i;
    s.Put32(e, 1);
    s.Put32(e + 4, name.first);
    s.Put32(e + 8, name.second);
    s.Put32(e + 12, hashedLength);
    s.Put32(e + 16, values);
    s.Put32(e + 20, static_cast<uint32_t>(c.hosts.size()));
  }
  std::sort(table.begin(), table.end());
  for (uint32_t i = 0; i < count; ++i) {
    s.Put32(hashes + 8 * i, table[i].first);
    s.Put32(hashes + 8 * i + 4, table[i].second);
  }
  const uint32_t header[] = {6, s.Here(), 0, count, entries, hashes, factor};
  for (int i = 0; i < 7; ++i) s.Put32(4 * i, header[i]);
  return s.b;
}

// Versions 2 (Windows 7) and 4 (Windows 8.1): names without "api-".
std::vector<uint8_t> SchemaV2V4(uint32_t version, const std::vector<ContractEntry>& contracts) {
  const bool four = version == 4;
  Bytes s;
  const uint32_t count = static_cast<uint32_t>(contracts.size());
  s.U32(version);
  if (four) {
    s.U32(0);
    s.U32(0);
  }
  s.U32(count);
  const uint32_t entries = s.Here(), entrySize = four ? 24 : 12, valueSize = four ? 20 : 16;
  s.b.resize(s.b.size() + entrySize * count);
  for (uint32_t i = 0; i < count; ++i) {
    const ContractEntry& c = contracts[i];
    auto name = s.Text(c.name.substr(4));
    uint32_t data = s.Here();
    if (four) s.U32(0);
    s.U32(static_cast<uint32_t>(c.hosts.size()));
    uint32_t values = s.Here();
    s.b.resize(s.b.size() + valueSize * c.hosts.size());
    for (size_t v = 0; v < c.hosts.size(); ++v) {
      auto importer = s.Text(c.hosts[v].importer);
      auto host = s.Text(c.hosts[v].host);
      uint32_t at = values + valueSize * static_cast<uint32_t>(v) + (four ? 4 : 0);
      s.Put32(at, importer.first);
      s.Put32(at + 4, importer.second);
      s.Put32(at + 8, host.first);
      s.Put32(at + 12, host.second);
    }
    uint32_t e = entries + entrySize * i + (four ? 4 : 0);
    s.Put32(e, name.first);
    s.Put32(e + 4, name.second);
    s.Put32(e + (four ? 16 : 8), data);
  }
  if (four) s.Put32(4, s.Here());
  return s.b;
}

const std::vector<ContractEntry> kContracts = {
    {"api-ms-win-core-synch-l1-2-0", {{"", "kernelbase.dll"}}},
    {"api-ms-win-core-file-l1-1-0", {{"", "kernel32.dll"}, {"kernel32.dll", "kernelbase.dll"}}},
    {"api-ms-win-deprecated-apis-legacy-l1-1-0", {{"", ""}}},
    {"ext-ms-win-gdi-draw-l1-1-0", {}},
    {"API-MS-Win-Security-Base-L1-2-0", {{"", "advapi32.dll"}}},
};

struct LookupCase {
  const char* module;
  const char* importer;
  ApiSetSchema::Found found;
  const char* host;
  bool sameInOldLayouts;  // versions 2 and 4 compare the whole name
};

const LookupCase kLookups[] = {
    {"api-ms-win-core-synch-l1-2-0", "a.dll", ApiSetSchema::Found::kHost, "kernelbase.dll", true},
    {"api-ms-win-core-synch-l1-2-0.dll", "a.dll", ApiSetSchema::Found::kHost, "kernelbase.dll", true},
    {"API-MS-WIN-CORE-SYNCH-L1-2-0.DLL", "a.dll", ApiSetSchema::Found::kHost, "kernelbase.dll", true},
    // Another minor version: the same contract to version 6, none to 2 and 4.
    {"api-ms-win-core-synch-l1-2-7", "a.dll", ApiSetSchema::Found::kHost, "kernelbase.dll", false},
    {"api-ms-win-core-synch-l1-3-0", "a.dll", ApiSetSchema::Found::kAbsent, "", true},
    {"api-ms-win-core-file-l1-1-0", "other.dll", ApiSetSchema::Found::kHost, "kernel32.dll", true},
    {"api-ms-win-core-file-l1-1-0", "KERNEL32.DLL", ApiSetSchema::Found::kHost, "kernelbase.dll", true},
    {"api-ms-win-deprecated-apis-legacy-l1-1-0", "a.dll", ApiSetSchema::Found::kEmpty, "", true},
    {"ext-ms-win-gdi-draw-l1-1-0", "a.dll", ApiSetSchema::Found::kEmpty, "", true},
    {"api-ms-win-security-base-l1-2-0", "a.dll", ApiSetSchema::Found::kHost, "advapi32.dll", true},
    {"api-ms-win-absent-l1-1-0", "a.dll", ApiSetSchema::Found::kAbsent, "", true},
    {"api-", "a.dll", ApiSetSchema::Found::kAbsent, "", true},
};

void ExpectLookups(const ApiSetSchema& schema, bool versionSix) {
  for (const LookupCase& c : kLookups) {
    ApiSetSchema::Found want = versionSix || c.sameInOldLayouts ? c.found : ApiSetSchema::Found::kAbsent;
    std::string host;
    ApiSetSchema::Found got = schema.Find(c.module, c.importer, &host);
    EXPECT_EQ(want, got) << "version " << schema.version() << ": " << c.module << " for " << c.importer;
    if (want == ApiSetSchema::Found::kHost && got == want) {
      EXPECT_EQ(c.host, host) << c.module;
    }
  }
}

TEST(ApiSetSchema, EachLayoutMapsContractsToTheirHostsAsTheLoaderDoes) {
  for (uint32_t version : {6u, 4u, 2u}) {
    std::vector<uint8_t> bytes = version == 6 ? SchemaV6(kContracts) : SchemaV2V4(version, kContracts);
    ApiSetSchema schema;
    std::string error;
    ASSERT_TRUE(schema.Parse(bytes, &error)) << "version " << version << ": " << error;
    EXPECT_EQ(version, schema.version());
    EXPECT_EQ(kContracts.size(), schema.contracts());
    ExpectLookups(schema, version == 6);
  }
}

TEST(ApiSetSchema, VersionSixFollowsItsHashFactor) {
  ApiSetSchema schema;
  std::string error, host;
  ASSERT_TRUE(schema.Parse(SchemaV6(kContracts, 0x1003F), &error)) << error;
  ExpectLookups(schema, true);
}

TEST(ApiSetSchema, AnotherVersionAndDamagedSchemasAreRefusedWithTheReason) {
  std::vector<uint8_t> six = SchemaV6(kContracts), four = SchemaV2V4(4, kContracts);
  struct Damage {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* says;
  };
  std::vector<Damage> cases = {
      {"empty", {}, "version"},
      {"version 5", six, "schema version 5 is not one this reads (2, 4, 6)"},
      {"version 6 cut in its header", std::vector<uint8_t>(six.begin(), six.begin() + 20), "damaged"},
      {"a forged count", six, "damaged"},
      {"a name past the end", six, "damaged"},
      {"an odd name length", six, "damaged"},
      {"a host past the end", six, "damaged"},
      {"version 4 with a forged count", four, "damaged"},
      {"version 4 cut in half", std::vector<uint8_t>(four.begin(), four.begin() + four.size() / 2), "damaged"},
  };
  auto put = [](std::vector<uint8_t>* b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(&cases[1].bytes, 0, 5);
  put(&cases[3].bytes, 12, 0x7FFFFFFF);
  put(&cases[4].bytes, 28 + 4, 0xFFFFFFF0);            // the first entry's NameOffset
  put(&cases[5].bytes, 28 + 12, 7);                    // its HashedLength
  uint32_t values = cases[6].bytes[28 + 16] | cases[6].bytes[28 + 17] << 8;
  put(&cases[6].bytes, values + 16, 0x10000);          // the first host's ValueLength
  put(&cases[7].bytes, 12, 0x10000000);
  for (const Damage& d : cases) {
    ApiSetSchema schema;
    std::string error;
    EXPECT_FALSE(schema.Parse(d.bytes, &error)) << d.what;
    EXPECT_NE(std::string::npos, error.find(d.says)) << d.what << ": " << error;
  }
}

TEST(ApiSetSchema, NamesTheLoaderTakesForApiSets) {
  for (const char* name : {"api-ms-win-core-synch-l1-2-0", "API-x", "ext-ms-win-x", "Ext-"}) {
    EXPECT_TRUE(IsApiSetName(name)) << name;
  }
  for (const char* name : {"kernel32", "apiset.dll", "api", "xapi-ms", ""}) EXPECT_FALSE(IsApiSetName(name)) << name;
}

}  // namespace
