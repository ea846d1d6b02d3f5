#!/usr/bin/env bash
# Runs Windows test programs under wine in a fresh Wine prefix, one after the other.
#   run-wine.sh PREFIX PROGRAM [ARGS...] [--then PROGRAM [ARGS...]]...
# PREFIX is removed and made anew (wineboot -i), so that the first program sees Wine's registry
# as a fresh installation has it; the next ones see what the earlier ones left in it. Stops at
# the first program that fails, with its status. WINE names the wine loader (wine64, or the
# 32-bit wine) when it is not on the PATH.
set -euo pipefail
prefix=$1
shift
wine=${WINE:-}
if [ -z "$wine" ] || [ ! -x "$wine" ]; then
  wine=$(command -v wine64 || command -v wine || ls /usr/lib/wine/wine64 2>/dev/null || true)
fi
if [ -z "$wine" ]; then
  echo "run-wine: wine64 not found (Debian package wine64)" >&2
  exit 2
fi
server=$(dirname "$wine")/wineserver
[ -x "$server" ] || server=$(dirname "$wine")/wineserver64
[ -x "$server" ] || server=$(command -v wineserver || true)

export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
rm -rf "$prefix"
mkdir -p "$(dirname "$prefix")"
"$wine" wineboot -i > /dev/null 2>&1 || true
# wineboot may return while processes it started still write the new prefix's registry: wait
# until the prefix's wineserver has ended, so that the program starts on a finished prefix.
if [ -n "$server" ]; then "$server" -w 2>/dev/null || true; fi
status=0
command=()
for arg in "$@" --then; do
  if [ "$arg" != --then ]; then command+=("$arg"); continue; fi
  "$wine" "${command[@]}" || { status=$?; break; }
  command=()
done
# The prefix's wineserver, started for this run, ends with it.
if [ -n "$server" ]; then "$server" -k 2>/dev/null || true; fi
exit $status
