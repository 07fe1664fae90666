#!/usr/bin/env bash
# Tries the README's two commands as a newcomer would: on a minimal Debian
# root made with debootstrap, in a clean clone of the committed HEAD, as root.
#
# usage: fresh-root.sh RELEASE [--realtime] [--matrix]   e.g. fresh-root.sh trixie
#        fresh-root.sh RELEASE --command CMD   runs CMD there instead
#
# The root is cached after debootstrap (MENDREL_CACHE, default
# ~/.cache/mendrel) along with the packages it downloads, so later tries
# are quicker; every try starts from a copy of the pristine root. It runs
# scripts/run.sh until its first reports, then scripts/test.sh (the
# real-clock run only with --realtime), and with --matrix
# scripts/test-matrix.sh too. The archive is the one this machine's apt
# uses. The script runs in mount and process namespaces of its own: however
# it ends, its mounts go with it, and so does every process it started.
set -eu
usage="usage: fresh-root.sh RELEASE [--realtime] [--matrix] | RELEASE --command CMD"
arguments=("$@")
release=${1:?$usage}
shift
realtime= matrix= custom=
while [ $# -gt 0 ]; do
    case $1 in
        --realtime) realtime=1 ;;
        --matrix) matrix=1 ;;
        --command) custom=${2:?$usage}; shift ;;
        *) echo "$usage" >&2; exit 2 ;;
    esac
    shift
done
[ "$(id -u)" -eq 0 ] || { echo "fresh-root.sh: run it as root (debootstrap and chroot)" >&2; exit 2; }

source "$(dirname "$0")/setup.sh"
repo=$root

if [ "${MENDREL_IN_NAMESPACE:-}" != 1 ]; then
    need debootstrap
    exec env MENDREL_IN_NAMESPACE=1 unshare --mount --propagation private \
        --pid --fork --kill-child "$0" "${arguments[@]}"
fi

cache=${MENDREL_CACHE:-$HOME/.cache/mendrel}
pristine=$cache/$release
debs=$cache/$release-debs
work=$(mktemp -d /var/tmp/mendrel-root.XXXXXX)
newroot=$work/root

cleanup() {
    local status=$?
    # As the namespace's first process, this ends every other process in it.
    [ $$ -ne 1 ] || kill -KILL -1 2>/dev/null || true
    wait
    umount --recursive --lazy "$newroot" 2>/dev/null || true
    rm -rf --one-file-system "$work"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

step() { echo "=== $release: $* ($(date +%T))" >&2; }
took() { echo "=== $release: $1 took $(($(date +%s) - $2)) s" >&2; }

# The Debian archive this machine's apt fetches its own release from.
mirror=$(apt-get indextargets --format '$(BASE_URI)' 'Created-By: Packages' 'Label: Debian' \
             "Codename: $(. /etc/os-release && echo "$VERSION_CODENAME")" | head -n 1)
mirror=${mirror%/dists/*}
[ -n "$mirror" ] || { echo "fresh-root.sh: no Debian archive in this machine's apt sources" >&2; exit 1; }

if [ ! -e "$pristine/.complete" ]; then
    step "making a minimal root from $mirror"
    started=$(date +%s)
    rm -rf --one-file-system "$pristine"
    mkdir -p "$cache"
    debootstrap --variant=minbase "$release" "$pristine" "$mirror" >"$cache/$release.log" 2>&1 ||
        { tail -n 20 "$cache/$release.log" >&2; exit 1; }
    touch "$pristine/.complete"
    took debootstrap "$started"
fi

step "copying the root and cloning HEAD"
cp -a "$pristine" "$newroot"
cp /etc/resolv.conf "$newroot/etc/resolv.conf"
# This machine's own certificate authorities, as its network may need them
# (the npm registry through a proxy): ca-certificates takes them in when it
# is installed there.
if [ -d /usr/local/share/ca-certificates ]; then
    mkdir -p "$newroot/usr/local/share/ca-certificates"
    cp -a /usr/local/share/ca-certificates/. "$newroot/usr/local/share/ca-certificates/"
fi
git clone --quiet --no-hardlinks "$repo" "$newroot/root/mendrel"
mkdir -p "$debs" "$newroot/dev" "$newroot/proc" "$newroot/sys" "$newroot/tmp"
# The root a mount of its own, so that one recursive unmount takes them all.
mount --bind "$newroot" "$newroot"
mount --rbind /dev "$newroot/dev"
mount -t proc proc "$newroot/proc"
mount -t sysfs sysfs "$newroot/sys"
mount -t tmpfs tmpfs "$newroot/tmp"
# Downloaded packages are kept for the next try; the install steps still run.
mount --bind "$debs" "$newroot/var/cache/apt/archives"

# in_root COMMAND: runs COMMAND as root in a clean environment in the clone.
# It runs in the background so that an interruption is taken at once.
in_root() {
    chroot "$newroot" /usr/bin/env -i HOME=/root TERM="${TERM:-dumb}" \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        bash -c "cd /root/mendrel && $1" </dev/null &
    wait $!
}

if [ -n "$custom" ]; then
    step "$custom"
    in_root "$custom"
    step "passed"
    exit 0
fi

step "scripts/run.sh, until its first three reports"
started=$(date +%s)
in_root 'scripts/run.sh | head -n 6' >"$work/first" || true
first=$(cat "$work/first")
printf '%s\n' "$first"
took "scripts/run.sh" "$started"
if ! grep -Pzq '\A(Thread ([123]) En Region Critica \nVar \2\n){3}\Z' <<<"$first"; then
    echo "fresh-root.sh: scripts/run.sh did not print three whole reports" >&2
    exit 1
fi

# The real-clock run adds five minutes: asked for, it runs beside the rest.
tests='scripts/test.sh'
[ -n "$realtime" ] || tests='scripts/test.sh -LE realtime'
step "$tests"
started=$(date +%s)
in_root "$tests"
took "scripts/test.sh" "$started"

if [ -n "$matrix" ]; then
    step "scripts/test-matrix.sh"
    started=$(date +%s)
    in_root 'scripts/test-matrix.sh'
    took "scripts/test-matrix.sh" "$started"
fi
step "passed"
