#!/usr/bin/env bash
# Builds a corvane wheel that installs without a compiler on any Linux with
# glibc 2.17 or newer, and writes it, tagged manylinux2014 by auditwheel, into
# wheelhouse/. Arguments go on to `pip wheel`, e.g. -C cmake.define.CORVANE_WERROR=ON.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$project_root"

prepare_venv
python -m pip install -q -r scripts/wheel-tools.txt

# Zig's default cache is under the home directory, which a CI machine may lack
# or not let us write; its libc++ for the target takes a minute to build once.
zig_cache_dir() {
    local dir="${XDG_CACHE_HOME:-${HOME:-/nonexistent}/.cache}/zig"
    if mkdir -p "$dir" 2>/dev/null && [ -w "$dir" ]; then
        echo "$dir"
    else
        echo "$build_root/zig-cache"
    fi
}
export ZIG_GLOBAL_CACHE_DIR="${ZIG_GLOBAL_CACHE_DIR:-$(zig_cache_dir)}"
export CXX="$project_root/scripts/zig-c++"
export CORVANE_ZIG_PYTHON="$venv/bin/python"

unrepaired="$build_root/wheel-unrepaired"
rm -rf "$unrepaired"
python -m pip wheel -q --no-build-isolation --no-deps -C "build-dir=$build_root/wheel-{wheel_tag}" \
    -w "$unrepaired" "$@" .

mkdir -p wheelhouse
rm -f wheelhouse/corvane-*.whl
# Fails rather than settle for a newer tag than manylinux2014.
if ! auditwheel repair -w wheelhouse --plat "manylinux2014_$(uname -m)" "$unrepaired"/corvane-*.whl \
    >"$build_root/auditwheel.log" 2>&1; then
    cat "$build_root/auditwheel.log" >&2
    exit 1
fi
wheel="$(echo wheelhouse/corvane-*.whl)"

# Nothing but the module's entry point may be exported: not the core, nor the
# C++ runtime linked into it.
python - "$wheel" <<'EOF'
import io, sys, zipfile
from elftools.elf.elffile import ELFFile

with zipfile.ZipFile(sys.argv[1]) as wheel:
    [module] = [name for name in wheel.namelist() if name.endswith(".so")]
    elf = ELFFile(io.BytesIO(wheel.read(module)))
    exported = sorted(
        symbol.name
        for symbol in elf.get_section_by_name(".dynsym").iter_symbols()
        if symbol["st_shndx"] != "SHN_UNDEF" and symbol["st_info"]["bind"] in ("STB_GLOBAL", "STB_WEAK")
    )
if exported != ["PyInit_corvane"]:
    sys.exit(f"{module} exports more than PyInit_corvane: {exported[:20]}")
EOF
echo "$wheel"
