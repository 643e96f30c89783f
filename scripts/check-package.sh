#!/usr/bin/env bash
# Installs the Debian package on a clean Debian 12 as a player would (as root, from Debian's own
# repositories only), checks that the launcher runs, that its desktop file and metadata
# validate and that its window opens under Xvfb (a screenshot), then purges the package and
# checks that no file of it is left behind. Meant for a machine that never built anything, e.g.
#   ../shared/tools/fresh-debian.sh . 'bash scripts/check-package.sh /path/to/orlith-launcher_….deb'
# Usage: check-package.sh <package.deb> [screenshot.png]
set -euo pipefail
deb=$(realpath "$1")
shot=${2:-/tmp/orlith-launcher-window.png}
export DEBIAN_FRONTEND=noninteractive
# What running the launcher leaves in the user's home (its storage directory, the web view's
# cache) is the player's, not the package's: it stays out of the file-system checks below.
data=$(mktemp -d)
export XDG_DATA_HOME=$data/share XDG_CACHE_HOME=$data/cache XDG_CONFIG_HOME=$data/config

step() { echo "== $*"; }
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

step "install $(basename "$deb")"
apt-get update -q >/dev/null
apt-get install -y -q "$deb" >/tmp/check-package-install.log 2>&1 || { tail -n 30 /tmp/check-package-install.log; fail "apt-get install"; }
grep -E '^(The following NEW packages|[0-9]+ upgraded)' /tmp/check-package-install.log || true
dpkg -L orlith-launcher | sort >/tmp/check-package-files
files=$(while read -r f; do [ -d "$f" ] || echo "$f"; done </tmp/check-package-files)
echo "$files"

step "orlith-launcher -test"
command -v orlith-launcher
orlith-launcher -test || fail "orlith-launcher -test exited $?"

step "validate the desktop file and the metadata"
apt-get install -y -q --no-install-recommends desktop-file-utils appstream xvfb xauth dbus x11-utils \
  imagemagick >/dev/null
desktop=$(echo "$files" | grep '^/usr/share/applications/.*\.desktop$')
metainfo=$(echo "$files" | grep '^/usr/share/metainfo/.*\.xml$')
out=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $out"
echo "desktop-file-validate $desktop: ok $out"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate"

step "the window under Xvfb"
cat >/tmp/check-package-window.sh <<EOF
orlith-launcher >/tmp/check-package-window.log 2>&1 &
pid=\$!
# The window's class is the program name, as in the desktop file.
for i in \$(seq 1 60); do
  xwininfo -root -tree | grep -q '"$(sed -n 's/^StartupWMClass=//p' "$desktop")"' && break
  sleep 1
done
sleep 5  # the page draws
xwininfo -root -tree | grep -i orlith || { echo "no launcher window"; kill \$pid; exit 1; }
import -window root "$shot"
kill \$pid
wait \$pid || true
EOF
xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- bash /tmp/check-package-window.sh ||
  { cat /tmp/check-package-window.log; fail "the window did not open"; }
echo "screenshot: $shot"

step "apt-get purge -y orlith-launcher"
apt-get purge -y -q orlith-launcher >/dev/null
left=$(while read -r f; do [ -e "$f" ] && ! [ -d "$f" ] && echo "$f"; done <<<"$files" || true)
[ -z "$left" ] || fail "left behind: $left"
[ ! -e /usr/share/doc/orlith-launcher ] || fail "left behind: /usr/share/doc/orlith-launcher"
# Nothing else with the launcher's names either (dpkg's records, caches, configuration).
stray=$(find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /tmp -o -path "$data" \
  -o -path /root/project \) -prune -o \( -iname '*orlith*' -o -iname 'com.norvane.*' \) -print | grep -vx "$deb" || true)
[ -z "$stray" ] || fail "left behind: $stray"
dpkg -s orlith-launcher >/dev/null 2>&1 && fail "dpkg still knows orlith-launcher"
echo "purged: none of the package's $(echo "$files" | wc -l) files is left"
