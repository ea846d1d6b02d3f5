#!/usr/bin/env bash
# Sets up a fresh machine and runs every test: the unit and integration tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, then the Windows DLLs: their export names and
# the 64-bit DLL under wine64 (scripts/test-windows.sh); and the robustness checks: the tests
# under ThreadSanitizer and valgrind, and each fuzz target for 30 s (scripts/test-robustness.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --tests
cmake --preset default
cmake --build --preset default -j "$(nproc)"
ctest --preset default
bash scripts/test-robustness.sh
bash scripts/test-windows.sh
