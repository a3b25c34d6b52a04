// Inside the GPU subsystem: the vendor's Direct3D 12 declarations (MinGW-w64's own d3d12.h lacks
// DRED), the layouts of the DRED records as the runtime publishes them, and the report pieces.
#pragma once
#include <windows.h>
// The vendor header asks for a newer rpcndr.h than MinGW-w64's; included first, its guard holds.
#include <rpc.h>
#include <rpcndr.h>
#include <d3d12.h>
#include <stddef.h>

#include "gpu/gpu.h"

// [teste] RemoverDeviceApos: seconds after the sampler's start at which the watch removes the
// device itself; 0 off (a negative value reads as 0).
int RemoveDeviceAfterSeconds();

// DRED records are written by the Direct3D 12 runtime: their layout is the vendor's, not ours.
static_assert(sizeof(D3D12_AUTO_BREADCRUMB_NODE) == 80, "breadcrumb node layout");
static_assert(offsetof(D3D12_AUTO_BREADCRUMB_NODE, BreadcrumbCount) == 48, "breadcrumb count");
static_assert(offsetof(D3D12_AUTO_BREADCRUMB_NODE, pLastBreadcrumbValue) == 56, "last value");
static_assert(offsetof(D3D12_AUTO_BREADCRUMB_NODE, pCommandHistory) == 64, "history");
static_assert(offsetof(D3D12_AUTO_BREADCRUMB_NODE, pNext) == 72, "breadcrumb next");
static_assert(sizeof(D3D12_DRED_ALLOCATION_NODE) == 32, "allocation node layout");
static_assert(offsetof(D3D12_DRED_ALLOCATION_NODE, AllocationType) == 16, "allocation type");
static_assert(offsetof(D3D12_DRED_ALLOCATION_NODE, pNext) == 24, "allocation next");
static_assert(sizeof(D3D12_DRED_PAGE_FAULT_OUTPUT) == 24, "page fault output layout");
static_assert(sizeof(D3D12_DRED_AUTO_BREADCRUMBS_OUTPUT) == 8, "breadcrumbs output layout");

const size_t kDebugNameSize = 100;

// Waits 30 s, takes the device of the default adapter, polls it every 500 ms and reports its
// removal once; returns after the report, or at once when it cannot start.
void WatchDeviceRemoval();
// Name of a list, queue or allocation from DRED's untrusted pointers; always a terminated text,
// "(sem nome)" when neither pointer gives one.
void FormatDebugName(const char* narrowName, const wchar_t* wideName,
                     char* out /* kDebugNameSize */);
// The DRED part of the removal report: breadcrumbs, then the page fault and its allocations.
void LogDredData(ID3D12DeviceRemovedExtendedData* dred);
