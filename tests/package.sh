#!/usr/bin/env bash
# Builds the Debian package, checks its control fields and contents, unpacks
# it into a scratch root and runs the installed program until its first two
# reports. It keeps a core busy, so it runs apart from the tests that judge
# time: the run it makes is judged on its text, not its timing.
# usage: package.sh BUILD_DIR TST_FAULTS QT_MAJOR
set -eu
build=$1 tst_faults=$2 qt=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) ||
    { cat "$work/cpack.log" >&2; fail "cpack could not build the package"; }
deb=$(ls "$work"/out/*.deb)

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = mendrel ] || fail "Package is '$(field Package)', expected mendrel"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] ||
    fail "Architecture is '$(field Architecture)'"
# The QtCore runtime; Debian 13 renamed both for 64-bit time (t64).
case $qt in
    6) core='libqt6core6(t64)?' ;;
    5) core='libqt5core5(a|t64)' ;;
esac
[[ "$(field Depends)" =~ (^|, )$core\  ]] || fail "Depends lacks $core: $(field Depends)"

contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/Mendrel ./usr/share/man/man1/Mendrel.1; do
    grep -q " $path\$" <<<"$contents" || fail "the package lacks $path"
done
# The variants go beside Mendrel, to learn from; each says what it is.
# They are the table's rows (cmake/variants.json).
variants=$(python3 -c 'import json, sys; print(*(row["key"] for row in json.load(open(sys.argv[1]))["variants"]))' \
    "$(dirname "$0")/../cmake/variants.json") || fail "the table of variants cannot be read"
[ -n "$variants" ] || fail "the table of variants has no rows"
for variant in $variants; do
    grep -q " ./usr/bin/Mendrel-$variant\$" <<<"$contents" || fail "the package lacks Mendrel-$variant"
done

dpkg-deb -x "$deb" "$work/root"
warnings=$(man --warnings -l "$work/root/usr/share/man/man1/Mendrel.1" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "the manual page does not format cleanly: $warnings"

MENDREL_BIN=$work/root/usr/bin/Mendrel "$tst_faults" readerGone
