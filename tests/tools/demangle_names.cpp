// Reads names, one per line (LF or CR LF), and writes for each the line
// "+TEXT" when list-exports --demangle shows TEXT for it, or "-NAME" when it
// keeps the name as it is: what the accuracy check compares with c++filt and
// llvm-undname, on every twin.
#include <cstdio>
#include <string>

#include "demangle.h"

int main() {
  std::string line, text;
  int c;
  bool more = true;
  while (more) {
    line.clear();
    while ((c = std::getchar()) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    more = c != EOF;
    if (!more && line.empty()) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (Demangle(line.data(), line.size(), &text)) {
      std::printf("+%s\n", text.c_str());
    } else {
      std::printf("-%s\n", line.c_str());
    }
  }
  return std::ferror(stdout) ? 1 : 0;
}
