#!/usr/bin/env bash
# Compares the export table of a DLL with a checked-in list of export names, and the list with
# the functions the headers declare for export (OLVANTRA_API or OLDM_API declarations).
#   check-exports.sh DLL EXPECTED-LIST HEADER...
# A C++ function's entry is its Microsoft-decorated name (?name@@Y...); a C function's entry is
# its plain name.
# A parameter type changed in the header changes the function's decorated name: the check then
# reports the name the list expects as missing and the DLL's new one beside it. Prints one line
# per difference and a closing "N passed, N failed" line; exits non-zero on any difference.
set -euo pipefail

if [ $# -lt 3 ]; then
  echo "usage: $0 DLL EXPECTED-LIST HEADER..." >&2
  exit 2
fi
dll=$1 list=$2
shift 2
readobj=${READOBJ:-$(command -v llvm-readobj || command -v llvm-readobj-14 || true)}
if [ -z "$readobj" ]; then
  echo "check-exports: llvm-readobj not found (Debian package llvm)" >&2
  exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

grep -v -e '^#' -e '^[[:space:]]*$' "$list" | sort > "$work/expected"
"$readobj" --coff-exports "$dll" | sed -n 's/^ *Name: \(..*\)$/\1/p' | sort > "$work/exported"

# Free functions of the headers: declarations that start with OLVANTRA_API or OLDM_API (after
# an optional extern "C"), comments and preprocessor lines left out, the name being the word
# before the first parenthesis.
for header in "$@"; do
  sed -e 's://.*$::' -e '/^[[:space:]]*#/d' "$header" | tr '\n' ' ' | tr ';{}' '\n\n\n'
done |
  sed -n 's/^[[:space:]]*\(extern "C"[[:space:]]*\)\{0,1\}\(OLVANTRA_API\|OLDM_API\)[^(]*[^A-Za-z0-9_(]\([A-Za-z_][A-Za-z0-9_]*\)[[:space:]]*(.*/\3/p' |
  sort -u > "$work/declared"
# The functions the list names: C++ ones by ?name@@Y..., C ones by their plain names; the other
# entries are class members and variables.
{ sed -n 's/^?\([A-Za-z_][A-Za-z0-9_]*\)@@Y.*/\1/p' "$work/expected"
  grep -E '^[A-Za-z_][A-Za-z0-9_]*$' "$work/expected" || true; } | sort > "$work/listed"

passed=0 failed=0
fail() { echo "FAIL $*"; failed=$((failed + 1)); }

while read -r name; do
  fail "header function $name has no name in $(basename "$list")"
done < <(comm -23 "$work/declared" "$work/listed")
while read -r name; do
  fail "$(basename "$list") names $name, which no header declares"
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
