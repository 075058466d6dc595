// SHA-256 (FIPS 180-4) of a file's bytes, for the records' "sha256": a small
// portable implementation, so that the Windows programs import nothing but
// the system's DLLs.
#pragma once

#include <cstddef>
#include <cstdint>

class Sha256 {
 public:
  Sha256() { Reset(); }
  void Reset();
  void Update(const uint8_t* bytes, size_t length);
  // The digest of everything given since Reset; the object then needs a Reset.
  void Finish(uint8_t digest[32]);

  // The digest as 64 lowercase hex digits and a NUL.
  static void ToHex(const uint8_t digest[32], char hex[65]);

 private:
  void Block(const uint8_t* block);

  uint32_t state_[8];
  uint64_t length_;  // bytes given so far
  uint8_t buffer_[64];
  size_t buffered_;
};
