# Sourced by the scripts beside it: definitions only; each script calls
# what it needs.
set -eu

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
sudo=
[ "$(id -u)" -eq 0 ] || sudo=sudo

# Every timing test starts at once: the allowances in tests/judge.h were
# measured with this many tests at a time on two cores, the CPU-heavy
# tests kept apart by their dependencies.
PARALLEL=16

# need PACKAGE...: installs the Debian packages that are not installed yet.
need() {
    local missing=()
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' ||
            missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing ${missing[*]}" >&2
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >&2
}

# need_unstarted PACKAGE: installs a server the tests start themselves, on
# a port of their own, without starting its service, now or at boot.
need_unstarted() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'ok installed' && return 0
    local guard=/usr/sbin/policy-rc.d ours=
    if [ ! -e "$guard" ]; then
        # Debian's way to tell a package's scripts to start nothing.
        printf '#!/bin/sh\nexit 101\n' | $sudo tee "$guard" >/dev/null
        $sudo chmod 755 "$guard"
        ours=1
    fi
    local status=0
    need "$1" || status=$?
    [ -z "$ours" ] || $sudo rm -f "$guard"
    if [ -d /run/systemd/system ]; then
        $sudo systemctl disable --now "$1" >/dev/null 2>&1 || true
    fi
    return $status
}

# need_build_tools: what Mendrel is built with, and strace, with which
# the tools watch each run they start (a build works without it).
need_build_tools() {
    need g++ make cmake qt6-base-dev strace
}

# build_in DIR [CMAKE OPTION...]: configures DIR for this source tree and
# builds it (again only what changed).
build_in() {
    local dir=$1
    shift
    cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMENDREL_TESTS_REQUIRED=ON "$@" >/dev/null
    cmake --build "$dir" --parallel "$(nproc)" >&2
}

# need_test_tools: what the tests run beside the program: libfaketime for
# its clock, stress-ng for load, dpkg-dev and file for packaging, man-db for
# the manual page, matplotlib for the timeline, tmux and procps (pgrep) for
# the live view, nginx (its service left off) to serve the classroom
# through, and its nchan module to fan the classroom's stream out;
# Chromium, Firefox ESR, Node.js and the npm packages pinned in
# tests/viewer/package-lock.json (from the npm registry) to open a trace
# in a viewer and the web page in both browsers.
need_test_tools() {
    need_build_tools
    need faketime libfaketime dpkg-dev file man-db stress-ng python3-matplotlib tmux procps \
        chromium firefox-esr ca-certificates
    need_unstarted nginx
    need_unstarted libnginx-mod-nchan
    # A Node.js from elsewhere brings its own npm: Debian's would clash with it.
    command -v npm >/dev/null || need nodejs npm
    local viewer=$root/tests/viewer
    # Installed again whenever the lock file changes. Without the registry
    # the viewer test says it was skipped, and the rest run.
    if ! cmp -s "$viewer/package-lock.json" "$viewer/node_modules/installed-from.json"; then
        echo "Installing the viewer test's npm packages" >&2
        # Node.js trusts the system's certificate authorities too, as apt does.
        (cd "$viewer" && NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt \
            npm ci --no-audit --no-fund --loglevel=error >&2 &&
            cp package-lock.json node_modules/installed-from.json) ||
            echo "setup: the npm registry could not be reached: the viewer test will be skipped" >&2
    fi
}

# run_tests DIR [CTEST OPTION...]: runs the tests built in DIR, then names
# each test that was skipped, and why: a machine too busy to judge time, a
# missing browser or package (ctest shows a skipped test's output
# nowhere), before ctest's closing line again.
run_tests() {
    local dir=$1 summary status
    shift
    summary=$(mktemp)
    set +e
    ctest --test-dir "$dir" --output-on-failure --no-label-summary --parallel "$PARALLEL" "$@" | tee "$summary"
    status=${PIPESTATUS[0]}
    set -e
    if sed -nE -e "s/.*(the machine was too busy to judge time: .{0,600}).*/skipped: \1/p" \
            -e "s/^(.*) \.\.\. skipped '(.*)'$/skipped: \1: \2/p" -e "/^skipped: /p" \
            "$dir/Testing/Temporary/LastTest.log" 2>/dev/null | sort -u | grep .; then
        grep "tests passed, " "$summary" | tail -n 1
    fi
    rm -f "$summary"
    return "$status"
}
