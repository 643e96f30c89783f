#!/usr/bin/env bash
# scripts/package.sh builds the Debian package from a release build in its own build directory
# (kept between runs, so a second run only repacks); the package's control fields, its file
# list and the packed launcher are checked.
# Usage: deb_test.sh <source dir> <package build dir> <version> <program name> <test build dir> <its branch>
set -uo pipefail
src=$1 build=$2 version=$3 id=$4 test_build=$5 test_branch=$6

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The package's version is the launcher's; the build directory may carry an older one.
bash "$src/scripts/package.sh" "$build" "-DORLITH_VERSION=$version" >"$build.log" 2>&1 ||
  { tail -n 40 "$build.log" >&2; fail "scripts/package.sh failed (log: $build.log)"; }
deb=$build/deb/orlith-launcher_${version}_amd64.deb
[ -f "$deb" ] || fail "no $(basename "$deb"); built: $(ls "$build/deb")"
[ "$(tail -n 1 "$build.log")" = "$deb" ] || fail "package.sh printed $(tail -n 1 "$build.log"), want $deb"

# apt, not the launcher, replaces a packaged launcher.
grep -qx 'ORLITH_SELF_UPDATE:BOOL=OFF' "$build/CMakeCache.txt" || fail "the packaged build updates itself"
# Any other build refuses to be packed, however cpack is started.
if [ "$test_branch" != release ]; then
  out=$(cd "$test_build" && cpack --config CPackConfig.cmake 2>&1) && fail "cpack packed a $test_branch build"
  echo "$out" | grep -q 'only a release build is packaged' || fail "cpack of a $test_branch build: $out"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# ---- control fields
field() { dpkg-deb -f "$deb" "$1"; }
want_field() { [ "$(field "$1")" = "$2" ] || fail "$1: '$(field "$1")', want '$2'"; }
want_field Package orlith-launcher
want_field Version "$version"
want_field Architecture amd64
want_field Section misc
want_field Priority optional
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"

# Depends: the libraries the launcher links, as dpkg-shlibdeps names them (with a minimum
# version), plus the programs and data it uses; nothing of the build's own tooling.
depends=$(field Depends)
echo "Depends: $depends"
IFS=, read -ra deps <<<"$depends"
dep_names=()
for d in "${deps[@]}"; do dep_names+=("$(echo "$d" | sed -E 's/^ +//; s/ .*//')"); done
has_dep() { printf '%s\n' "${dep_names[@]}" | grep -qx "$1"; }
for lib in libc6 libstdc++6 libwebkit2gtk-4.1-0 libgtk-3-0 libglib2.0-0 libsecret-1-0 libcurl4 libssl3 \
           libzip4 libarchive13 libbrotli1; do
  has_dep "$lib" || fail "Depends lacks $lib"
  re=$(printf '%s' "$lib" | sed 's/[.+]/\\&/g')
  echo "$depends" | grep -Eq "(^|, )$re \(>= [^)]+\)" || fail "Depends names $lib without a version"
done
for prog in xdg-utils ca-certificates; do has_dep "$prog" || fail "Depends lacks $prog"; done
for d in "${dep_names[@]}"; do
  case $d in *-dev | libgtest* | libgmock* | libbenchmark* | nodejs | npm) fail "Depends on build-only $d" ;; esac
done
recommends=$(field Recommends)
echo "Recommends: $recommends"
echo "$recommends" | grep -Eq '(^|, )zenity \| kdialog \| x11-utils(,|$)' || fail "Recommends lacks the message-box tools"
echo "$recommends" | grep -Eq '(^|, )gnome-keyring(,|$)' || fail "Recommends lacks the Secret Service"
# The desktop and icon caches are refreshed by the triggers of their own packages.
extra=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's,^\./,,' | grep -Ev '^$|^(control|md5sums)$')
[ -z "$extra" ] || fail "maintainer scripts in the package: $extra"

# ---- file list: exactly these files, owned by root, with these modes
dpkg-deb --fsys-tarfile "$deb" | tar -tv | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort >"$work/files"
cat >"$work/want" <<EOF
-rw-r--r-- root/root ./usr/share/applications/$id.desktop
-rw-r--r-- root/root ./usr/share/doc/orlith-launcher/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/orlith-launcher/copyright
-rw-r--r-- root/root ./usr/share/icons/hicolor/256x256/apps/$id.png
-rw-r--r-- root/root ./usr/share/man/man1/orlith-launcher.1.gz
-rw-r--r-- root/root ./usr/share/metainfo/$id.metainfo.xml
-rwxr-xr-x root/root ./usr/bin/orlith-launcher
EOF
sort -o "$work/want" "$work/want"
diff -u "$work/want" "$work/files" || fail "the package's files differ (- wanted, + packed)"
baddirs=$(dpkg-deb --fsys-tarfile "$deb" | tar -tv | awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root")')
[ -z "$baddirs" ] || fail "directories not 0755 root/root: $baddirs"

# ---- the packed files
dpkg-deb -x "$deb" "$work/root"
exe=$work/root/usr/bin/orlith-launcher
readelf -S "$exe" | grep -Eq '\.(symtab|debug_info)' && fail "the launcher is not stripped"
# A release build: it says so, and refuses the development switch WebDriver needs.
XDG_DATA_HOME=$work/data "$exe" -test >"$work/test.out" 2>&1 || { cat "$work/test.out" >&2; fail "-test failed"; }
grep -q "starting orlith-launcher.*version=$version.*branch=release" "$work/test.out" ||
  { cat "$work/test.out" >&2; fail "not a release build of $version"; }
XDG_DATA_HOME=$work/data "$exe" -automation >/dev/null 2>&1
[ $? -eq 2 ] || fail "the packed launcher accepts -automation"

doc=$work/root/usr/share/doc/orlith-launcher
# The copyright file is the launcher's notice, then the licence notices it embeds.
head -n 1 "$doc/copyright" | grep -qx "Orlith Launcher $version" || fail "copyright does not start with the launcher's notice"
grep -q "^Orlith Launcher: third-party licences$" "$doc/copyright" || fail "copyright lacks the licence notices"
grep -q "^libwebkit2gtk-4.1-0 .*(Debian package" "$doc/copyright" || fail "copyright lacks WebKitGTK's notice"
grep -Eq "^vue [0-9.]+ \(npm package\)$" "$doc/copyright" || fail "copyright lacks the interface's npm packages"
[ "$(head -c 3 "$doc/copyright" | od -An -tx1 | tr -d ' ')" != efbbbf ] || fail "copyright starts with a byte order mark"
zcat "$doc/changelog.Debian.gz" | head -n 1 | grep -q "^orlith-launcher ($version) " ||
  fail "changelog's first entry is not $version"
# Compressed without a name or time stamp (gzip -9n), as Debian wants.
[ "$(od -An -tu1 -j3 -N5 "$doc/changelog.Debian.gz" | tr -s ' ')" = " 0 0 0 0 0" ] ||
  fail "changelog.Debian.gz carries a name or time stamp"
echo "ok: $(basename "$deb"), $(wc -l <"$work/files") files"
