#!/bin/sh
# Test fixture for the full-disk cases: "mount DIR" puts a 1 MiB tmpfs on DIR (root only) and
# marks it with mounted.txt; otherwise DIR holds skip.txt with the reason. "unmount DIR" undoes it.
set -u
dir=$2
case $1 in
mount)
  umount "$dir" 2>/dev/null
  rm -rf "$dir"
  mkdir -p "$dir"
  if [ "$(id -u)" -ne 0 ]; then
    echo "not running as root: no small tmpfs can be mounted for a full disk" > "$dir/skip.txt"
  elif ! mount -t tmpfs -o size=1m zk_full_disk "$dir" 2>"$dir.err"; then
    echo "mounting a tmpfs failed: $(cat "$dir.err")" > "$dir/skip.txt"
  else
    echo tmpfs > "$dir/mounted.txt"
  fi
  rm -f "$dir.err"
  ;;
unmount)
  umount "$dir" 2>/dev/null
  rm -rf "$dir"
  ;;
esac
exit 0
