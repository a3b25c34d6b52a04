// The plug-in calls Direct3D 12 through the vendor's C++ interfaces as this compiler lays them
// out; the runtime expects the vendor's vtable slots. Each call below lands on a fake vtable
// whose slot i records i, so a shifted slot shows up as the wrong number.
#include <gtest/gtest.h>

#include <utility>

#include "gpu/gpu_internal.h"

namespace {
// Must stay above the highest slot called below, 58, because a call past the table would jump
// through whatever memory follows it.
const int kSlots = 80;
// Methods that return nothing leave their slot number here, as there is no result to compare.
int lastSlot = -1;

// Four pointer-sized parameters travel in registers under the 64-bit Windows convention and the
// caller owns the stack, so this one signature can stand in for methods that take fewer arguments.
template <int Slot>
HRESULT STDMETHODCALLTYPE RecordSlot(void*, void*, void*, void*) {
  lastSlot = Slot;
  return (HRESULT)Slot;
}

// A function cannot tell through which slot it was called, so each slot gets its own
// instantiation: table[0] holds RecordSlot<0>, and so on up to table[79].
template <int... Slots>
void FillTable(void** table, std::integer_sequence<int, Slots...>) {
  ((table[Slots] = reinterpret_cast<void*>(&RecordSlot<Slots>)), ...);
}

// A COM object is a pointer to its vtable.
struct FakeObject {
  void** vtable;
};

// The statics exist once per Interface and live until the process ends, so the pointer stays
// valid. Behind it there is a vtable pointer and no other state.
template <typename Interface>
Interface* MakeFake() {
  static void* table[kSlots];
  static FakeObject object = {table};
  FillTable(table, std::make_integer_sequence<int, kSlots>());
  return reinterpret_cast<Interface*>(&object);
}
} // namespace

TEST(D3d12Abi, DeviceCallsLandOnTheVendorSlots) {
  ID3D12Device5* device = MakeFake<ID3D12Device5>();
  void* out = nullptr;
  // The slot number comes back as the result, so 0 here means slot 0 and not success; out is never
  // written.
  EXPECT_EQ(0, device->QueryInterface(IID_ID3D12Device5, &out));
  EXPECT_EQ(1u, device->AddRef());
  EXPECT_EQ(2u, device->Release());
  EXPECT_EQ(37, device->GetDeviceRemovedReason());
  device->RemoveDevice();
  EXPECT_EQ(58, lastSlot);
}

TEST(D3d12Abi, DredCallsLandOnTheVendorSlots) {
  // Both DRED interfaces derive directly from IUnknown, whose three methods take slots 0 to 2, so
  // their own methods begin at 3.
  ID3D12DeviceRemovedExtendedDataSettings* settings =
      MakeFake<ID3D12DeviceRemovedExtendedDataSettings>();
  settings->SetAutoBreadcrumbsEnablement(D3D12_DRED_ENABLEMENT_FORCED_ON);
  EXPECT_EQ(3, lastSlot);
  settings->SetPageFaultEnablement(D3D12_DRED_ENABLEMENT_FORCED_ON);
  EXPECT_EQ(4, lastSlot);
  ID3D12DeviceRemovedExtendedData* dred = MakeFake<ID3D12DeviceRemovedExtendedData>();
  EXPECT_EQ(3, dred->GetAutoBreadcrumbsOutput(nullptr));
  EXPECT_EQ(4, dred->GetPageFaultAllocationOutput(nullptr));
}

TEST(D3d12Abi, DredRecordsHaveTheVendorLayout) {
  // The numbers hold for eight-byte pointers. BreadcrumbCount takes four bytes at 48 and four
  // bytes of padding follow, which puts the next pointer at 56.
  EXPECT_EQ(80u, sizeof(D3D12_AUTO_BREADCRUMB_NODE));
  EXPECT_EQ(0u, offsetof(D3D12_AUTO_BREADCRUMB_NODE, pCommandListDebugNameA));
  EXPECT_EQ(8u, offsetof(D3D12_AUTO_BREADCRUMB_NODE, pCommandListDebugNameW));
  EXPECT_EQ(16u, offsetof(D3D12_AUTO_BREADCRUMB_NODE, pCommandQueueDebugNameA));
  EXPECT_EQ(24u, offsetof(D3D12_AUTO_BREADCRUMB_NODE, pCommandQueueDebugNameW));
  EXPECT_EQ(32u, offsetof(D3D12_AUTO_BREADCRUMB_NODE, pCommandList));
  EXPECT_EQ(40u, offsetof(D3D12_AUTO_BREADCRUMB_NODE, pCommandQueue));
  EXPECT_EQ(48u, offsetof(D3D12_AUTO_BREADCRUMB_NODE, BreadcrumbCount));
  EXPECT_EQ(56u, offsetof(D3D12_AUTO_BREADCRUMB_NODE, pLastBreadcrumbValue));
  EXPECT_EQ(64u, offsetof(D3D12_AUTO_BREADCRUMB_NODE, pCommandHistory));
  EXPECT_EQ(72u, offsetof(D3D12_AUTO_BREADCRUMB_NODE, pNext));
  EXPECT_EQ(4u, sizeof(D3D12_AUTO_BREADCRUMB_OP));
  EXPECT_EQ(32u, sizeof(D3D12_DRED_ALLOCATION_NODE));
  EXPECT_EQ(8u, offsetof(D3D12_DRED_ALLOCATION_NODE, ObjectNameW));
  EXPECT_EQ(16u, offsetof(D3D12_DRED_ALLOCATION_NODE, AllocationType));
  EXPECT_EQ(24u, offsetof(D3D12_DRED_ALLOCATION_NODE, pNext));
  EXPECT_EQ(24u, sizeof(D3D12_DRED_PAGE_FAULT_OUTPUT));
  EXPECT_EQ(8u, offsetof(D3D12_DRED_PAGE_FAULT_OUTPUT, pHeadExistingAllocationNode));
  EXPECT_EQ(16u, offsetof(D3D12_DRED_PAGE_FAULT_OUTPUT, pHeadRecentFreedAllocationNode));
  // The wide names are UTF-16, so a build with four-byte wchar_t would read them wrongly.
  EXPECT_EQ(2u, sizeof(wchar_t));
}
