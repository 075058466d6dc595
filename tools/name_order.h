// Whether a table's name array is in the order the loader's lookup by name
// needs. The loader finds a name by binary search with strcmp over the name
// array, so an array out of that order hides names that are there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "export_walk.h"

enum class NamesSorted { kUnknown, kSorted, kUnsorted };

// strcmp's order over the bytes up to the NUL: unsigned bytes, a prefix first.
inline int CompareNames(const char* a, size_t aLength, const char* b, size_t bLength) {
  size_t common = aLength < bLength ? aLength : bLength;
  int byBytes = common == 0 ? 0 : std::memcmp(a, b, common);
  if (byBytes != 0) return byBytes;
  return aLength < bLength ? -1 : aLength > bLength ? 1 : 0;
}

// Fed the name rows of one walk, in name-array order. Two equal names side
// by side are in order: the search finds one of them.
class NameOrder {
 public:
  void Start() { *this = NameOrder(); }
  void Directory(const ExportDirectoryFields& d) {
    haveDirectory_ = true;
    numberOfNames_ = d.numberOfNames;
  }
  // The row's name lies in the view, which stays mapped for the whole walk.
  void Row(const ExportNameRow& row) {
    if (rows_ != 0 && CompareNames(last_.text, last_.length, row.name.text, row.name.length) > 0) unsorted_ = true;
    last_ = row.name;
    ++rows_;
  }
  // Out of order as soon as two rows read are; in order only when every row
  // of NumberOfNames was read; unknown otherwise (no directory, a cut array).
  NamesSorted State() const {
    if (unsorted_) return NamesSorted::kUnsorted;
    return haveDirectory_ && rows_ == numberOfNames_ ? NamesSorted::kSorted : NamesSorted::kUnknown;
  }

 private:
  bool haveDirectory_ = false;
  bool unsorted_ = false;
  uint64_t numberOfNames_ = 0, rows_ = 0;
  ViewString last_{"", 0};
};

// JSON's true, false or null; CSV writes the same words, empty for null.
inline const char* NamesSortedWord(NamesSorted state) {
  return state == NamesSorted::kSorted ? "true" : state == NamesSorted::kUnsorted ? "false" : nullptr;
}
