// GPU diagnostics: names of result codes and Direct3D 12 enumerations, DRED switch-on, and the
// device-removal watch. Exception reports name HRESULTs here; the supervisor starts the rest.
#pragma once
#include <windows.h>
#include <stdint.h>

// Fixed name of an HRESULT, "sem nome na tabela" when unknown; constant text, safe in any handler.
const char* ResultName(HRESULT result);
// D3D12_AUTO_BREADCRUMB_OP value without its prefix ("DRAWINSTANCED"), "?" when unknown.
const char* BreadcrumbOpName(uint32_t op);
// D3D12_DRED_ALLOCATION_TYPE value without its prefix ("COMMAND_LIST"), "?" when unknown.
const char* AllocationTypeName(uint32_t type);

// Supervisor: reads [gpu] DRED, DREDFalhaDePagina, VigiaRemocao and [teste] RemoverDeviceApos
// (a value not understood gets its line now), then writes their "gpu: " summary line. Until then
// every switch below is off.
void ReadGpuSettings();
void ReportGpuSettings();
bool DredEnabled();
bool DredPageFaultsEnabled();
bool RemovalWatchEnabled(); // on by itself, or forced by DRED or the removal test

// Switches Device Removed Extended Data on before the game creates its device; logs its lines.
void EnableDred(bool pageFaults);
// Thread routine of the device-removal watch.
DWORD WINAPI RemovalWatchThread(LPVOID);
