// Shared by the stand-in d3d12.dll's files: the vendor interfaces in their C form, whose vtables
// the stand-in fills slot by slot, and the DRED data a removed device hands out.
#pragma once
#define CINTERFACE
#include <windows.h>
// The vendor header asks for a newer rpcndr.h than MinGW-w64's; included first, its guard holds.
#include <rpc.h>
#include <rpcndr.h>
#include <d3d12.h>

// Writes one "d3d12: ..." line to the host's standard output, which the tests read.
void StandinSay(const char* format, ...);
// The DRED records of a device created with the given enablements (see dred_records.cpp).
HRESULT StandinBreadcrumbs(bool enabledAtCreation, D3D12_DRED_AUTO_BREADCRUMBS_OUTPUT* output);
HRESULT StandinPageFault(bool enabledAtCreation, D3D12_DRED_PAGE_FAULT_OUTPUT* output);
