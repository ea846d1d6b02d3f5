#!/usr/bin/env bash
# The Windows SDK zip as an application developer gets it (docs/sdk.md):
#   sdk-example.sh ZIP WORK [REGISTER]
# - the zip holds exactly the DLLs, the program database, the import library, the header and
#   the README, in one folder; the DLL names its program database, the import library is
#   OLVantraApi.dll's;
# - with REGISTER (the wine test program, which registers the virtual card in Wine's SetupAPI):
#   tools/examples built against the zip's import library and header with the Microsoft-ABI
#   toolchain of the zip's architecture, the zip's DLLs beside it, and run under wine on the
#   virtual card.
# WORK is made anew. WINE names the wine loader (run-wine.sh).
set -euo pipefail
zip=$1 work=$2 register=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
readobj=$(command -v llvm-readobj || command -v llvm-readobj-14)
nm=$(command -v llvm-nm || command -v llvm-nm-14)
fail() { echo "sdk-example: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/unpacked"
(cd "$work/unpacked" && cmake -E tar xf "$zip")
name=$(basename "$zip" .zip)
sdk=$work/unpacked/$name
[ -d "$sdk" ] || fail "the zip has no folder $name"

expected="README.txt
bin/OLDeviceManager.dll
bin/OLVantraApi.dll
bin/OLVantraApi.pdb
include/OLVantraApi.h
lib/OLVantraApi.lib"
actual=$(cd "$work/unpacked" && find . -type f | sed 's|^\./||' | sort)
[ "$actual" = "$(printf '%s\n' "$expected" | sed "s|^|$name/|")" ] ||
  fail "the zip holds"$'\n'"$actual"$'\n'"expected"$'\n'"$expected (in $name/)"

# (Each tool's output is read whole before it is searched: grep -q may stop reading early.)
debug=$("$readobj" --coff-debug-directory "$sdk/bin/OLVantraApi.dll")
grep -q 'PDBFileName:.*OLVantraApi\.pdb' <<< "$debug" || fail "OLVantraApi.dll does not name OLVantraApi.pdb"
symbols=$("$nm" "$sdk/lib/OLVantraApi.lib" 2> /dev/null)
grep -q '__imp_?OL_VTSetTuner@@' <<< "$symbols" || fail "lib/OLVantraApi.lib does not import OL_VTSetTuner"
for dll in OLVantraApi OLDeviceManager; do
  imports=$("$readobj" --coff-imports "$sdk/bin/$dll.dll" | sed -n 's/^ *Name: \(.*\.dll\)$/\1/Ip')
  others=$(grep -viE '^(kernel32|msvcrt|advapi32|setupapi|OLDeviceManager)\.dll$' <<< "$imports" || true)
  [ -z "$others" ] || fail "$dll.dll needs DLLs beyond Windows' own and msvcrt.dll: $others"
done
echo "sdk-example: the zip's contents are as expected"
[ -n "$register" ] || exit 0

# The example, as a separate project against the unpacked SDK.
machine=$("$readobj" --file-headers "$sdk/bin/OLVantraApi.dll" | sed -n 's/^Arch: //p')
case $machine in
  x86_64) toolchain=windows-x64-msvc.cmake ;;
  i386) toolchain=windows-x86-msvc.cmake ;;
  *) fail "OLVantraApi.dll is for $machine" ;;
esac
cmake -S "$root/tools/examples" -B "$work/build" -G Ninja --toolchain "$root/cmake/$toolchain" \
      -DCMAKE_BUILD_TYPE=Release -DOLV_EXAMPLES_FIND=sdk -DOLV_SDK_DIR="$sdk" \
      -DCMAKE_PROJECT_INCLUDE="$here/sdk-example/project.cmake" > "$work/configure.log" ||
  { cat "$work/configure.log"; fail "the example does not configure"; }
cmake --build "$work/build" > "$work/build.log" || { cat "$work/build.log"; fail "the example does not build"; }
imports=$("$readobj" --coff-imports "$work/build/list_interfaces.exe")
grep -q 'Name: OLVantraApi.dll' <<< "$imports" || fail "list_interfaces.exe does not import OLVantraApi.dll"

# The program and the DLLs it ships with, in a folder of their own.
mkdir -p "$work/app"
cp "$work/build/list_interfaces.exe" "$sdk/bin/OLVantraApi.dll" "$sdk/bin/OLDeviceManager.dll" "$work/app/"
status=0
bash "$here/run-wine.sh" "$work/wineprefix" "$register" --register-virtual-card \
     --then "$work/app/list_interfaces.exe" > "$work/output.txt" 2>&1 || status=$?
cat "$work/output.txt"
[ "$status" -eq 0 ] || fail "list_interfaces.exe ended with $status"
grep -q '^1 interface' "$work/output.txt" || fail "the example did not count one interface"
grep -q '^interface 0: open, 2 tuners' "$work/output.txt" || fail "the example did not open the virtual card"
echo "sdk-example: the example ran on the virtual card"
