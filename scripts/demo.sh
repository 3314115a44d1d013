#!/usr/bin/env bash
# Builds corvane and solves a generated instance, printing a short summary.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$project_root"

install_corvane ""
python examples/demo.py "$@"
