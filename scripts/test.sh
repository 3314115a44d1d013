#!/usr/bin/env bash
# Builds corvane and runs every test: the core's GoogleTest suite, plain and
# under sanitizers, then pytest.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$project_root"

install_corvane "[test]"

cmake -S . -B build/core-tests -G Ninja -DCORVANE_BUILD_TESTS=ON -DCORVANE_BUILD_EXTENSION=OFF \
    -DCORVANE_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/core-tests
ctest --test-dir build/core-tests --output-on-failure

# The core and its tests again, under AddressSanitizer with
# UndefinedBehaviorSanitizer and under ThreadSanitizer; a report fails the run.
for preset in asan tsan; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    ctest --preset "$preset"
done

python -m pytest tests "$@"
