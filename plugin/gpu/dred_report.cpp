// The DRED part of the device-removal report: command lists the GPU stopped in the middle of, and
// the page fault with the allocations around it. Called once by the removal watch.
// Every DRED pointer comes from a device in an unknown state: each record is probed with
// IsReadable before it is read, every walk has a fixed bound, and the texts live on the stack.
#include <stdio.h>
#include <string.h>

#include "core/core.h"
#include "gpu/gpu_internal.h"
#include "inspect/inspect.h"

namespace {
const HRESULT kNotCurrentlyAvailable = (HRESULT)0x887A0022;
const int kMaxBreadcrumbNodes = 4000;
const int kMaxDetailedLists = 40;
const UINT32 kOpsAroundStop = 8;
const UINT32 kHistoryRing = 65536; // the runtime keeps the last 65536 operations of a list
const size_t kOpTextSize = 900;
const size_t kOpTextFull = 799; // no entry is added once the text is longer than this
const int kMaxAllocationNodes = 24;
const int kMaxWideNameChars = 96;
const uintptr_t kPageSize = 4096;

// Counters of one breadcrumb walk.
struct BreadcrumbTally {
  int total;
  int stopped;
  int detailed;
  int completed;
  int noneCompleted;
  int unreadable;
};

// "[p]NAME " for each position of [first, end), into text; "-" for an empty range.
void FormatOperations(const UINT32* history, UINT32 first, UINT32 end, char* text) {
  text[0] = '\0';
  size_t length = 0;
  for (UINT32 position = first; position < end && length <= kOpTextFull; ++position) {
    _snprintf(text + length, kOpTextSize - length, "[%lu]%s ", (unsigned long)position,
              BreadcrumbOpName(history[position % kHistoryRing]));
    text[kOpTextSize - 1] = '\0';
    length += strlen(text + length);
  }
  if (first >= end) strcpy(text, "-");
}

void DetailStoppedList(const D3D12_AUTO_BREADCRUMB_NODE& node, UINT32 last) {
  char listName[kDebugNameSize];
  char queueName[kDebugNameSize];
  FormatDebugName(node.pCommandListDebugNameA, node.pCommandListDebugNameW, listName);
  FormatDebugName(node.pCommandQueueDebugNameA, node.pCommandQueueDebugNameW, queueName);
  UINT32 count = node.BreadcrumbCount;
  LogLine("  DRED lista %p \"%s\" na fila %p \"%s\": %lu de %lu operacoes concluidas",
          (void*)node.pCommandList, listName, (void*)node.pCommandQueue, queueName,
          (unsigned long)last, (unsigned long)count);
  const UINT32* history = reinterpret_cast<const UINT32*>(node.pCommandHistory);
  UINT32 entries = count < kHistoryRing ? count : kHistoryRing;
  if (!history || !IsReadable((uintptr_t)history, (size_t)entries * sizeof(UINT32))) {
    LogLine("    (historico de operacoes ilegivel)");
    return;
  }
  // last < count here, so neither end below passes count nor wraps.
  UINT32 completedFrom = last < kOpsAroundStop ? 0 : last - kOpsAroundStop;
  UINT32 pendingEnd = count - last < kOpsAroundStop ? count : last + kOpsAroundStop;
  char text[kOpTextSize];
  FormatOperations(history, completedFrom, last, text);
  LogLine("    ultimas concluidas: %s", text);
  FormatOperations(history, last, pendingEnd, text);
  LogLine(
      "    NAO concluidas (a primeira e' a suspeita mais provavel; o contador pode atrasar e a "
      "falha estar algumas adiante): %s",
      text);
}

void TallyBreadcrumbNode(const D3D12_AUTO_BREADCRUMB_NODE& node, BreadcrumbTally& tally) {
  const UINT32* lastValue = node.pLastBreadcrumbValue;
  if (!lastValue || !IsReadable((uintptr_t)lastValue, sizeof(UINT32))) {
    ++tally.unreadable;
    return;
  }
  UINT32 last = *lastValue;
  if (last == 0) {
    ++tally.noneCompleted;
  } else if (last >= node.BreadcrumbCount) {
    ++tally.completed;
  } else {
    ++tally.stopped;
    if (tally.detailed < kMaxDetailedLists) {
      ++tally.detailed;
      DetailStoppedList(node, last);
    }
  }
}

void LogBreadcrumbs(ID3D12DeviceRemovedExtendedData* dred) {
  D3D12_DRED_AUTO_BREADCRUMBS_OUTPUT output;
  memset(&output, 0, sizeof output);
  HRESULT result = dred->GetAutoBreadcrumbsOutput(&output);
  if (FAILED(result)) {
    LogLine("  DRED breadcrumbs: 0x%08lX (%s)%s", (unsigned long)result, ResultName(result),
            result == kNotCurrentlyAvailable
                ? " = o DRED nao estava ligado quando este device foi criado ([gpu] DRED=1)"
                : "");
    return;
  }
  BreadcrumbTally tally = {};
  const D3D12_AUTO_BREADCRUMB_NODE* node = output.pHeadAutoBreadcrumbNode;
  while (node && tally.total < kMaxBreadcrumbNodes) {
    if (!IsReadable((uintptr_t)node, sizeof *node)) {
      ++tally.unreadable;
      break;
    }
    ++tally.total;
    TallyBreadcrumbNode(*node, tally);
    node = node->pNext;
  }
  LogLine(
      "  DRED breadcrumbs: %d listas no total; %d paradas no meio (detalhadas acima: %d); %d "
      "concluidas por inteiro; %d sem nenhuma operacao concluida (uma delas pode ter parado "
      "logo na primeira)%s",
      tally.total, tally.stopped, tally.detailed, tally.completed, tally.noneCompleted,
      tally.unreadable ? "; houve nos ilegiveis" : "");
  if (tally.stopped == 0)
    LogLine(
        "  DRED: nenhuma lista parada no meio. A GPU nao estava no meio de uma operacao "
        "gravada (reset geral do driver ou parada entre listas).");
}

void LogAllocations(const D3D12_DRED_ALLOCATION_NODE* node, const char* heading) {
  for (int walked = 0; node && walked < kMaxAllocationNodes; ++walked) {
    if (!IsReadable((uintptr_t)node, sizeof *node)) return;
    char name[kDebugNameSize];
    FormatDebugName(node->ObjectNameA, node->ObjectNameW, name);
    LogLine("    %s: %s \"%s\"", heading, AllocationTypeName((uint32_t)node->AllocationType), name);
    node = node->pNext;
  }
}

void LogPageFault(ID3D12DeviceRemovedExtendedData* dred) {
  D3D12_DRED_PAGE_FAULT_OUTPUT output;
  memset(&output, 0, sizeof output);
  HRESULT result = dred->GetPageFaultAllocationOutput(&output);
  if (FAILED(result)) {
    LogLine("  DRED falha de pagina: 0x%08lX (%s)%s", (unsigned long)result, ResultName(result),
            result == kNotCurrentlyAvailable
                ? " = desligada ([gpu] DREDFalhaDePagina=1) ou nao houve"
                : "");
    return;
  }
  LogLine("  DRED falha de pagina: endereco de GPU 0x%llX%s",
          (unsigned long long)output.PageFaultVA,
          output.PageFaultVA == 0 ? " (zero = nao houve falha de pagina)" : "");
  LogAllocations(output.pHeadExistingAllocationNode, "alocacao existente no endereco");
  LogAllocations(output.pHeadRecentFreedAllocationNode, "alocacao LIBERADA ha pouco no endereco");
}

// The narrow name when it is readable text of four characters or more, else the wide one with
// units outside ASCII as '?'; `cut` when the text went on past what was taken.
void ReadDebugName(const char* narrowName, const wchar_t* wideName, char* out, bool* cut) {
  out[0] = '\0';
  if (narrowName &&
      ReadPrintableString((uintptr_t)narrowName, out, (int)kDebugNameSize, nullptr, cut))
    return;
  out[0] = '\0';
  *cut = false;
  int copied = 0;
  if (wideName && IsReadable((uintptr_t)wideName, sizeof(wchar_t))) {
    for (; copied < kMaxWideNameChars; ++copied) {
      uintptr_t unit = (uintptr_t)(wideName + copied);
      // A unit that starts a page or reaches its last two bytes may touch a page not yet vouched
      // for.
      uintptr_t inPage = unit % kPageSize;
      if (copied > 0 && (inPage == 0 || inPage >= kPageSize - 2) &&
          !IsReadable(unit, sizeof(wchar_t)))
        break;
      wchar_t value = wideName[copied];
      if (value == 0) break;
      out[copied] = (value >= 0x20 && value <= 0x7E) ? (char)value : '?';
    }
    *cut = copied == kMaxWideNameChars;
  }
  out[copied] = '\0';
  if (copied == 0) strcpy(out, "(sem nome)");
}
} // namespace

// The name as read, then with the player's names hidden (a resource's name is often its path).
void FormatDebugName(const char* narrowName, const wchar_t* wideName, char* out) {
  char read[kDebugNameSize];
  bool cut = false;
  ReadDebugName(narrowName, wideName, read, &cut);
  PrivateLogText(read, out, (int)kDebugNameSize, cut);
}

void LogDredData(ID3D12DeviceRemovedExtendedData* dred) {
  LogBreadcrumbs(dred);
  LogPageFault(dred);
}
