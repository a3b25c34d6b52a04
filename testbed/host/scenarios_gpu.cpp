// GPU verbs of the stand-in game: hold the Direct3D 12 device as a game does, and hang it.
//   d3d12_device      loads d3d12.dll, creates the device of the default adapter and keeps it
//   d3d12_hang        makes the stand-in device report DXGI_ERROR_DEVICE_HUNG from now on
#include <windows.h>
#include <stdio.h>

#include "scenario.h"

namespace {
// IID_ID3D12Device, as the vendor publishes it.
const GUID kIidDevice = {
    0x189819f1, 0x1db6, 0x4b57, {0xbe, 0x54, 0x18, 0x21, 0x33, 0x9b, 0x85, 0xf7}};
const int kFeatureLevel11 = 0xB000;
typedef HRESULT(WINAPI* CreateDeviceFn)(void* adapter, int minimumLevel, const GUID& riid,
                                        void** device);

// The game's device: one reference held until the process ends.
void* heldDevice = nullptr;

int CreateDevice(int, char**) {
  HMODULE d3d12 = LoadLibraryA("d3d12.dll");
  FARPROC entry = d3d12 ? GetProcAddress(d3d12, "D3D12CreateDevice") : nullptr;
  if (!entry) {
    printf("host: d3d12_device: d3d12.dll/D3D12CreateDevice missing (%lu)\n", GetLastError());
    return 0;
  }
  CreateDeviceFn create = reinterpret_cast<CreateDeviceFn>(reinterpret_cast<void*>(entry));
  HRESULT result = create(nullptr, kFeatureLevel11, kIidDevice, &heldDevice);
  printf("host: d3d12_device 0x%08lX %p\n", (unsigned long)result, heldDevice);
  return 0;
}

// Stands for a GPU hang: the stand-in's own switch, since a real device offers none.
int HangDevice(int, char**) {
  HMODULE d3d12 = GetModuleHandleA("d3d12.dll");
  FARPROC hang = d3d12 ? GetProcAddress(d3d12, "StandinHangDevice") : nullptr;
  if (hang) reinterpret_cast<void(WINAPI*)()>(reinterpret_cast<void*>(hang))();
  printf("host: d3d12_hang %s\n", hang ? "ok" : "unavailable");
  return 0;
}

} // namespace

ZK_SCENARIO("d3d12_device", CreateDevice);
ZK_SCENARIO("d3d12_hang", HangDevice);
