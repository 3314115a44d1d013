# Sourced by the other scripts: the checks and steps they share, among them
# making the project's virtual environment .venv with CPython 3.13 and the
# Python build requirements.
set -euo pipefail

project_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="$project_root/.venv"
# Every build tree lives here; not "build/", which would shadow the `build`
# package for `python -m build` run from the checkout.
build_root="$project_root/_build"

find_python313() {
    if command -v python3.13 >/dev/null 2>&1 && python3.13 -c '' 2>/dev/null; then
        command -v python3.13
        return
    fi
    local candidate
    for candidate in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.13*/bin/python3.13; do
        if [ -x "$candidate" ]; then
            echo "$candidate"
            return
        fi
    done
    echo "corvane needs CPython 3.13: install it (python3.13 on PATH, or a pyenv 3.13 build)" >&2
    return 1
}

# Stops with what to install when something the build needs is missing, before
# CMake would stop with a message that does not say.
require_build_tools() {
    local compiler="" candidate
    for candidate in ${CXX:-c++ g++ clang++}; do
        if command -v "$candidate" >/dev/null 2>&1; then
            compiler="$candidate"
            break
        fi
    done
    if [ -z "$compiler" ]; then
        cat >&2 <<'EOF'
corvane is built from C++20 sources, and no C++ compiler was found (c++, g++
or clang++ on PATH, or $CXX). Install one, for example:
    Debian, Ubuntu:  apt-get install g++
    Fedora:          dnf install gcc-c++
    macOS:           xcode-select --install
EOF
        return 1
    fi
    if ! printf '#include <source_location>\n#include <span>\nauto here = std::source_location::current();\n' |
        "$compiler" -std=c++20 -fsyntax-only -x c++ - >/dev/null 2>&1; then
        echo "$compiler cannot compile C++20: corvane needs GCC 12 or Clang 16 (with its C++ library) or newer" >&2
        return 1
    fi
    local python
    python="$(find_python313)"
    if ! "$python" -c 'import os, sys, sysconfig; sys.exit(not os.path.isfile(os.path.join(sysconfig.get_path("include"), "Python.h")))'; then
        echo "the headers of CPython 3.13 are missing: install them (Debian, Ubuntu: apt-get install python3.13-dev)" >&2
        return 1
    fi
}

# Installs Debian packages as root, or says which are missing.
require_debian_packages() {
    local missing=() package
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return
    if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null 2>&1; then
        echo "please install: ${missing[*]}" >&2
        return 1
    fi
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}

# The requirements of one table of pyproject.toml, e.g. `pyproject_list
# build-system requires` or `pyproject_list project optional-dependencies test`.
pyproject_list() {
    python - "$project_root/pyproject.toml" "$@" <<'EOF'
import sys, tomllib
table = tomllib.load(open(sys.argv[1], "rb"))
for key in sys.argv[2:]:
    table = table[key]
print("\n".join(table))
EOF
}

# Makes .venv if it is missing, puts it first on PATH and installs the build
# requirements into it: the build runs without isolation so that its CMake
# tree is reused between runs, and they come from pyproject.toml, so they are
# listed once.
prepare_venv() {
    if [ ! -x "$venv/bin/python" ]; then
        "$(find_python313)" -m venv "$venv"
    fi
    export PATH="$venv/bin:$PATH"
    export PIP_DISABLE_PIP_VERSION_CHECK=1
    local build_requirements
    mapfile -t build_requirements < <(pyproject_list build-system requires)
    python -m pip install -q "${build_requirements[@]}" cmake ninja
}

# Builds and installs corvane into .venv; $1 names extras, e.g. "[test]".
# The CMake tree is kept in _build only here: a plain `pip install .` builds
# in a fresh temporary tree, so it never meets a cache another CMake wrote.
install_corvane() {
    python -m pip install -q --no-build-isolation -C "build-dir=$build_root/{wheel_tag}" "$project_root$1"
}
