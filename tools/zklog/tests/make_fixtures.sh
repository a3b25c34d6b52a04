#!/usr/bin/env bash
# Writes the golden tests' input logs: real logs of the product, each from the stand-in game run
# once in a fresh folder under Wine. Run after a full build (scripts/build.sh); the logs are
# committed, so this runs again only when the log's wording changes; then the expected outputs
# are written (ZKLOG_UPDATE=1 ctest -R zklog_golden_ -E older, see golden.cmake) and read against
# the old ones. fixtures/older keeps an older plug-in's logs and the answers zklog gave them: it is
# never written again. Names given on the command line make only those logs
# (make_fixtures.sh handled_fault msgbox_exit0).
set -eu
cd "$(dirname "$0")/../../.."
root="$PWD"
bin="$root/build/bin"
out="$root/tools/zklog/tests/fixtures"
export ZK_WINEPREFIX="$root/build/wineprefix"
run="$root/build/wine-run.sh"

# A fresh game folder with the deliverables, the host and the stand-in script host with the demo's world.
game() {
  local dir="$root/build/zklog-fixtures/$1"
  rm -rf "$dir" && mkdir -p "$dir"
  cp "$bin/ZK_CrashLog.asi" "$bin/ZK_CrashDump.exe" "$bin/zk_host.exe" "$bin/ScriptHookV.dll" "$dir/"
  cp "$root/testbed/scripthookv/demo.world" "$dir/ScriptHookV.world"
  echo "$dir"
}

keep() { cp "$1/ZK_CrashLog.log" "$out/$2.log"; }

only=" $* "
want() { [ "$only" = "  " ] || [[ "$only" == *" $1 "* ]]; }

# Ends a game as the task manager does: its Wine process is killed, so no code of ours runs.
# $1 is the wine-run.sh started in the background; the game is its child.
kill_game() {
  local game
  game=$(pgrep -P "$1" | head -1)
  kill -KILL "${game:-$1}"
  wait "$1" || true
}

# Waits until the log in $1 holds $3 lines containing $2 (two minutes at most).
wait_lines() {
  local count
  for _ in $(seq 1 120); do
    count=$(grep -c -- "$2" "$1" 2>/dev/null || true)
    [ "${count:-0}" -ge "$3" ] && return 0
    sleep 1
  done
  echo "make_fixtures: no $3 lines '$2' in $1" >&2
  return 1
}

# The demo's crash: an access violation that nothing handles, dumped by the helper.
if want crash; then
d=$(game crash)
(cd "$d" && "$run" zk_host.exe pre ScriptHookV.dll sleep 5000 exc-crash av || true)
keep "$d" crash
fi

# A removed GPU device (the test switch removes it), then the game exits with the removal code.
if want gpu; then
d=$(game gpu)
cp "$bin/d3d12.dll" "$bin/D3D12Core.dll" "$d/"
printf '[gpu]\r\nDRED=1\r\nDREDFalhaDePagina=1\r\n[teste]\r\nRemoverDeviceApos=5\r\n' >"$d/ZK_CrashLog.ini"
(cd "$d" && WINEDLLOVERRIDES=d3d12=n "$run" zk_host.exe pre ScriptHookV.dll waitlog "gpu: DRED ligado" 20000 \
  d3d12_device waitlog "gpu: fim do relato" 90000 exit 0x887A0005 || true)
keep "$d" gpu
fi

# A fail-fast: the hook's report, then the end report and the dump it writes itself.
if want failfast; then
d=$(game failfast)
(cd "$d" && "$run" zk_host.exe pre ScriptHookV.dll waitlog "gancho MessageBoxA" 20000 sleep 3000 \
  end-failfast 0xC0000409 || true)
keep "$d" failfast
fi

# An error box, then an ordinary exit with code 1.
if want msgbox; then
d=$(game msgbox)
(cd "$d" && "$run" zk_host.exe pre ScriptHookV.dll waitlog "gancho MessageBoxA" 20000 sleep 3000 \
  msgbox-w "Erro fatal" "Falha ao carregar o mod: arquivo corrompido" exit 1 || true)
keep "$d" msgbox
fi

# An idle game ended from outside (as the task manager does): the log just stops after a heartbeat.
if want killed; then
d=$(game killed)
(cd "$d" && { "$run" zk_host.exe pre ScriptHookV.dll sleep 600000 & game=$!
  wait_lines "$d/ZK_CrashLog.log" ' vivo' 1; sleep 1; kill_game $game; })
keep "$d" killed
fi

# Two games in one folder at the same time: one crashes, the other exits normally.
if want two_games; then
d=$(game two_games)
(cd "$d" && { "$run" zk_host.exe pre ScriptHookV.dll sleep 6000 exc-crash av & a=$!
  sleep 2; "$run" zk_host.exe pre ScriptHookV.dll sleep 6000 exit 0 & b=$!
  wait $a || true; wait $b || true; })
keep "$d" two_games
fi

# Two games of one folder crashing in the same second: the second dump takes the name with "_2".
if want same_second; then
d=$(game same_second)
cp "$bin/zk_host.exe" "$d/zk_host2.exe"
at=$(( $(date +%-H) * 3600 + $(date +%-M) * 60 + $(date +%-S) + 8 ))
(cd "$d" && { for host in zk_host.exe zk_host2.exe; do
    "$run" $host pre ScriptHookV.dll waitlog "gancho MessageBoxA" 20000 waitclock $at end-av & done
  wait || true; })
keep "$d" same_second
fi

# A game whose folder takes no writes (a directory stands where the log would be): the log and
# the dump go to the fallback folder under %LOCALAPPDATA%, and the game crashes.
if want fallback; then
d=$(game fallback)
mkdir "$d/ZK_CrashLog.log"
fallback="$ZK_WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/ZK_CrashLog"
rm -rf "$fallback"
(cd "$d" && "$run" zk_host.exe pre ScriptHookV.dll sleep 3000 exc-crash av || true)
keep "$fallback" fallback
fi

# A game that stops answering its window (the hang watch at 2 s, in the prefix with a display
# driver): the first hang is reported and dumped, the game answers again, the second hang is
# reported with lines only, and the player ends the frozen game from outside.
if want hang; then
d=$(game hang)
printf '[travamento]\r\nSegundos=2\r\n' >"$d/ZK_CrashLog.ini"
(cd "$d" && { ZK_WINE_GRAPHICS=null "$run" zk_host.exe pre ScriptHookV.dll window 1500 stall 6000 \
    pump 3000 stall 600000 & game=$!
  wait_lines "$d/ZK_CrashLog.log" 'contexto do jogo (travamento' 2; sleep 1; kill_game $game; })
keep "$d" hang
fi

# A fault the game handles, 30 times (the plug-in writes 25), and 8 s later the game ends itself
# with the same code: the end report's own stack is the cause, not the old handled fault.
if want handled_fault; then
d=$(game handled_fault)
(cd "$d" && "$run" zk_host.exe pre ScriptHookV.dll waitlog "gancho MessageBoxA" 20000 exc-fault read 30 \
  sleep 8000 end-terminate 0xC0000005 || true)
keep "$d" handled_fault
fi

# An informational box early on, then an ordinary exit with code 0: no cause.
if want msgbox_exit0; then
d=$(game msgbox_exit0)
(cd "$d" && "$run" zk_host.exe pre ScriptHookV.dll waitlog "gancho MessageBoxA" 20000 \
  msgbox-w "Bem-vindo" "Mod carregado" sleep 4000 exit 0 || true)
keep "$d" msgbox_exit0
fi

# Two games in one folder: the first ends from threads it starts late (first seen while both
# run) with 0xC0000005, the second exits with code 0 after it.
if want two_games_late_thread; then
d=$(game two_games_late_thread)
(cd "$d" && { "$run" zk_host.exe pre ScriptHookV.dll sleep 6000 end-two-threads 0xC0000005 & a=$!
  sleep 2; "$run" zk_host.exe pre ScriptHookV.dll sleep 9000 exit 0 & b=$!
  wait $a || true; wait $b || true; })
keep "$d" two_games_late_thread
fi

# A game in a folder whose name the ANSI code page (Windows-1252 in Wine's default locale) writes
# with bytes above 127, which crashes: the paths in its log are not UTF-8.
if want cp1252; then
d=$(game "cp1252")
rm -rf "$d-Ação" && mv "$d" "$d-Ação" && d="$d-Ação"
(cd "$d" && LC_ALL=C.UTF-8 "$run" zk_host.exe pre ScriptHookV.dll sleep 3000 exc-crash av || true)
keep "$d" cp1252
fi
