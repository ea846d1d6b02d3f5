#!/usr/bin/env bash
# Builds the Windows DLLs and tests them (docs/windows.md):
#   msvc-x64   OLVantraApi.dll for x86_64-pc-windows-msvc (clang++, lld-link); export check
#   msvc-x86   OLVantraApi.dll for i686-pc-windows-msvc; export check
#   mingw-x64  OLDeviceManager.dll and the test program (mingw-w64 g++); the device manager's
#              export check and the test under wine64 against the msvc-x64 DLL
#   mingw-x86  the same for 32-bit Windows (i686-w64-mingw32), under wine32 against msvc-x86's
# in build/windows/ (or $OLV_WINDOWS_BUILD). Ends with "N passed, N failed" over the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${OLV_WINDOWS_BUILD:-$root/build/windows}

# The tools (clang, lld, llvm, mingw-w64, wine64, wine32:i386) are test packages of setup.sh.
bash scripts/setup.sh --tests
wine64=$(command -v wine64 || ls /usr/lib/wine/wine64)
wine32=$(ls /usr/lib/wine/wine 2>/dev/null || command -v wine)

configure() { # build-folder toolchain extra-options...
  local dir=$1 toolchain=$2
  shift 2
  cmake -S "$root" -B "$build/$dir" -G Ninja --toolchain "$root/cmake/$toolchain" \
        -DCMAKE_BUILD_TYPE=Release -DOLV_TESTS=OFF -DOLV_TOOLS=OFF -DOLV_WINDOWS_TESTS=ON \
        "$@" > /dev/null
}

configure msvc-x64 windows-x64-msvc.cmake
cmake --build "$build/msvc-x64" --target OLVantraApi
configure msvc-x86 windows-x86-msvc.cmake
cmake --build "$build/msvc-x86" --target OLVantraApi
configure mingw-x64 windows-x64-mingw.cmake -DOLV_WINE="$wine64" \
          -DOLV_API_DLL="$build/msvc-x64/bin/OLVantraApi.dll"
cmake --build "$build/mingw-x64" --target olv_wine_tests
configure mingw-x86 windows-x86-mingw.cmake -DOLV_WINE="$wine32" \
          -DOLV_API_DLL="$build/msvc-x86/bin/OLVantraApi.dll"
cmake --build "$build/mingw-x86" --target olv_wine_tests

passed=0 failed=0
for dir in msvc-x64 msvc-x86 mingw-x64 mingw-x86; do
  total=$(ctest --test-dir "$build/$dir" -N | sed -n 's/^Total Tests: //p')
  if ctest --test-dir "$build/$dir" --output-on-failure; then
    passed=$((passed + total))
  else
    # ctest names the failed tests; count them from its summary.
    bad=$(ctest --test-dir "$build/$dir" --rerun-failed -N | sed -n 's/^Total Tests: //p')
    passed=$((passed + total - bad))
    failed=$((failed + bad))
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
