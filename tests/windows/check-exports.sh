#!/usr/bin/env bash
# Compares the export table of a DLL with a checked-in list of Microsoft-decorated names, and
# the list with the functions declared in the public header.
#   check-exports.sh DLL EXPECTED-LIST HEADER
# A parameter type changed in the header changes the function's decorated name: the check then
# reports the name the list expects as missing and the DLL's new one beside it. Prints one line
# per difference and a closing "N passed, N failed" line; exits non-zero on any difference.
set -euo pipefail

if [ $# -ne 3 ]; then
  echo "usage: $0 DLL EXPECTED-LIST HEADER" >&2
  exit 2
fi
dll=$1 list=$2 header=$3
readobj=${READOBJ:-$(command -v llvm-readobj || command -v llvm-readobj-14 || true)}
if [ -z "$readobj" ]; then
  echo "check-exports: llvm-readobj not found (Debian package llvm)" >&2
  exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

grep -v -e '^#' -e '^[[:space:]]*$' "$list" | sort > "$work/expected"
"$readobj" --coff-exports "$dll" | sed -n 's/^ *Name: \(..*\)$/\1/p' | sort > "$work/exported"

# Free functions of the header: declarations that start with OLVANTRA_API, comments and
# preprocessor lines left out, the name being the word before the first parenthesis.
sed -e 's://.*$::' -e '/^[[:space:]]*#/d' "$header" | tr '\n' ' ' | tr ';' '\n' |
  sed -n 's/^[[:space:]]*OLVANTRA_API[^(]*[^A-Za-z0-9_(]\([A-Za-z_][A-Za-z0-9_]*\)[[:space:]]*(.*/\1/p' |
  sort -u > "$work/declared"
# The functions the list names (?name@@Y...), and the other entries (class members, variable).
sed -n 's/^?\([A-Za-z_][A-Za-z0-9_]*\)@@Y.*/\1/p' "$work/expected" | sort > "$work/listed"

passed=0 failed=0
fail() { echo "FAIL $*"; failed=$((failed + 1)); }

while read -r name; do
  fail "header function $name has no name in $(basename "$list")"
done < <(comm -23 "$work/declared" "$work/listed")
while read -r name; do
  fail "$(basename "$list") names $name, which the header does not declare"
done < <(comm -13 "$work/declared" "$(sort -u "$work/listed" > "$work/listed-once"; echo "$work/listed-once")")
while read -r name; do
  fail "$(basename "$list") names $name twice"
done < <(uniq -d "$work/listed")

while read -r name; do
  base=${name%%@@*}
  others=$(grep -F -x -v "$name" "$work/exported" | grep -F "$base@@" || true)
  if [ -n "$others" ]; then
    fail "missing export $name; the DLL exports $(echo $others) instead"
  else
    fail "missing export $name"
  fi
done < <(comm -23 "$work/expected" "$work/exported")
while read -r name; do
  fail "unexpected export $name"
done < <(comm -13 "$work/expected" "$work/exported")
passed=$(comm -12 "$work/expected" "$work/exported" | wc -l)

echo "exports of $(basename "$dll") against $(basename "$list"):" \
  "$(wc -l < "$work/expected") expected, $(wc -l < "$work/exported") exported"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
