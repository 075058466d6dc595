// The native ARM64 view's code.
int OnlyNative(void) { return 1; }
int Shared(void) { return 2; }
int NativeHidden(void) { return 5; }
