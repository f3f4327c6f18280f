#!/usr/bin/env bash
# The Debian package: built by CPack, its control fields and file list, and
# the program run from the package unpacked into a temporary root.
source "$(dirname "$0")/lib.sh" "$1"
need_tools cpack dpkg-deb lintian readelf
src=$(cd "$(dirname "$0")/../.." && pwd)
unset PURGIX
cd "$WORK" || exit 1

# The package is written into the work dir, so a `make package` running at
# the same time never sees a half-written file of ours. The closed umask must
# not reach the package's directories.
if ! (umask 077 && cpack -G DEB --config "$BUILD/CPackConfig.cmake" -B "$WORK/pkg") >cpack.out 2>&1; then
    fail "cpack -G DEB"
    cat cpack.out >&2
    finish
    exit 1
fi

# The version the program prints is the package's version.
run out code "$PURGIX_BIN" "/?"
version=$(printf '%s\n' "$out" | sed -n 's/^PURGIX - The Vorlank, Version \(.*\)\.$/\1/p')
[ -n "$version" ] && pass || fail "no version in the build's usage text"
arch=$(dpkg --print-architecture)
deb=$WORK/pkg/purgix_${version}_${arch}.deb
if [ ! -f "$deb" ]; then
    fail "no package named ${deb##*/}"
    ls "$WORK/pkg" >&2
    finish
    exit 1
fi

field() { dpkg-deb -f "$deb" "$1"; }
check_eq "Package" purgix "$(field Package)"
check_eq "Version" "$version" "$(field Version)"
check_eq "Architecture" "$arch" "$(field Architecture)"
check_eq "Section" utils "$(field Section)"
[ -n "$(field Maintainer)" ] && pass || fail "no Maintainer"
check_has "Description" "find installed games" "$(field Description)"
depends=$(field Depends)
check_has "Depends" libncursesw6 "$depends"
# Every package named must be a real one, or apt-get cannot install it: the
# build host has each of them, since the binaries were linked against them.
IFS=',' read -ra deps <<<"$depends"
for dep in "${deps[@]}"; do
    name=$(printf '%s' "$dep" | sed 's/^ *//; s/[ (|].*//')
    dpkg-query -W "$name" >/dev/null 2>&1 && pass || fail "Depends names unknown package [$name]"
done

# What apt-get would do with it here, changing nothing.
if command -v apt-get >/dev/null; then
    sim=$(apt-get install -s "$deb" 2>&1)
    check_has "apt-get install -s" "Inst purgix ($version" "$sim"
fi

# The file list: the link, the program beside its database, pages and docs,
# all owned by root and not writable by others whoever built the package.
listing=$(dpkg-deb -c "$deb")
check_has "bin link" "./usr/bin/purgix -> ../lib/purgix/purgix" "$listing"
for f in ./usr/bin/purgix-db ./usr/lib/purgix/purgix ./usr/lib/purgix/purgix.cfg \
    ./usr/lib/purgix/main.ovl ./usr/lib/purgix/verify.ovl \
    ./usr/share/man/man1/purgix.1.gz ./usr/share/man/man1/purgix-db.1.gz \
    ./usr/share/doc/purgix/copyright \
    ./usr/share/doc/purgix/README.md ./usr/share/doc/purgix/CHANGELOG.md \
    ./usr/share/doc/purgix/changelog.gz ./usr/share/doc/purgix/docs/fleet.md \
    ./usr/share/doc/purgix/fleet/purgix.yml ./usr/share/doc/purgix/fleet/merge.py; do
    check_has "package holds $f" " $f" "$listing"
done
printf '%s\n' "$listing" | grep -qE 'man1/[^ ]*\.1$' && fail "an uncompressed manual page" || pass
owners=$(printf '%s\n' "$listing" | awk '$2 != "root/root"')
check_eq "entries not owned by root" "" "$owners"
loose=$(printf '%s\n' "$listing" | awk 'substr($1, 1, 1) != "l" && (substr($1, 6, 1) == "w" || substr($1, 9, 1) == "w")')
check_eq "group- or world-writable entries" "" "$loose"
closed=$(printf '%s\n' "$listing" | awk 'substr($1, 1, 1) == "d" && $1 != "drwxr-xr-x"')
check_eq "directories not 755" "" "$closed"

# Unpacked anywhere, the program runs and finds its database through the link.
dpkg -x "$deb" root

# The manual pages compressed as Debian policy asks (gzip -9n: no name, no
# time, best compression), and the copyright file in the machine-readable
# form, with the licence of LICENSE.
for page in purgix purgix-db; do
    gz=root/usr/share/man/man1/$page.1.gz
    check_eq "packaged $page.1.gz header" "1f 8b 08 00 00 00 00 00 02" \
        "$(od -An -tx1 -N9 "$gz" | xargs)"
    cmp -s <(gzip -dc "$gz") "$src/man/$page.1" && pass || fail "packaged $page.1.gz is not man/$page.1"
done
copyright=root/usr/share/doc/purgix/copyright
check_eq "copyright header" \
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" \
    "$(head -1 "$copyright")"
check_eq "copyright stanza" $'Files: *\nCopyright: 2026 The PURGIX authors\nLicense: Expat' \
    "$(sed -n '/^Files:/,/^License:/p' "$copyright")"
check_eq "copyright licence text" "$(sed -n '/^Permission is hereby granted/,$p' "$src/LICENSE")" \
    "$(sed -n '/^License: Expat$/,$p' "$copyright" | tail -n +2 | sed 's/^ //; s/^\.$//')"
# CPack's staging install is no install of the user's: it leaves no record
# for make uninstall.
grep -l _CPack_Packages "$BUILD"/install-records/*/destination.txt 2>/dev/null |
    grep -q . && fail "the package build left an install record" || pass

# Debian's policy checker finds nothing wrong with the package: no error
# and no warning, whatever their kind.
lintian --tag-display-limit 0 "$deb" >lintian.out 2>&1
check_eq "lintian errors and warnings" "" "$(grep -E '^[EW]: ' lintian.out || true)"

# The packaged binaries carry the distribution's hardening: position
# independent, relocations read-only and bound at start, a stack protector,
# and the fortified forms of the library's string and I/O calls. A sanitizer
# build, a Debug build (no optimiser for fortification to work with) and
# one with PURGIX_HARDEN=OFF are made without it, on purpose, and are never
# what is shipped.
hardened=yes
grep -qE '^(PURGIX_(SANITIZE|TSAN):BOOL=ON|PURGIX_HARDEN:BOOL=OFF|CMAKE_BUILD_TYPE:STRING=Debug)$' \
    "$BUILD/CMakeCache.txt" && hardened=
[ -n "$hardened" ] || echo "SKIP: hardening: a sanitizer, Debug or unhardened build carries none"
for bin in ${hardened:+usr/lib/purgix/purgix usr/bin/purgix-db}; do
    check_has "$bin is PIE" "DYN (Position-Independent" "$(readelf -h "root/$bin")"
    check_has "$bin has RELRO" "GNU_RELRO" "$(readelf -lW "root/$bin")"
    check_has "$bin binds now" "BIND_NOW" "$(readelf -dW "root/$bin")"
    symbols=$(readelf --dyn-syms -W "root/$bin")
    check_has "$bin has a stack protector" "__stack_chk_fail" "$symbols"
    printf '%s\n' "$symbols" | grep -qE '__[a-z]+_chk@' && pass || fail "$bin has no fortified calls"
done
# The Debian changelog names this version and is signed by the maintainer
# of the control file, from the first configure on.
changelog=$(gzip -dc root/usr/share/doc/purgix/changelog.gz)
check_has "Debian changelog" "purgix ($version) " "$changelog"
check_has "Debian changelog signed" " -- $(field Maintainer)  " "$changelog"
check_eq "changelog and the build's" "$(cat "$BUILD/debian/changelog")" "$changelog"
usage_head=$'\nPURGIX - The Vorlank, Version '"$version"$'.
PURGIX [search path] [/S] [/C] [/L] [/B] [/Y] [/?] [/Flogfile] [/Xexclude]

search path  Path/Disk to begin the search.'
run out code "$WORK/root/usr/bin/purgix" "/?"
check_eq "packaged usage exit code" 0 "$code"
check_has "packaged usage text" "$usage_head" "$out"
run out code "$WORK/root/usr/bin/purgix-db" --help
check_eq "packaged purgix-db --help exit code" 0 "$code"

finish
