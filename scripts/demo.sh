#!/usr/bin/env bash
# Builds corvane into .venv and solves a generated instance, printing a short
# summary. Needs only CPython 3.13, a C++20 compiler and the network for pip.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$project_root"

require_build_tools
prepare_venv
install_corvane ""
python examples/demo.py "$@"

cat <<'TEXT'

corvane is installed in .venv. Run the other examples with its interpreter:
    .venv/bin/python examples/quickstart.py
or activate it first (source .venv/bin/activate), then use python as usual.
TEXT
