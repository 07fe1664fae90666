# Sourced by the scripts beside it: installs what is missing, then configures
# and builds (again only what changed).
set -eu

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
sudo=
[ "$(id -u)" -eq 0 ] || sudo=sudo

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

# build_in DIR [CMAKE OPTION...]: configures DIR for this source tree and builds it.
build_in() {
    local dir=$1
    shift
    cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    cmake --build "$dir" --parallel "$(nproc)" >&2
}

need g++ make cmake qt6-base-dev

# need_test_tools: what the tests run beside the program: libfaketime for
# its clock, stress-ng for load, dpkg-dev and file for packaging, man-db for
# the manual page, matplotlib for the timeline, tmux and procps (pgrep) for
# the live view; Chromium, Node.js and the npm packages pinned in
# tests/viewer/package-lock.json (from the npm registry) to open a trace
# in a viewer.
need_test_tools() {
    need faketime libfaketime dpkg-dev file man-db stress-ng python3-matplotlib tmux procps \
        chromium ca-certificates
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
