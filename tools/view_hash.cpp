#include "view_hash.h"

#include <cstddef>
#include <cstdint>

#include "inspection.h"
#include "platform.h"
#include "sha256.h"

namespace {

// Owned by the caller of the guard: a fault resumes past HashView's frame.
void HashView(void* context) {
  static_cast<Sha256*>(context)->Update(gInspection.ViewBase, static_cast<size_t>(gInspection.ViewSize));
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
