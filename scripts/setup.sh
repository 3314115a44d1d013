# Sourced by the other scripts: makes sure everything the build and the tests
# need is installed, then puts the project's virtual environment first on PATH.
set -euo pipefail

project_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="$project_root/.venv"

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
    echo "corvane needs CPython 3.13 (python3.13 on PATH or a pyenv 3.13 build)" >&2
    return 1
}

install_system_packages() {
    local missing=()
    [ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
    [ ${#missing[@]} -eq 0 ] && return
    if [ "$(id -u)" -ne 0 ]; then
        echo "please install: ${missing[*]}" >&2
        return 1
    fi
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}

install_system_packages
if [ ! -x "$venv/bin/python" ]; then
    "$(find_python313)" -m venv "$venv"
fi
export PATH="$venv/bin:$PATH"
export PIP_DISABLE_PIP_VERSION_CHECK=1

# The build runs without isolation so that its CMake tree is reused between
# runs; its requirements come from pyproject.toml, so they are listed once.
build_requirements="$(python -c 'import tomllib; print("\n".join(tomllib.load(open("'"$project_root"'/pyproject.toml", "rb"))["build-system"]["requires"]))')"
mapfile -t build_requirements <<<"$build_requirements"
python -m pip install -q "${build_requirements[@]}" cmake ninja

install_corvane() {
    python -m pip install -q --no-build-isolation "$project_root$1"
}
