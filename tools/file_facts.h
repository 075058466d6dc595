// What a record says of the file itself, beside its table: its size, and
// with --sha256 the SHA-256 of its bytes.
#pragma once

#include <cstdint>

struct FileFacts {
  bool sized = false;  // the file was opened: `size` is the size it had then
  uint64_t size = 0;
  bool hashWanted = false;  // the record has a "sha256" (null without `hashed`)
  bool hashed = false;      // every byte was read: `sha256` holds the digest
  bool hashLost = false;    // a page of the file could not be read while hashing
  char sha256[65] = {};     // 64 lowercase hex digits
};
