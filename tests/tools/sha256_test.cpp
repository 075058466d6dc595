// SHA-256 against the FIPS 180 examples and the long NIST message, given in
// pieces of every awkward size: the padding and the block boundary are
// where an implementation goes wrong.
#include "sha256.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Feeds the message to one Sha256 in steps of `piece` bytes and returns the digest as 64 hex
// digits. `piece` must not be 0, or the loop would never move on. An empty message makes no Update
// call at all, so Finish then works on a fresh state.
std::string HexOf(const std::string& message, size_t piece) {
  Sha256 sha;
  const auto* bytes = reinterpret_cast<const uint8_t*>(message.data());
  for (size_t at = 0; at < message.size(); at += piece) {
    // The last piece is whatever remains: 55 bytes in threes go as 18 calls of 3 and one of 1.
    sha.Update(bytes + at, message.size() - at < piece ? message.size() - at : piece);
  }
  uint8_t digest[32];
  sha.Finish(digest);
  char hex[65];
  Sha256::ToHex(digest, hex);
  return hex;
}

struct Vector {
  const char* what;
  std::string message;
  const char* digest;
};

TEST(Sha256, FipsExamplesInAnyPieces) {
  const Vector vectors[] = {
      {"the empty message", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"one block: abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks: 448 bits, the padding takes a block of its own",
       "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"896 bits", "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {"a million a's", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"55 bytes: the length fits the first block", std::string(55, 'a'),
       "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {"56 bytes: it does not", std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {"64 bytes: one whole block", std::string(64, 'a'),
       "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
  };
  for (const Vector& v : vectors) {
    // 63 and 65 make each call end at a different place in the 64-byte block, while 1 << 20 is
    // more than the longest message, so everything goes in one call.
    for (size_t piece : {size_t{1}, size_t{3}, size_t{63}, size_t{64}, size_t{65}, size_t{1} << 20}) {
      EXPECT_EQ(HexOf(v.message, piece), v.digest) << v.what << ", in pieces of " << piece;
    }
  }
}

// The bytes of "xyz" must leave no trace: after Reset the digest is the one the table above gives
// for "abc" alone.
TEST(Sha256, ResetStartsAgain) {
  Sha256 sha;
  sha.Update(reinterpret_cast<const uint8_t*>("xyz"), 3);
  sha.Reset();
  sha.Update(reinterpret_cast<const uint8_t*>("abc"), 3);
  uint8_t digest[32];
  sha.Finish(digest);
  char hex[65];
  Sha256::ToHex(digest, hex);
  EXPECT_STREQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
