// Switches Device Removed Extended Data on for every Direct3D 12 device created afterwards.
// Called once by the supervisor, first thing after the settings, so the game's device is covered.
#include "core/core.h"
#include "gpu/gpu_internal.h"

void EnableDred(bool pageFaults) {
  // When the runtime core is already mapped, the game may have created its device before us.
  bool coreWasLoaded = GetModuleHandleA("D3D12Core.dll") != nullptr;
  HMODULE d3d12 = LoadLibraryA("d3d12.dll"); // kept for the life of the process
  FARPROC entry = d3d12 ? GetProcAddress(d3d12, "D3D12GetDebugInterface") : nullptr;
  if (!entry) {
    DWORD error = GetLastError();
    LogLine("gpu: DRED nao ligado: d3d12.dll/D3D12GetDebugInterface indisponivel (erro %lu)",
            error);
    return;
  }
  PFN_D3D12_GET_DEBUG_INTERFACE getDebugInterface =
      reinterpret_cast<PFN_D3D12_GET_DEBUG_INTERFACE>(reinterpret_cast<void*>(entry));
  ID3D12DeviceRemovedExtendedDataSettings* settings = nullptr;
  HRESULT result = getDebugInterface(IID_ID3D12DeviceRemovedExtendedDataSettings,
                                     reinterpret_cast<void**>(&settings));
  if (FAILED(result) || !settings) {
    LogLine("gpu: DRED nao ligado: D3D12GetDebugInterface devolveu 0x%08lX (%s)",
            (unsigned long)result, ResultName(result));
    return;
  }
  settings->SetAutoBreadcrumbsEnablement(D3D12_DRED_ENABLEMENT_FORCED_ON);
  if (pageFaults) settings->SetPageFaultEnablement(D3D12_DRED_ENABLEMENT_FORCED_ON);
  settings->Release(); // the enablement is process-wide and outlives the interface
  LogLine(
      "gpu: DRED ligado (breadcrumbs%s). Vale para todo device D3D12 criado depois desta linha.",
      pageFaults ? " + falha de pagina" : "");
  if (coreWasLoaded)
    LogLine(
        "gpu: ATENCAO: o D3D12Core.dll ja' estava carregado antes de ligar o DRED - se o device "
        "do jogo ja' existia, o DRED nao vale para ele (o relato da remocao dira').");
}
