/* A DLL for the DLL search test, nothing more: one export to find. */
__declspec(dllexport) int PlantedProbe(void) { return 1; }
