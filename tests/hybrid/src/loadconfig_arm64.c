// The native view's load configuration: its size is all a DLL without
// guard features needs.
typedef struct {
  unsigned Size;
  unsigned char Rest[0x140 - 4];
} LoadConfig;
const LoadConfig _load_config_used = {sizeof(LoadConfig)};
