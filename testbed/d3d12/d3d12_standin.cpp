// Stand-in d3d12.dll: the two exports the plug-in uses and the COM objects behind them, with the
// vendor's vtable layouts. One device per process, as the real runtime keeps one per adapter.
// Besides the runtime's exports, StandinHangDevice lets the host stand for a GPU hang.
// Behaviour switches come from the environment variable ZK_D3D12_STANDIN (words, any order):
//   refuse-settings  D3D12GetDebugInterface refuses the DRED settings interface (E_NOINTERFACE)
//   create-fails     D3D12CreateDevice returns DXGI_ERROR_UNSUPPORTED
//   no-device5       the device does not offer ID3D12Device5
//   no-dred          the device does not offer ID3D12DeviceRemovedExtendedData
#include <initguid.h>

#include "standin.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace {
const HRESULT kDeviceRemoved = (HRESULT)0x887A0005;
const HRESULT kDeviceHung = (HRESULT)0x887A0006;
const HRESULT kUnsupported = (HRESULT)0x887A0004;

// DRED enablements set through the settings interface (D3D12_DRED_ENABLEMENT values).
volatile LONG breadcrumbsEnablement = D3D12_DRED_ENABLEMENT_SYSTEM_CONTROLLED;
volatile LONG pageFaultEnablement = D3D12_DRED_ENABLEMENT_SYSTEM_CONTROLLED;

// The one device: its reference count (0 = not created), the enablements it was created with,
// and its removal reason (S_OK until RemoveDevice).
SRWLOCK deviceLock = SRWLOCK_INIT;
volatile LONG deviceReferences = 0;
bool deviceBreadcrumbs = false;
bool devicePageFaults = false;
volatile LONG removedReason = S_OK;

ID3D12DeviceRemovedExtendedDataSettingsVtbl settingsVtbl;
ID3D12DeviceRemovedExtendedDataSettings settingsObject = {&settingsVtbl};
ID3D12Device5Vtbl deviceVtbl;
ID3D12Device5 deviceObject = {&deviceVtbl};
ID3D12DeviceRemovedExtendedDataVtbl dredVtbl;
ID3D12DeviceRemovedExtendedData dredObject = {&dredVtbl};
INIT_ONCE vtablesReady = INIT_ONCE_STATIC_INIT;

bool Switch(const char* word) {
  char value[256];
  DWORD length = GetEnvironmentVariableA("ZK_D3D12_STANDIN", value, sizeof value);
  if (length == 0 || length >= sizeof value) return false;
  return strstr(value, word) != nullptr;
}

HRESULT STDMETHODCALLTYPE UnexpectedCall(void*) {
  StandinSay("chamada inesperada a um metodo nao simulado");
  return E_NOTIMPL;
}

// Every slot first points at UnexpectedCall, so a wrong slot shows up instead of crashing.
void FillSlots(void* vtable, size_t size) {
  void** slots = static_cast<void**>(vtable);
  for (size_t i = 0; i < size / sizeof(void*); ++i)
    slots[i] = reinterpret_cast<void*>(&UnexpectedCall);
}

ULONG STDMETHODCALLTYPE StaticAddRef(void*) { return 2; }
ULONG STDMETHODCALLTYPE StaticRelease(void*) { return 1; }

HRESULT STDMETHODCALLTYPE SettingsQueryInterface(ID3D12DeviceRemovedExtendedDataSettings* self,
                                                 REFIID riid, void** out) {
  *out = nullptr;
  if (!IsEqualGUID(riid, IID_IUnknown) &&
      !IsEqualGUID(riid, IID_ID3D12DeviceRemovedExtendedDataSettings))
    return E_NOINTERFACE;
  *out = self;
  return S_OK;
}

void STDMETHODCALLTYPE SetAutoBreadcrumbsEnablement(ID3D12DeviceRemovedExtendedDataSettings*,
                                                    D3D12_DRED_ENABLEMENT enablement) {
  InterlockedExchange(&breadcrumbsEnablement, enablement);
  StandinSay("SetAutoBreadcrumbsEnablement(%d)", (int)enablement);
}

void STDMETHODCALLTYPE SetPageFaultEnablement(ID3D12DeviceRemovedExtendedDataSettings*,
                                              D3D12_DRED_ENABLEMENT enablement) {
  InterlockedExchange(&pageFaultEnablement, enablement);
  StandinSay("SetPageFaultEnablement(%d)", (int)enablement);
}

void STDMETHODCALLTYPE SetWatsonDumpEnablement(ID3D12DeviceRemovedExtendedDataSettings*,
                                               D3D12_DRED_ENABLEMENT enablement) {
  StandinSay("SetWatsonDumpEnablement(%d)", (int)enablement);
}

ULONG STDMETHODCALLTYPE DeviceAddRef(ID3D12Device5*) {
  return (ULONG)InterlockedIncrement(&deviceReferences);
}

ULONG STDMETHODCALLTYPE DeviceRelease(ID3D12Device5*) {
  // The object is static: it outlives a count of zero, which only ends this "device".
  return (ULONG)InterlockedDecrement(&deviceReferences);
}

HRESULT STDMETHODCALLTYPE DeviceQueryInterface(ID3D12Device5* self, REFIID riid, void** out) {
  *out = nullptr;
  if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_ID3D12Device) ||
      (IsEqualGUID(riid, IID_ID3D12Device5) && !Switch("no-device5"))) {
    DeviceAddRef(self);
    *out = self;
    return S_OK;
  }
  if (IsEqualGUID(riid, IID_ID3D12DeviceRemovedExtendedData) && !Switch("no-dred")) {
    DeviceAddRef(self);
    *out = &dredObject;
    return S_OK;
  }
  return E_NOINTERFACE;
}

HRESULT STDMETHODCALLTYPE GetDeviceRemovedReason(ID3D12Device5*) { return removedReason; }

void STDMETHODCALLTYPE RemoveDevice(ID3D12Device5*) {
  StandinSay("RemoveDevice");
  InterlockedExchange(&removedReason, kDeviceRemoved);
}

// The DRED interface shares the device's reference count, as a tear-off of the device.
HRESULT STDMETHODCALLTYPE DredQueryInterface(ID3D12DeviceRemovedExtendedData*, REFIID riid,
                                             void** out) {
  return DeviceQueryInterface(&deviceObject, riid, out);
}
ULONG STDMETHODCALLTYPE DredAddRef(ID3D12DeviceRemovedExtendedData*) {
  return DeviceAddRef(&deviceObject);
}
ULONG STDMETHODCALLTYPE DredRelease(ID3D12DeviceRemovedExtendedData*) {
  return DeviceRelease(&deviceObject);
}

HRESULT STDMETHODCALLTYPE GetAutoBreadcrumbsOutput(ID3D12DeviceRemovedExtendedData*,
                                                   D3D12_DRED_AUTO_BREADCRUMBS_OUTPUT* output) {
  return StandinBreadcrumbs(deviceBreadcrumbs, output);
}

HRESULT STDMETHODCALLTYPE GetPageFaultAllocationOutput(ID3D12DeviceRemovedExtendedData*,
                                                       D3D12_DRED_PAGE_FAULT_OUTPUT* output) {
  return StandinPageFault(devicePageFaults, output);
}

BOOL CALLBACK BuildVtables(PINIT_ONCE, PVOID, PVOID*) {
  FillSlots(&settingsVtbl, sizeof settingsVtbl);
  settingsVtbl.QueryInterface = SettingsQueryInterface;
  settingsVtbl.AddRef =
      reinterpret_cast<ULONG(STDMETHODCALLTYPE*)(ID3D12DeviceRemovedExtendedDataSettings*)>(
          reinterpret_cast<void*>(&StaticAddRef));
  settingsVtbl.Release =
      reinterpret_cast<ULONG(STDMETHODCALLTYPE*)(ID3D12DeviceRemovedExtendedDataSettings*)>(
          reinterpret_cast<void*>(&StaticRelease));
  settingsVtbl.SetAutoBreadcrumbsEnablement = SetAutoBreadcrumbsEnablement;
  settingsVtbl.SetPageFaultEnablement = SetPageFaultEnablement;
  settingsVtbl.SetWatsonDumpEnablement = SetWatsonDumpEnablement;

  FillSlots(&deviceVtbl, sizeof deviceVtbl);
  deviceVtbl.QueryInterface = DeviceQueryInterface;
  deviceVtbl.AddRef = DeviceAddRef;
  deviceVtbl.Release = DeviceRelease;
  deviceVtbl.GetDeviceRemovedReason = GetDeviceRemovedReason;
  deviceVtbl.RemoveDevice = RemoveDevice;

  FillSlots(&dredVtbl, sizeof dredVtbl);
  dredVtbl.QueryInterface = DredQueryInterface;
  dredVtbl.AddRef = DredAddRef;
  dredVtbl.Release = DredRelease;
  dredVtbl.GetAutoBreadcrumbsOutput = GetAutoBreadcrumbsOutput;
  dredVtbl.GetPageFaultAllocationOutput = GetPageFaultAllocationOutput;
  return TRUE;
}

void EnsureVtables() { InitOnceExecuteOnce(&vtablesReady, BuildVtables, nullptr, nullptr); }
} // namespace

void StandinSay(const char* format, ...) {
  char line[512];
  int length = _snprintf(line, sizeof line - 2, "d3d12: ");
  va_list args;
  va_start(args, format);
  int body = _vsnprintf(line + length, sizeof line - 2 - length, format, args);
  va_end(args);
  length = body < 0 ? (int)sizeof line - 2 : length + body;
  line[length++] = '\n';
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, (DWORD)length, &written, nullptr);
}

extern "C" HRESULT WINAPI D3D12GetDebugInterface(REFIID riid, void** out) {
  EnsureVtables();
  if (!out) return E_POINTER;
  *out = nullptr;
  if (Switch("refuse-settings") || !IsEqualGUID(riid, IID_ID3D12DeviceRemovedExtendedDataSettings))
    return E_NOINTERFACE;
  *out = &settingsObject;
  return S_OK;
}

extern "C" HRESULT WINAPI D3D12CreateDevice(IUnknown* adapter, D3D_FEATURE_LEVEL minimumLevel,
                                            REFIID riid, void** out) {
  EnsureVtables();
  if (out) *out = nullptr;
  if (adapter || minimumLevel > D3D_FEATURE_LEVEL_12_1) return E_INVALIDARG;
  if (Switch("create-fails")) return kUnsupported;
  if (!IsEqualGUID(riid, IID_ID3D12Device) && !IsEqualGUID(riid, IID_ID3D12Device5))
    return E_NOINTERFACE;
  if (!out) return S_FALSE; // the runtime's "could be created" answer
  // The real runtime maps its core when it makes a device.
  LoadLibraryA("D3D12Core.dll");
  AcquireSRWLockExclusive(&deviceLock);
  if (deviceReferences == 0) {
    deviceBreadcrumbs = breadcrumbsEnablement == D3D12_DRED_ENABLEMENT_FORCED_ON;
    devicePageFaults = pageFaultEnablement == D3D12_DRED_ENABLEMENT_FORCED_ON;
  }
  ULONG references = DeviceAddRef(&deviceObject);
  ReleaseSRWLockExclusive(&deviceLock);
  StandinSay("D3D12CreateDevice: %lu referencias, breadcrumbs %d, falha de pagina %d", references,
             (int)deviceBreadcrumbs, (int)devicePageFaults);
  *out = &deviceObject;
  return S_OK;
}

// Test-only export: the device reports a GPU hang from now on, as after a driver timeout.
extern "C" void WINAPI StandinHangDevice() {
  StandinSay("StandinHangDevice");
  InterlockedExchange(&removedReason, kDeviceHung);
}

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
