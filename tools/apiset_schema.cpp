#include "apiset_schema.h"

#include <algorithm>
#include <cstring>

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerCase(std::string text) {
  for (char& c : text) c = Lower(c);
  return text;
}

bool StartsBlind(const std::string& text, const char* prefix) {
  for (size_t i = 0; prefix[i] != '\0'; ++i) {
    if (i >= text.size() || Lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

// A UTF-16LE string of the schema, its units kept as bytes where they are
// ASCII (module names are) and as '?' where not, so no non-ASCII name can
// match by accident.
bool String16(const std::vector<uint8_t>& b, uint32_t offset, uint32_t length, std::string* out) {
  View view{b.data(), b.size()};
  if (length % 2 != 0 || !ViewHas(view, offset, length)) return false;
  out->clear();
  for (uint32_t i = 0; i < length; i += 2) {
    uint16_t unit = static_cast<uint16_t>(b[offset + i] | (b[offset + i + 1] << 8));
    out->push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
  }
  return true;
}

uint32_t U32(const std::vector<uint8_t>& b, uint64_t offset, bool* ok) {
  uint32_t value = 0;
  if (!ReadU32(View{b.data(), b.size()}, offset, &value)) *ok = false;
  return value;
}

// The contract's name as the loader looks it up: without ".dll" and, for
// version 6, without its last "-N" (the minor version).
std::string Key(const std::string& module, bool dropVersion) {
  std::string key = LowerCase(module);
  if (key.size() >= 4 && key.compare(key.size() - 4, 4, ".dll") == 0) key.resize(key.size() - 4);
  if (dropVersion) {
    size_t dash = key.rfind('-');
    if (dash != std::string::npos) key.resize(dash);
  }
  return key;
}

}  // namespace

bool IsApiSetName(const std::string& module) { return StartsBlind(module, "api-") || StartsBlind(module, "ext-"); }

bool CopyApiSetSection(const View& view, std::vector<uint8_t>* out) {
  uint32_t nt = 0;
  uint16_t sections = 0, optionalSize = 0;
  if (!ReadU32(view, 0x3C, &nt) || !ReadU16(view, uint64_t{nt} + 6, &sections) ||
      !ReadU16(view, uint64_t{nt} + 20, &optionalSize)) {
    return false;
  }
  uint64_t table = uint64_t{nt} + 24 + optionalSize;
  for (uint32_t i = 0; i < sections; ++i) {
    uint64_t header = table + uint64_t{i} * 40;
    if (!ViewHas(view, header, 40)) return false;
    if (std::memcmp(view.base + header, ".apiset\0", 8) != 0) continue;
    uint32_t virtualSize = LoadU32(view.base + header + 8), raw = LoadU32(view.base + header + 16);
    uint32_t at = LoadU32(view.base + header + 20);
    uint64_t size = virtualSize != 0 ? std::min(virtualSize, raw) : raw;
    if (!ViewHas(view, at, size)) size = at < view.size ? view.size - at : 0;
    out->assign(view.base + at, view.base + at + size);
    return true;
  }
  return false;
}

bool ApiSetSchema::Parse(const std::vector<uint8_t>& bytes, std::string* error) {
  contracts_.clear();
  hashes_.clear();
  bool ok = true;
  version_ = U32(bytes, 0, &ok);
  if (!ok) {
    *error = "the schema ends before its version";
    return false;
  }
  if (version_ == 6) return ParseV6(bytes, error);
  if (version_ == 2 || version_ == 4) return ParseV2V4(bytes, error);
  *error = "schema version " + std::to_string(version_) + " is not one this reads (2, 4, 6)";
  return false;
}

// Version 6: {Version, Size, Flags, Count, EntryOffset, HashOffset,
// HashFactor}; entries of 24 bytes {Flags, NameOffset, NameLength,
// HashedLength, ValueOffset, ValueCount}; values of 20 bytes {Flags,
// NameOffset, NameLength, ValueOffset, ValueLength}; hash entries {Hash,
// Index}, sorted by hash. Offsets from the schema's start; lengths in bytes.
bool ApiSetSchema::ParseV6(const std::vector<uint8_t>& b, std::string* error) {
  bool ok = true;
  uint32_t count = U32(b, 12, &ok), entries = U32(b, 16, &ok), hashes = U32(b, 20, &ok);
  hashFactor_ = U32(b, 24, &ok);
  if (!ok || count > b.size() / 24) {
    *error = "the schema's header or its count is damaged";
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t e = entries + uint64_t{i} * 24;
    uint32_t nameAt = U32(b, e + 4, &ok), hashed = U32(b, e + 12, &ok);
    uint32_t valuesAt = U32(b, e + 16, &ok), values = U32(b, e + 20, &ok);
    Contract c;
    std::string name;
    if (!ok || !String16(b, nameAt, hashed, &name) || values > b.size() / 20) {
      *error = "contract " + std::to_string(i) + " is damaged";
      return false;
    }
    c.name = LowerCase(name);
    for (uint32_t v = 0; v < values; ++v) {
      uint64_t at = valuesAt + uint64_t{v} * 20;
      Host h;
      if (!String16(b, U32(b, at + 4, &ok), U32(b, at + 8, &ok), &h.importer) ||
          !String16(b, U32(b, at + 12, &ok), U32(b, at + 16, &ok), &h.host) || !ok) {
        *error = "a host of contract " + std::to_string(i) + " is damaged";
        return false;
      }
      c.hosts.push_back(std::move(h));
    }
    contracts_.push_back(std::move(c));
    uint32_t hash = U32(b, hashes + uint64_t{i} * 8, &ok), index = U32(b, hashes + uint64_t{i} * 8 + 4, &ok);
    if (!ok) {
      *error = "the schema's hash table is damaged";
      return false;
    }
    hashes_.emplace_back(hash, index);
  }
  return true;
}

// Versions 2 and 4: entries sorted by name, the whole name without its
// "api-" compared. Version 2: {Version, Count}, entries of 12 bytes
// {NameOffset, NameLength, DataOffset}, at DataOffset {Count} and values of
// 16 bytes {NameOffset, NameLength, ValueOffset, ValueLength}. Version 4:
// {Version, Size, Flags, Count}, entries of 24 bytes {Flags, NameOffset,
// NameLength, AliasOffset, AliasLength, DataOffset}, at DataOffset {Flags,
// Count} and values of 20 bytes {Flags, NameOffset, NameLength,
// ValueOffset, ValueLength}.
bool ApiSetSchema::ParseV2V4(const std::vector<uint8_t>& b, std::string* error) {
  const bool four = version_ == 4;
  const uint64_t entrySize = four ? 24 : 12, valueSize = four ? 20 : 16, first = four ? 16 : 8;
  bool ok = true;
  uint32_t count = U32(b, four ? 12 : 4, &ok);
  if (!ok || count > b.size() / entrySize) {
    *error = "the schema's header or its count is damaged";
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t e = first + uint64_t{i} * entrySize + (four ? 4 : 0);
    uint32_t nameAt = U32(b, e, &ok), nameLength = U32(b, e + 4, &ok), data = U32(b, e + (four ? 16 : 8), &ok);
    uint32_t values = U32(b, uint64_t{data} + (four ? 4 : 0), &ok);
    Contract c;
    if (!ok || !String16(b, nameAt, nameLength, &c.name) || values > b.size() / valueSize) {
      *error = "contract " + std::to_string(i) + " is damaged";
      return false;
    }
    c.name = LowerCase(c.name);
    for (uint32_t v = 0; v < values; ++v) {
      uint64_t at = uint64_t{data} + (four ? 8 : 4) + v * valueSize + (four ? 4 : 0);
      Host h;
      if (!String16(b, U32(b, at, &ok), U32(b, at + 4, &ok), &h.importer) ||
          !String16(b, U32(b, at + 8, &ok), U32(b, at + 12, &ok), &h.host) || !ok) {
        *error = "a host of contract " + std::to_string(i) + " is damaged";
        return false;
      }
      c.hosts.push_back(std::move(h));
    }
    contracts_.push_back(std::move(c));
  }
  return true;
}

ApiSetSchema::Found ApiSetSchema::Find(const std::string& module, const std::string& importer,
                                       std::string* host) const {
  const Contract* found = nullptr;
  if (version_ == 6) {
    // As the loader looks: the hash of the name without its minor version,
    // by binary search over the schema's sorted hashes, then the name.
    std::string key = Key(module, true);
    uint32_t hash = 0;
    for (char c : key) hash = hash * hashFactor_ + static_cast<unsigned char>(c);
    size_t low = 0, high = hashes_.size();
    while (low < high && found == nullptr) {
      size_t middle = low + (high - low) / 2;
      if (hashes_[middle].first < hash) {
        low = middle + 1;
      } else if (hashes_[middle].first > hash) {
        high = middle;
      } else {
        uint32_t index = hashes_[middle].second;
        if (index < contracts_.size() && contracts_[index].name == key) found = &contracts_[index];
        break;
      }
    }
  } else {
    std::string key = Key(module, false);
    key.erase(0, std::min<size_t>(4, key.size()));  // "api-" or "ext-"
    for (const Contract& c : contracts_) {
      if (c.name == key) found = &c;
    }
  }
  if (found == nullptr) return Found::kAbsent;
  const Host* chosen = found->hosts.empty() ? nullptr : &found->hosts[0];
  for (const Host& h : found->hosts) {
    if (!h.importer.empty() && LowerCase(h.importer) == LowerCase(importer)) chosen = &h;
  }
  if (chosen == nullptr || chosen->host.empty()) return Found::kEmpty;
  *host = chosen->host;
  return Found::kHost;
}
