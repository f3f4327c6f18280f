#!/usr/bin/env bash
# A build dependency missing at configure time stops it with one line that
# names the Debian package to install, never a raw report of the finder.
source "$(dirname "$0")/lib.sh" "$1"
src=$(cd "$(dirname "$0")/../.." && pwd)
cd "$WORK" || exit 1
mkdir empty-pkgconfig
unset MAKEFLAGS MFLAGS MAKELEVEL CMAKE_FLAGS

# NAME | environment | cmake flag | the package the hint must name
cases=(
    "no pkg-config|-|-DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON|pkg-config"
    "no ncursesw|PKG_CONFIG_LIBDIR=$WORK/empty-pkgconfig|-|libncurses-dev"
    "no nlohmann-json|-|-DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON|nlohmann-json3-dev"
)
for c in "${cases[@]}"; do
    IFS='|' read -r name env flag pkg <<<"$c"
    args=(cmake -S "$src" -B "$WORK/b-${pkg}" -DPURGIX_TESTS=OFF)
    [ "$flag" = - ] || args+=("$flag")
    [ "$env" = - ] || args=(env "$env" "${args[@]}")
    code=0
    "${args[@]}" >out.txt 2>&1 || code=$?
    [ "$code" -ne 0 ] && pass || fail "$name: the configure succeeded"
    grep -qE ": apt-get install $pkg\$" out.txt && pass || {
        fail "$name: no one-line hint naming $pkg"
        tail -15 out.txt >&2
    }
    grep -qiE "required package was not found|Could NOT find" out.txt &&
        fail "$name: the finder's own report is shown" || pass
done

finish
