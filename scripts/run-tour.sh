#!/usr/bin/env bash
# Sets up a fresh machine, builds olvt and the libraries (release preset) and runs olvt's tour on the virtual card.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release
cmake --build --preset release -j "$(nproc)" --target olvt
build/release/bin/olvt tour
