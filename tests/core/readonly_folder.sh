#!/bin/sh
# Test fixture for the read-only game folder: "mount DIR" makes DIR/ro a read-only view of the
# writable DIR/src (a read-only bind mount, root only) and marks it with DIR/mounted.txt; otherwise
# DIR/skip.txt holds the reason. Files put in DIR/src show through DIR/ro. "unmount DIR" undoes it.
set -u
dir=$2
case $1 in
mount)
  umount "$dir/ro" 2>/dev/null
  rm -rf "$dir"
  mkdir -p "$dir/src" "$dir/ro"
  if [ "$(id -u)" -ne 0 ]; then
    echo "not running as root: no read-only bind mount can be made" > "$dir/skip.txt"
  elif ! { mount --bind "$dir/src" "$dir/ro" && mount -o remount,bind,ro "$dir/ro"; } 2>"$dir/err.txt"; then
    echo "a read-only bind mount failed: $(cat "$dir/err.txt")" > "$dir/skip.txt"
    umount "$dir/ro" 2>/dev/null
  elif touch "$dir/ro/probe" 2>/dev/null; then
    echo "the bind mount is not read-only" > "$dir/skip.txt"
    umount "$dir/ro" 2>/dev/null
  else
    echo bind-ro > "$dir/mounted.txt"
  fi
  rm -f "$dir/err.txt"
  ;;
unmount)
  umount "$dir/ro" 2>/dev/null
  rm -rf "$dir"
  ;;
esac
exit 0
