#!/usr/bin/env bash
# Builds the Windows DLLs and tests them (docs/windows.md):
#   msvc-x64   OLVantraApi.dll for x86_64-pc-windows-msvc (clang++, lld-link); export check
#   msvc-x86   OLVantraApi.dll for i686-pc-windows-msvc; export check (wine64 cannot run it)
#   mingw-x64  OLDeviceManager.dll, the spy and the test programs (mingw-w64 g++); the device
#              manager's export check and the tests under wine
# in build/windows/ (or $OLV_WINDOWS_BUILD). Ends with "N passed, N failed" over the five tests.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${OLV_WINDOWS_BUILD:-$root/build/windows}

# The tools, each with the Debian package that brings it.
wine=$(command -v wine64 || ls /usr/lib/wine/wine64 2>/dev/null || true)
missing=()
for tool in cmake:cmake ninja:ninja-build clang++:clang lld-link:lld llvm-readobj:llvm \
            llvm-dlltool:llvm x86_64-w64-mingw32-g++-posix:mingw-w64; do
  command -v "${tool%%:*}" > /dev/null || missing+=("${tool#*:}")
done
[ -f /usr/i686-w64-mingw32/include/windows.h ] || missing+=(mingw-w64)
[ -n "$wine" ] || missing+=(wine64)
if [ ${#missing[@]} -gt 0 ]; then
  mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u)
  if [ "$(id -u)" -ne 0 ]; then
    echo "test-windows: these Debian packages are missing: ${missing[*]}" >&2
    echo "test-windows: install them as root (apt-get install ${missing[*]})" \
         "or run this script as root" >&2
    exit 1
  fi
  echo "test-windows: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" > /dev/null
  wine=$(command -v wine64 || ls /usr/lib/wine/wine64)
fi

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
configure mingw-x64 windows-x64-mingw.cmake -DOLV_WINE="$wine" \
          -DOLV_API_DLL="$build/msvc-x64/bin/OLVantraApi.dll"
cmake --build "$build/mingw-x64" --target olv_wine_tests olv_wine_spy

passed=0 failed=0
for dir in msvc-x64 msvc-x86 mingw-x64; do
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
