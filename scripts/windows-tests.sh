#!/usr/bin/env bash
# Cross-compiles the core and its GoogleTest suite for Windows with MinGW-w64,
# warnings as errors, and runs the suite under Wine: the Windows branch of
# src/platform.cpp, checked from Linux. Not part of scripts/test.sh: the
# packages are large and the run adds more than a minute.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$project_root"

require_debian_packages libgtest-dev g++-mingw-w64-x86-64-posix wine64
prepare_venv

# The POSIX thread model, for std::thread; static, so that Wine needs no DLLs
# from the cross compiler.
mingw=(-DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER=x86_64-w64-mingw32-gcc-posix
    -DCMAKE_CXX_COMPILER=x86_64-w64-mingw32-g++-posix -DCMAKE_EXE_LINKER_FLAGS=-static
    -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=BOTH)
gtest_mingw="$build_root/gtest-mingw"
if [ ! -f "$gtest_mingw/lib/libgtest.a" ]; then
    cmake -S /usr/src/googletest -B "$build_root/gtest-mingw-build" -G Ninja "${mingw[@]}" -DBUILD_GMOCK=OFF \
        -Dgtest_disable_pthreads=ON -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$gtest_mingw" -Wno-dev >/dev/null
    cmake --build "$build_root/gtest-mingw-build"
    cmake --install "$build_root/gtest-mingw-build" >/dev/null
fi
cmake -S . -B _build/core-tests-windows -G Ninja "${mingw[@]}" -DCMAKE_PREFIX_PATH="$gtest_mingw" \
    -DCORVANE_BUILD_TESTS=ON -DCORVANE_BUILD_EXTENSION=OFF -DCORVANE_WERROR=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build _build/core-tests-windows

export WINEPREFIX="$build_root/wine" WINEDEBUG=-all
/usr/lib/wine/wine64 _build/core-tests-windows/tests/cpp/corvane_core_tests.exe
