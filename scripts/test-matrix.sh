#!/usr/bin/env bash
# Builds and runs the accelerated suite in the other supported configurations.
# The learners' tests (label learner) build a learner's file as own.py
# does, the same in every configuration: scripts/test.sh runs them.
# usage: test-matrix.sh [lint] [qt5] [i386] [tsan] [asan]   (default: all)
# I386_EMULATOR=qemu-i386 forces emulation where the kernel could run i386.
source "$(dirname "$0")/setup.sh"
need_test_tools

qt5() {
    need qtbase5-dev
    build_in "$root/build-qt5" -DQT_VERSION_MAJOR=5 -DBUILD_TESTING=ON
    run_tests "$root/build-qt5" -LE "realtime|learner"
}

i386() {
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        $sudo dpkg --add-architecture i386
        $sudo apt-get update -qq
    fi
    need crossbuild-essential-i386 qt6-base-dev:i386 libfaketime:i386
    build_in "$root/build-i386" -DBUILD_TESTING=OFF \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/i386-linux-gnu.cmake"
    # Where the kernel cannot start the 32-bit loader, qemu-user runs the program.
    local emulator=${I386_EMULATOR:-}
    if [ -z "$emulator" ] && ! /lib/ld-linux.so.2 --version >/dev/null 2>&1; then
        emulator=qemu-i386
    fi
    if [ -n "$emulator" ]; then
        need qemu-user
        echo "i386: the 32-bit Mendrel runs under $emulator" >&2
    else
        echo "i386: the 32-bit Mendrel runs natively" >&2
    fi
    build_in "$root/build-i386-tests" -DBUILD_TESTING=ON \
        -DMENDREL_PROGRAM="$root/build-i386/Mendrel" -DMENDREL_EMULATOR="$emulator" \
        -DFAKETIME_LIBRARY=/usr/lib/i386-linux-gnu/faketime/libfaketimeMT.so.1
    run_tests "$root/build-i386-tests" -LE "realtime|learner"
}

# The program built with sanitizers; the harness is left plain.
sanitized() {
    build_in "$root/build-$1" -DBUILD_TESTING=ON -DMENDREL_SANITIZE="$2"
    run_tests "$root/build-$1" -LE "realtime|learner"
}
tsan() { sanitized tsan thread; }
asan() { sanitized asan address,undefined; }

# clang-tidy (checks in .clang-tidy) and cppcheck; any finding fails.
lint() {
    need clang-tidy cppcheck
    build_in "$root/build-lint" -DBUILD_TESTING=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
    cd "$root"
    clang-tidy --quiet -p build-lint main.cpp tests/*.cpp 2> >(grep -v "warnings generated" >&2)
    # Left out, each for a reason:
    #  unusedFunction            moc and QThread call what it cannot see
    #  missingIncludeSystem      system headers are not given to it; --library=qt models Qt
    #  missingInclude (tests)    the tests include the .moc files that moc writes at build time
    #  unmatchedSuppression      a release that does not raise one of these says so
    #  normalCheckLevelMaxBranches  a note that the judge has many branches, not a finding
    cppcheck --enable=warning,style,performance,portability,information \
        --library=qt --std=c++17 --suppress=missingIncludeSystem \
        --suppress='missingInclude:tests/tst_*.cpp' --suppress=unmatchedSuppression \
        --suppress=normalCheckLevelMaxBranches \
        --error-exitcode=1 --quiet -I tests main.cpp tests/*.cpp
    echo "lint: no findings" >&2
}

configs=("$@")
[ ${#configs[@]} -gt 0 ] || configs=(lint qt5 i386 tsan asan)
for config in "${configs[@]}"; do
    case $config in
        qt5|i386|tsan|asan|lint) echo "=== $config" >&2; "$config" ;;
        *) echo "unknown configuration: $config" >&2; exit 2 ;;
    esac
done
