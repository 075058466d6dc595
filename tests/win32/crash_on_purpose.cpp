// Crashes on purpose, to show that a crashing Windows program ends at once
// and fails its test instead of waiting behind a debugger prompt.
#include <windows.h>

int main() {
  // Through a volatile pointer so the compiler keeps the faulting write.
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
  return 0;
}
