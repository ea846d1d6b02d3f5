#!/usr/bin/env bash
# The robustness checks beyond the sanitizer test run (docs/robustness.md):
#   tsan      the unit and integration tests under ThreadSanitizer (preset tsan)
#   fuzz      each libFuzzer target for FUZZ_SECONDS (default 30) over its seeds (preset fuzz)
#   valgrind  every test program under valgrind's memcheck (preset valgrind)
# Usage: scripts/test-robustness.sh [tsan] [fuzz] [valgrind]   (all three when none is named)
# Prints one line per check and a summary; exits non-zero when any check failed.
set -uo pipefail
cd "$(dirname "$0")/.."
# The virtual card in-process, as ctest gives the tests (tests/test_environment.cmake); the
# valgrind check runs the test programs itself.
export OLVANTRA_VCARD_SERVICE=${OLVANTRA_VCARD_SERVICE:-off}

jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-30}
logs=build/robustness-logs
mkdir -p "$logs"
failed=()
passed=()

note() { printf '== robustness: %s\n' "$*"; }
record() { # name status
    if [ "$2" -eq 0 ]; then passed+=("$1"); note "$1: passed"; else failed+=("$1"); note "$1: FAILED"; fi
}
# Runs a command with its output in a log, shown when it fails.
logged() { # name log command...
    local name=$1 log=$2
    shift 2
    if "$@" >"$log" 2>&1; then return 0; fi
    note "$name failed, last lines of $log:"
    tail -n 60 "$log"
    return 1
}

build() { # preset
    logged "configure $1" "$logs/$1-configure.log" cmake --preset "$1" &&
        logged "build $1" "$logs/$1-build.log" cmake --build --preset "$1" -j "$jobs"
}

run_tsan() {
    build tsan || return 1
    if ! ctest --test-dir build/tsan -N -R '^ConcurrencyTest\.' | grep -q "Total Tests: [1-9]"; then
        note "the concurrency tests are not in the suite (tests/robustness is not built)"
        return 1
    fi
    # halt_on_error: the first report fails the test that caused it.
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
        logged "tsan tests" "$logs/tsan-tests.log" ctest --preset tsan -j "$jobs" || return 1
    grep -E "tests passed|tests failed" "$logs/tsan-tests.log"
}

run_fuzz() {
    build fuzz || return 1
    local targets=() status=0
    for binary in build/fuzz/bin/*_fuzzer; do targets+=("$(basename "$binary")"); done
    if [ ${#targets[@]} -eq 0 ]; then note "no fuzz targets were built"; return 1; fi
    rm -rf build/fuzz/runs && mkdir -p build/fuzz/runs
    # One target per core at a time. Each writes what it finds into a corpus of its own run and
    # reads the seeds of the repository (left unchanged); a crash leaves its input as an
    # artifact under build/fuzz/runs.
    printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c '
        target={} seconds=$1
        mkdir -p build/fuzz/runs/$target
        if build/fuzz/bin/$target -max_total_time=$seconds -timeout=10 -rss_limit_mb=2048 \
               -print_final_stats=1 -artifact_prefix=build/fuzz/runs/$target- \
               build/fuzz/runs/$target fuzz/corpus/$target >build/fuzz/runs/$target.log 2>&1; then
            echo "$target: $(grep -Eo "stat::number_of_executed_units: *[0-9]+" \
                build/fuzz/runs/$target.log | grep -Eo "[0-9]+") runs in ${seconds} s, no crash"
        else
            echo "$target: CRASHED (build/fuzz/runs/$target.log)"
            grep -E -A30 "ERROR|check failed|deadly signal" build/fuzz/runs/$target.log | head -n 60
            exit 1
        fi' _ "$fuzz_seconds" || status=1
    return $status
}

run_valgrind() {
    build valgrind || return 1
    # Every test program once, whole, in the folder and with the environment CTest gives its
    # tests. Memory errors and definite or indirect leaks fail the run.
    ctest --test-dir build/valgrind --show-only=json-v1 >"$logs/valgrind-tests.json" || return 1
    python3 - "$logs/valgrind-tests.json" >"$logs/valgrind-programs.txt" <<'EOF' || return 1
import json, sys
seen = {}
for test in json.load(open(sys.argv[1]))["tests"]:
    command = test.get("command")
    if not command or not command[0].endswith("_tests"):
        continue  # script checks: export names, the replacement device manager's run
    props = {p["name"]: p["value"] for p in test.get("properties", [])}
    seen.setdefault(command[0], (props.get("WORKING_DIRECTORY", "."),
                                 " ".join(props.get("ENVIRONMENT", []))))
for program, (folder, env) in sorted(seen.items()):
    print(f"{program}|{folder}|{env}")
EOF
    if [ ! -s "$logs/valgrind-programs.txt" ]; then note "no test programs found"; return 1; fi
    mkdir -p "$logs/valgrind"
    xargs -d '\n' -n 1 -P "$jobs" bash -c '
        IFS="|" read -r program folder env <<<"$2"
        log=$1/$(basename "$program").log
        if (cd "$folder" && env $env valgrind --error-exitcode=99 --leak-check=full \
                --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
                --track-origins=yes --num-callers=30 "$program" --gtest_brief=1) >"$log" 2>&1; then
            echo "$(basename "$program"): clean"
        else
            echo "$(basename "$program"): FAILED ($log)"
            grep -E -B2 -A25 "Invalid|uninitialised|definitely lost|indirectly lost|FAILED|Mismatched" \
                "$log" | head -n 80
            exit 1
        fi' _ "$PWD/$logs/valgrind" <"$logs/valgrind-programs.txt"
}

checks=("$@")
[ ${#checks[@]} -eq 0 ] && checks=(tsan fuzz valgrind)
for check in "${checks[@]}"; do
    case $check in
    tsan | fuzz | valgrind)
        note "$check: starting"
        start=$SECONDS
        "run_$check"
        status=$?
        note "$check took $((SECONDS - start)) s"
        record "$check" $status
        ;;
    *)
        echo "unknown check: $check (tsan, fuzz, valgrind)" >&2
        exit 2
        ;;
    esac
done

note "passed: ${passed[*]:-none}; failed: ${failed[*]:-none}"
[ ${#failed[@]} -eq 0 ]
