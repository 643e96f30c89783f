#!/bin/sh
# `cmake --install` of the build into a fresh prefix: the executable, the desktop file, the
# AppStream metainfo and the icon, each where a desktop looks for it and each valid.
# Usage: install_test.sh <build dir> <program name>
set -u
build=$1 id=$2

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.out" 2>&1 || { cat "$work/install.out" >&2; fail "cmake --install failed"; }

exe=$prefix/bin/orlith-launcher
desktop=$prefix/share/applications/$id.desktop
metainfo=$prefix/share/metainfo/$id.metainfo.xml
icon=$prefix/share/icons/hicolor/256x256/apps/$id.png
for f in "$exe" "$desktop" "$metainfo" "$icon"; do
  [ -f "$f" ] || fail "not installed: ${f#"$prefix"/}"
done
[ -x "$exe" ] || fail "the installed launcher is not executable"

out=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $out"
[ -z "$out" ] || fail "desktop-file-validate: $out"
# Pedantic hints are not failures: the id's upper-case letters are the program name's.
appstreamcli validate --no-net --strict "$metainfo" || fail "appstreamcli validate failed"
# The tree as a whole: the metainfo's launchable names the installed desktop file.
appstreamcli validate-tree --no-net --strict "$prefix" || fail "appstreamcli validate-tree failed"

# One name ties them together: desktop file, icon, window class and metainfo id.
value() { sed -n "s/^$1=//p" "$desktop"; }
[ "$(value Icon)" = "$id" ] || fail "Icon=$(value Icon), want $id"
[ "$(value StartupWMClass)" = "$id" ] || fail "StartupWMClass=$(value StartupWMClass), want $id"
[ -x "$prefix/bin/$(value Exec | cut -d' ' -f1)" ] || fail "Exec=$(value Exec) is not the installed launcher"
grep -q "<id>$id</id>" "$metainfo" || fail "metainfo id is not $id"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" || fail "metainfo does not launch $id.desktop"

# The icon sits in the directory of its real size.
size=$(identify -format '%wx%h' "$icon") || fail "icon is no image"
[ "$size" = "256x256" ] || fail "icon is $size, installed as 256x256"

# The installed launcher itself starts.
XDG_DATA_HOME=$work/data "$exe" -test >"$work/test.out" 2>&1 || { cat "$work/test.out" >&2; fail "installed launcher -test failed"; }
echo "installed and valid: ${desktop#"$prefix"/} ${metainfo#"$prefix"/} ${icon#"$prefix"/}"
