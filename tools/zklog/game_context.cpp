// Where the player was and what the game showed: the sampler's "jogo:" line, a report's game
// context block, the screen state line, and the memory line of a report or heartbeat.
// Called by run_facts.cpp; the outputs tell the latest of them (ContextAtEnd).
#include "run_facts.h"

namespace {
void SetPosition(GameContext& context, std::string_view x, std::string_view y, std::string_view z) {
  std::string_view values[3] = {x, y, z};
  for (int i = 0; i < 3; ++i)
    context.position[i] = IsDecimalNumber(values[i]) ? std::string(values[i]) : "";
}
} // namespace

// "jogo: pos %.0f %.0f %.0f int %d | ...": the sampler's own line, every 30 s at least.
void ApplySampler(RunSummary& run, const LogLine& line, std::string_view rest, long long sequence) {
  std::string_view x, y, z;
  if (!ReadUntil(rest, " ", x) || !ReadUntil(rest, " ", y) || !ReadUntil(rest, " int ", z)) return;
  GameContext& context = run.samplerContext;
  context = GameContext();
  context.present = context.hasSample = true;
  context.time = std::string(line.time);
  context.label = "jogo";
  context.line = sequence;
  SetPosition(context, x, y, z);
}

// "  contexto do jogo (%s, %lu ms antes): pos X Y Z | ... | veiculo 0x%08lX %s", or
// "  contexto do jogo (%s): ainda sem retrato".
void ApplyContextBlock(RunSummary& run, const LogLine& line, std::string_view rest,
                       long long sequence) {
  GameContext context;
  context.present = true;
  context.time = std::string(line.time);
  context.line = sequence;
  const std::string_view noSample = "): ainda sem retrato";
  if (rest.size() >= noSample.size() && rest.substr(rest.size() - noSample.size()) == noSample) {
    context.label = std::string(rest.substr(0, rest.size() - noSample.size()));
    run.contextBlock = context;
    return;
  }
  std::string_view head, x, y, z;
  if (!ReadUntil(rest, " ms antes): pos ", head)) return;
  size_t comma = FindLast(head, ", ");
  if (comma == std::string_view::npos) return;
  context.label = std::string(head.substr(0, comma));
  if (!ReadUntil(rest, " ", x) || !ReadUntil(rest, " ", y) || !ReadUntil(rest, " | vel ", z))
    return;
  context.hasSample = true;
  SetPosition(context, x, y, z);
  size_t vehicle = FindLast(rest, " | veiculo 0x");
  if (vehicle != std::string_view::npos) {
    std::string_view model = rest.substr(vehicle + 13);
    unsigned long long hash = 0;
    std::string_view digits = model;
    if (ReadHex(model, hash) && SkipText(model, " ")) {
      context.vehicleModel = "0x" + std::string(digits.substr(0, digits.size() - model.size() - 1));
      context.vehicleName = std::string(model);
    }
  }
  run.contextBlock = context;
}

// "tela: %s | carregamento %s | ...": the screen and loading state, logged on every change.
void ApplyScreen(RunSummary& run, const LogLine& line, std::string_view rest) {
  std::string_view screen, loading;
  if (!ReadUntil(rest, " | carregamento ", screen)) return;
  if (!ReadUntil(rest, " |", loading)) loading = rest;
  run.screen = std::string(screen);
  run.loading = std::string(loading);
  run.screenTime = std::string(line.time);
}

// "  memoria: privada %llu MB, working set %llu MB, pico %llu MB | sistema livre %llu MB de
// %llu MB, commit livre %llu MB"
void ApplyMemory(RunSummary& run, const LogLine& line, std::string_view rest) {
  const std::string_view labels[6] = {"privada ",   " MB, working set ",
                                      " MB, pico ", " MB | sistema livre ",
                                      " MB de ",    " MB, commit livre "};
  unsigned long long values[6];
  for (int i = 0; i < 6; ++i)
    if (!SkipText(rest, labels[i]) || !ReadDecimal(rest, values[i])) return;
  if (rest != " MB") return;
  run.hasMemory = true;
  run.memoryTime = std::string(line.time);
  for (int i = 0; i < 6; ++i) run.memory[i] = values[i];
}
