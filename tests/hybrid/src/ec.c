// The EC view's code (ARM64EC) and data.
int OnlyEc(void) { return 3; }
int Shared(void) { return 4; }
int EcHidden(void) { return 6; }
int EcData = 7;
