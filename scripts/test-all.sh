#!/usr/bin/env bash
# Sets up a fresh machine and runs every test: the unit and integration tests under
# AddressSanitizer and UndefinedBehaviorSanitizer; the robustness checks: the tests under
# ThreadSanitizer and valgrind, and each fuzz target for 30 s (scripts/test-robustness.sh); the
# Windows DLLs: their export names, the 64-bit DLL under wine64 and the 32-bit one under wine32,
# the SDK zips and the example against the zip (scripts/test-windows.sh); and the Linux SDK: the
# installed prefix, the examples with find_package and pkg-config, the Debian package
# (scripts/test-sdk.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --tests
cmake --preset default
cmake --build --preset default -j "$(nproc)"
ctest --preset default
bash scripts/test-robustness.sh
bash scripts/test-windows.sh
bash scripts/test-sdk.sh
