#!/usr/bin/env bash
# Runs every test. The core's GoogleTest suite is built with the system
# compiler (plain, then under sanitizers) and with Clang and libc++; then the
# manylinux wheel is built, installed into a fresh environment that has no
# compiler, and pytest runs against it. Arguments go on to pytest.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$project_root"

require_build_tools
require_debian_packages libgtest-dev clang-16 libc++-16-dev libc++abi-16-dev
prepare_venv

step() { echo "=== $* (at ${SECONDS}s)"; }

step "core tests and extension, system compiler"
# The core and its tests with the system compiler, warnings as errors; the
# extension too, so that its warnings with this compiler fail the run as well.
cmake -S . -B _build/core-tests -G Ninja -DCORVANE_BUILD_TESTS=ON -DCORVANE_BUILD_EXTENSION=ON \
    -DPython_EXECUTABLE="$venv/bin/python" -DCORVANE_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build _build/core-tests
ctest --test-dir _build/core-tests --output-on-failure

# The core and its tests again, under AddressSanitizer with
# UndefinedBehaviorSanitizer and under ThreadSanitizer; a report fails the run.
for preset in asan tsan; do
    step "core tests, $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    ctest --preset "$preset"
done

step "core tests, Clang and libc++"
# The core and its tests with Clang and libc++. GoogleTest is compiled from
# Debian's sources against libc++ first: the packaged library uses libstdc++.
libcxx=(-DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_CXX_FLAGS=-stdlib=libc++)
gtest_libcxx="$build_root/gtest-libc++"
if [ ! -f "$gtest_libcxx/lib/libgtest.a" ]; then
    cmake -S /usr/src/googletest -B "$build_root/gtest-libc++-build" -G Ninja "${libcxx[@]}" \
        -DBUILD_GMOCK=OFF -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$gtest_libcxx" -Wno-dev >/dev/null
    cmake --build "$build_root/gtest-libc++-build"
    cmake --install "$build_root/gtest-libc++-build" >/dev/null
fi
cmake -S . -B _build/core-tests-libc++ -G Ninja "${libcxx[@]}" -DCMAKE_PREFIX_PATH="$gtest_libcxx" \
    -DCORVANE_BUILD_TESTS=ON -DCORVANE_BUILD_EXTENSION=OFF -DCORVANE_WERROR=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build _build/core-tests-libc++
ctest --test-dir _build/core-tests-libc++ --output-on-failure

# What ships: the repaired wheel, in an environment of its own. Only pytest
# runs here, once, against it; the extension built from source above is
# compiled but not run, since the wheel is built from the same sources.
step "manylinux wheel"
bash scripts/wheel.sh -C cmake.define.CORVANE_WERROR=ON
step "pytest against the installed wheel"
wheel_env="$build_root/wheel-test"
rm -rf "$wheel_env"
python -m venv "$wheel_env"
mapfile -t requirements < <(pyproject_list project dependencies; pyproject_list project optional-dependencies test)
"$wheel_env/bin/python" -m pip install -q --only-binary=:all: "${requirements[@]}"

# From here on only the environment's own programs are on PATH: no compiler.
no_compiler=(env -u PYTHONPATH PATH="$wheel_env/bin")
if "${no_compiler[@]}" /bin/sh -c 'for tool in cc c++ gcc g++ clang clang++ zig; do command -v "$tool" && exit 0; done; exit 1'; then
    echo "a compiler is still on PATH" >&2
    exit 1
fi
"${no_compiler[@]}" python -m pip install -q --no-index --only-binary=:all: --find-links wheelhouse corvane
cd tests
"${no_compiler[@]}" python -c 'import corvane, sys; assert corvane.__file__.startswith(sys.prefix), corvane.__file__'
"${no_compiler[@]}" python -m pytest -p no:cacheprovider "$@"
step "done"
