// Text that is and is not valid UTF-8, with what the pane is handed for it
// where the code page is UTF-8: the rule's own test and the pane's share it.
#pragma once

#include <string>
#include <vector>

namespace testing_pe {

// The bytes of U+FFFD in UTF-8, what the pane is handed for one invalid byte.
extern const std::string kReplacementBytes;

struct Utf8Case {
  const char* name;
  std::string in;
  std::string shown;
};

const std::vector<Utf8Case>& Utf8Cases();

}  // namespace testing_pe
