#!/bin/sh
# The real launcher: command line, -test, then the window under Xvfb with a private session
# bus — first page load, screenshot, a refused second instance, and the close button.
# Usage: launcher_gui.sh <orlith-launcher>
set -u

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

if [ "${1:-}" = "--inner" ]; then
  exe=$2 work=$3
  log=$XDG_DATA_HOME/Orlith/orlith-launcher.log

  "$exe" >"$work/first.out" 2>&1 &
  pid=$!
  i=0
  until grep -q 'msg="frontend received reload"' "$log" 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || { cat "$work/first.out" >&2; fail "launcher ended before the page loaded"; }
    i=$((i + 1))
    [ $i -le 300 ] || { kill "$pid"; fail "no \"frontend received reload\" within 30 s"; }
    sleep 0.1
  done
  # Let the first frame settle.
  sleep 1

  import -window root "$work/window.png" || fail "screenshot failed"
  size=$(identify -format '%wx%h' "$work/window.png")
  colours=$(identify -format '%k' "$work/window.png")
  echo "screenshot: $size, $colours colours"
  [ "$size" = "1026x640" ] || fail "window is $size, want 1026x640"
  [ "$colours" -gt 16 ] || fail "window looks blank ($colours colours)"

  # The page got exactly one reload, after initialisation.
  init_line=$(grep -n 'msg="app initialized"' "$log" | head -1 | cut -d: -f1)
  reloads=$(grep -c 'msg="reloading launcher" cause=dom_ready' "$log")
  reload_line=$(grep -n 'msg="reloading launcher" cause=dom_ready' "$log" | head -1 | cut -d: -f1)
  [ "$reloads" -eq 1 ] || fail "$reloads reloads after the first page load, want 1"
  [ "$init_line" -lt "$reload_line" ] || fail "reload came before initialisation finished"

  timeout 30 "$exe" >"$work/second.out" 2>&1
  status=$?
  [ $status -eq 1 ] || fail "second instance exited with $status, want 1"
  [ "$(grep -c 'msg="app initialized"' "$log")" -eq 1 ] || fail "second instance ran the start-up hook"
  kill -0 "$pid" 2>/dev/null || fail "first instance died when the second started"

  # Without a session bus the lock file in the storage directory still keeps a second one out.
  DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" timeout 30 "$exe" >"$work/nobus.out" 2>&1
  status=$?
  grep -q 'session bus unavailable' "$work/nobus.out" || fail "the bus-less instance found a bus: $(cat "$work/nobus.out")"
  [ $status -eq 1 ] || fail "an instance without the session bus exited with $status, want 1"
  [ "$(grep -c 'msg="app initialized"' "$log")" -eq 1 ] || fail "an instance without the session bus ran the start-up hook"
  kill -0 "$pid" 2>/dev/null || fail "first instance died when the bus-less one started"

  # The header drags the window, there and back again.
  win=$(xdotool search --name '^Orlith Launcher$' | head -1)
  [ -n "$win" ] || fail "no window titled \"Orlith Launcher\""
  drag() {
    xdotool mousemove "$1" "$2" mousedown 1 sleep 0.3 mousemove $(($1 + 10)) $(($2 + 10)) sleep 0.2 \
      mousemove "$3" "$4" sleep 0.3 mouseup 1
    sleep 0.5
    eval "$(xdotool getwindowgeometry --shell "$win")"
  }
  drag 500 16 560 66
  [ "$X,$Y" = "60,50" ] || fail "header drag left the window at $X,$Y, want 60,50"
  drag 560 66 500 16
  [ "$X,$Y" = "0,0" ] || fail "window did not come back: $X,$Y"

  # The header's close button quits through the page.
  xdotool mousemove 1003 16 click 1
  i=0
  while kill -0 "$pid" 2>/dev/null; do
    i=$((i + 1))
    [ $i -le 150 ] || { kill "$pid"; fail "close button did not end the launcher"; }
    sleep 0.1
  done
  wait "$pid"
  status=$?
  [ $status -eq 0 ] || fail "launcher exited with $status after its window closed, want 0"
  echo "window: ok"
  exit 0
fi

exe=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data"
log=$XDG_DATA_HOME/Orlith/orlith-launcher.log

# -test creates the log, says who it is and stops.
"$exe" -test >"$work/test.out" 2>&1
status=$?
[ $status -eq 0 ] || fail "-test exited with $status"
grep -q 'msg="starting orlith-launcher" version=[^ ]* branch=[^ ]*' "$log" || fail "-test wrote no start line: $(cat "$log")"
! grep -q 'app initialized' "$log" || fail "-test initialised the application"
branch=$(sed -n 's/.*msg="starting orlith-launcher".* branch=\([^ ]*\).*/\1/p' "$log" | head -1)

"$exe" -no-such-flag >"$work/bad.out" 2>&1
status=$?
[ $status -eq 2 ] || fail "a bad flag exited with $status, want 2"
head -1 "$work/bad.out" | grep -qx 'flag provided but not defined: -no-such-flag' || fail "bad flag said: $(cat "$work/bad.out")"

"$exe" -h >"$work/help.out" 2>&1
status=$?
[ $status -eq 0 ] || fail "-h exited with $status, want 0"
if [ "$branch" = "dev" ]; then
  grep -q 'Run in test mode' "$work/help.out" || fail "-h in a dev build printed no usage"
  grep -q -- '-automation' "$work/help.out" || fail "-h in a dev build does not offer -automation"
else
  [ ! -s "$work/help.out" ] || fail "-h in a release build printed: $(cat "$work/help.out")"
  # WebDriver's flag: a release build says no before it opens anything.
  timeout 30 "$exe" --automation >"$work/automation.out" 2>&1
  status=$?
  [ $status -eq 2 ] || fail "--automation in a release build exited with $status, want 2"
  grep -q 'automation is only available in development builds' "$work/automation.out" ||
    fail "--automation in a release build said: $(cat "$work/automation.out")"
fi
echo "command line: ok"

rm -rf "$XDG_DATA_HOME"
xvfb-run -a -s "-screen 0 1026x640x24" dbus-run-session -- "$0" --inner "$exe" "$work" || {
  echo "--- log" >&2
  cat "$log" >&2
  exit 1
}
