# 32-bit x86 build with Debian's multiarch:
#   dpkg --add-architecture i386
#   apt-get install crossbuild-essential-i386 qt6-base-dev:i386 libfaketime:i386
#   cmake -S . -B build-i386 -DCMAKE_TOOLCHAIN_FILE=cmake/i386-linux-gnu.cmake -DBUILD_TESTING=OFF
#
# Its tests (scripts/test-matrix.sh i386, which installs all of the above)
# are the same suite, built natively and pointed at the 32-bit program
# (-DMENDREL_PROGRAM=...) with the i386 build of libfaketime: a 32-bit test
# harness under an emulator cannot start processes. Where the kernel can
# start 32-bit programs they run natively; where it cannot ("Exec format
# error"), the suite runs the program under qemu-i386 from Debian's qemu-user
# (I386_EMULATOR=qemu-i386 forces this). Only the program is emulated, never
# the harness, and only the start-up allowance grows (tests/judge.h
# states it): the program spends its time asleep, not computing.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

# moc and the other Qt tools are the build machine's own.
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
