#!/bin/sh
# The window's class and name are the desktop file's id, so a desktop groups the window under
# the installed entry. Run under xvfb-run and dbus-run-session.
# Usage: wmclass_test.sh <orlith-launcher> <desktop file>
set -u
exe=$1 desktop=$2

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

work=$(mktemp -d)
XDG_DATA_HOME=$work "$exe" >"$work/out" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$work"' EXIT

win=""
i=0
while [ -z "$win" ]; do
  kill -0 $pid 2>/dev/null || { cat "$work/out" >&2; fail "launcher ended before its window appeared"; }
  i=$((i + 1))
  [ $i -le 300 ] || fail "no window titled \"Orlith Launcher\" within 30 s"
  sleep 0.1
  win=$(xdotool search --name '^Orlith Launcher$' 2>/dev/null | head -1)
done

id=$(basename "$desktop" .desktop)
wmclass=$(sed -n 's/^StartupWMClass=//p' "$desktop")
[ "$wmclass" = "$id" ] || fail "StartupWMClass=$wmclass, want the desktop file id $id"
got=$(xprop -id "$win" WM_CLASS)
want="WM_CLASS(STRING) = \"$id\", \"$id\""
[ "$got" = "$want" ] || fail "window has $got, want $want"
echo "$got"
