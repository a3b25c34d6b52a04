// The device-removal watch: a thread of its own that waits for the sampler script, takes the
// Direct3D 12 device of the default adapter (the game's, when the game holds one), polls it every
// 500 ms and writes one report when it is removed. Started by the supervisor when the watch is on.
#include "core/core.h"
#include "gamecontext/gamecontext.h"
#include "gpu/gpu_internal.h"
#include "guard/guard.h"
#include "inspect/inspect.h"
#include "shared/log_texts.h"

namespace {
const int kSamplerWaitRounds = 2400; // 20 minutes of 500 ms
const DWORD kSamplerWaitStepMs = 500;
const DWORD kSettleMs = 30000;
const DWORD kPollMs = 500;
const DWORD kAfterRemoveMs = 50;
const ULONGLONG kTicksPerSecond = 1000;

// Refcount of the device counting everybody, the watch included.
ULONG DeviceReferences(ID3D12Device* device) {
  ULONG afterAddRef = device->AddRef();
  device->Release();
  return afterAddRef - 1;
}

// Removes the device once, on request of [teste] RemoverDeviceApos; false when it could not.
bool RemoveDeviceForTest(ID3D12Device* device, int seconds) {
  ID3D12Device5* device5 = nullptr;
  HRESULT result = device->QueryInterface(IID_ID3D12Device5, reinterpret_cast<void**>(&device5));
  if (FAILED(result) || !device5) {
    LogLine(
        "TESTE: [teste] RemoverDeviceApos=%d, mas o device nao tem ID3D12Device5 (0x%08lX): nada "
        "feito",
        seconds, (unsigned long)result);
    return false;
  }
  LogLine(
      "TESTE: [teste] RemoverDeviceApos=%d: chamando ID3D12Device5::RemoveDevice AGORA. O jogo "
      "vai fechar com erro de GPU - e' o esperado.",
      seconds);
  device5->RemoveDevice();
  device5->Release();
  return true;
}

void ReportRemoval(ID3D12Device* device, HRESULT reason) {
  LogLine(ZK_TEXT_GPU_REMOVED "%08lX (%s)", (unsigned long)reason, ResultName(reason));
  LogMemoryStatus();
  LogGameContext("na remocao da GPU");
  ID3D12DeviceRemovedExtendedData* dred = nullptr;
  HRESULT result =
      device->QueryInterface(IID_ID3D12DeviceRemovedExtendedData, reinterpret_cast<void**>(&dred));
  if (FAILED(result) || !dred) {
    LogLine("  DRED: o device nao entregou a interface (0x%08lX %s)", (unsigned long)result,
            ResultName(result));
  } else {
    LogDredData(dred);
    dred->Release();
  }
  LogLine("gpu: fim do relato da remocao (a vigia para aqui)");
}

struct RemovalReport {
  ID3D12Device* device;
  HRESULT reason;
};

void WriteGuardedRemovalReport(void* argument) {
  const RemovalReport* report = (const RemovalReport*)argument;
  ReportRemoval(report->device, report->reason);
}
} // namespace

void WatchDeviceRemoval() {
  Sleep(kSettleMs);
  // The game loads d3d12.dll itself; a game that never did has no device to watch.
  HMODULE d3d12 = GetModuleHandleA("d3d12.dll");
  FARPROC entry = d3d12 ? GetProcAddress(d3d12, "D3D12CreateDevice") : nullptr;
  if (!entry) {
    LogLine("gpu: d3d12.dll nao esta carregado: vigia da remocao nao iniciada");
    return;
  }
  PFN_D3D12_CREATE_DEVICE createDevice =
      reinterpret_cast<PFN_D3D12_CREATE_DEVICE>(reinterpret_cast<void*>(entry));
  // One device per adapter and process: when the game holds one, this hands back the same object.
  ID3D12Device* device = nullptr; // our reference is kept for the life of the process
  HRESULT result = createDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_ID3D12Device,
                                reinterpret_cast<void**>(&device));
  if (FAILED(result) || !device) {
    LogLine("gpu: D3D12CreateDevice devolveu 0x%08lX (%s): vigia da remocao nao iniciada",
            (unsigned long)result, ResultName(result));
    return;
  }
  ULONG references = DeviceReferences(device);
  char corePath[MAX_PATH * 2] = "?";
  WCHAR coreFile[MAX_PATH];
  HMODULE core = GetModuleHandleA("D3D12Core.dll");
  DWORD length = core ? GetModuleFileNameW(core, coreFile, MAX_PATH) : 0;
  if (length > 0 && length < MAX_PATH) ToPrivateLogText(coreFile, corePath, sizeof corePath);
  LogLine("gpu: device D3D12 %p obtido (%lu referencias com a nossa); D3D12Core: %s", (void*)device,
          (unsigned long)references, corePath);
  if (references <= 1)
    LogLine(
        "gpu: ATENCAO: ninguem mais segura este device - pode NAO ser o do jogo. A vigia segue, "
        "mas o DRED pode vir vazio. Avise com esta linha.");
  HRESULT reason = device->GetDeviceRemovedReason();
  LogLine(
      "gpu: vigia da remocao iniciada (GetDeviceRemovedReason agora = 0x%08lX %s; consulta a "
      "cada 500 ms)",
      (unsigned long)reason, ResultName(reason));

  int removeAfterSeconds = RemoveDeviceAfterSeconds();
  // In 64 bits: a huge setting must mean "not yet", not wrap around to a few days.
  ULONGLONG removeAfterTicks = (ULONGLONG)removeAfterSeconds * kTicksPerSecond;
  bool testDone = false;
  for (;;) {
    reason = device->GetDeviceRemovedReason();
    if (reason != S_OK) break;
    DWORD sinceSampler = GetTickCount() - ScriptStartTick(); // unsigned: a counter wrap is harmless
    if (removeAfterSeconds > 0 && !testDone && sinceSampler >= removeAfterTicks) {
      testDone = true;
      if (RemoveDeviceForTest(device, removeAfterSeconds)) {
        Sleep(kAfterRemoveMs);
        continue;
      }
    }
    Sleep(kPollMs);
  }
  // The DRED records come from the driver: a fault while reading them ends the report, not the
  // game.
  RemovalReport report = {device, reason};
  RunReportGuarded(WriteGuardedRemovalReport, &report);
}

DWORD WINAPI RemovalWatchThread(LPVOID) {
  for (int round = 0; round < kSamplerWaitRounds && !ScriptRan(); ++round)
    Sleep(kSamplerWaitStepMs);
  if (!ScriptRan()) {
    LogLine("gpu: o script do ScriptHookV nao rodou em 20 min: vigia da remocao nao iniciada");
    return 0;
  }
  WatchDeviceRemoval();
  return 0;
}
