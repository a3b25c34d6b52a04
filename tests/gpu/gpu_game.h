// Game folders for the GPU tests: the plug-in, the host, the stand-in Direct3D 12 runtime and its
// behaviour switches. The test program runs with WINEDLLOVERRIDES=d3d12=n (see CMakeLists.txt), so
// the host takes the stand-in over Wine's own d3d12.dll.
#pragma once
#include <string>

// A game folder with ZK_CrashLog.ini holding `ini`; d3d12.dll and D3D12Core.dll are copied unless
// `withD3d12` is false. `standinSwitches` goes to the stand-in through ZK_D3D12_STANDIN.
std::string MakeGpuGame(const std::string& ini, const std::string& standinSwitches = "",
                        bool withD3d12 = true);
