#include "view_hash.h"

#include <cstddef>
#include <cstdint>

#include "inspection.h"
#include "platform.h"
#include "sha256.h"

namespace {

// Owned by the caller of the guard: a fault resumes past HashView's frame.
// A piece at a time: a file being read comes in as it is hashed.
void HashView(void* context) {
  constexpr uint64_t kPiece = uint64_t{1} << 20;
  const View view{gInspection.ViewBase, gInspection.ViewSize};
  for (uint64_t at = 0; at < view.size; at += kPiece) {
    const uint64_t length = view.size - at < kPiece ? view.size - at : kPiece;
    ViewHas(view, at, length);
    static_cast<Sha256*>(context)->Update(view.base + at, static_cast<size_t>(length));
  }
}

void Digest(Sha256* sha, char hex[65]) {
  uint8_t digest[32];
  sha->Finish(digest);
  Sha256::ToHex(digest, hex);
}

}  // namespace

bool HashCurrentView(char hex[65]) {
  Sha256 sha;
  if (gInspection.ViewBase == nullptr || !GuardedViewReads(&HashView, &sha)) return false;
  Digest(&sha, hex);
  return true;
}

void HashOfNothing(char hex[65]) {
  Sha256 sha;
  Digest(&sha, hex);
}
