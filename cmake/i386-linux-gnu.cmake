# 32-bit x86 build with Debian's multiarch:
#   dpkg --add-architecture i386
#   apt-get install crossbuild-essential-i386 qt6-base-dev:i386 libfaketime:i386
#   cmake -S . -B build-i386 -DCMAKE_TOOLCHAIN_FILE=cmake/i386-linux-gnu.cmake -DBUILD_TESTING=OFF
# The tests are built natively and pointed at it; see scripts/test-matrix.sh.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

# moc and the other Qt tools are the build machine's own.
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)

