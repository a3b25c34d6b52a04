// Game folders for the GPU tests; the environment set here is inherited by the host.
#include "gpu_game.h"

#include <windows.h>

#include "e2e.h"

std::string MakeGpuGame(const std::string& ini, const std::string& standinSwitches,
                        bool withD3d12) {
  std::string game = MakeGameFolder();
  if (!ini.empty()) WriteFile(game + "\\ZK_CrashLog.ini", ini);
  if (withD3d12) {
    CopyBuildFile(game, "d3d12.dll");
    CopyBuildFile(game, "D3D12Core.dll");
  }
  SetEnvironmentVariableA("ZK_D3D12_STANDIN", standinSwitches.c_str());
  return game;
}
