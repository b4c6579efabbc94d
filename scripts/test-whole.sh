#!/usr/bin/env bash
# Runs every test program of the build whole, side by side, each in an order shuffled by one seed:
# ctest gives each test a process of its own, so a test that leans on what another left in the
# process (or breaks what the next one needs) shows only here. Run after a build, as root, like
# the tests; scripts/test.sh runs it after ctest.
#
#   scripts/test-whole.sh [seed]     # the seed of gtest's shuffle, 1-99999; random by default
set -euo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
list="$src/build/tests/test_programs.txt"
logs="$src/build/Testing/whole"
# A program whole takes about 3 minutes on 2 busy cores; this bounds one that hangs.
limit=${OMBREL_WHOLE_RUN_LIMIT:-1500}

seed=${1:-$((RANDOM % 99999 + 1))}
if ! [[ "$seed" =~ ^[0-9]+$ ]] || [ "$seed" -lt 1 ] || [ "$seed" -gt 99999 ]; then
    echo "$(basename "$0"): the seed is a number from 1 to 99999, not '$seed'" >&2
    exit 2
fi
if [ ! -f "$list" ]; then
    echo "$(basename "$0"): $list is missing: build first (scripts/build.sh)" >&2
    exit 2
fi

# The folder, environment and programs that the build lists (the same that ctest uses).
dir=
environment=()
programs=()
while read -r kind value; do
    case "$kind" in
        dir) dir=$value ;;
        env) environment+=("$value") ;;
        program) programs+=("$value") ;;
    esac
done <"$list"

rm -rf "$logs"
mkdir -p "$logs"
echo "Every test program whole, side by side, shuffled with seed $seed"
echo "(one again: cd $dir && ${environment[*]} <program> --gtest_shuffle --gtest_random_seed=$seed)"
start=$SECONDS
pids=()
for program in "${programs[@]}"; do
    (cd "$dir" && exec timeout --kill-after=30 "$limit" env "${environment[@]}" \
        "$program" --gtest_shuffle --gtest_random_seed="$seed") \
        >"$logs/$(basename "$program").log" 2>&1 &
    pids+=($!)
done

# The count on gtest's closing line that starts with `mark` ("PASSED", "FAILED", "SKIPPED").
count() {
    sed -n "s/^\[  *$1  *\] \([0-9][0-9]*\) tests\?[,.]\?\( listed below:\)\?$/\1/p" "$2" | tail -n 1
}

passed=0
failed=0
skipped=0
broken=0
for i in "${!programs[@]}"; do
    name=$(basename "${programs[$i]}")
    log="$logs/$name.log"
    status=0
    wait "${pids[$i]}" || status=$?
    p=$(count PASSED "$log")
    f=$(count FAILED "$log")
    s=$(count SKIPPED "$log")
    passed=$((passed + ${p:-0}))
    failed=$((failed + ${f:-0}))
    skipped=$((skipped + ${s:-0}))
    if [ "$status" -eq 0 ]; then
        echo "  $name: ${p:-0} passed, ${s:-0} skipped"
        continue
    fi
    broken=$((broken + 1))
    if [ -n "$f" ] && [ "$status" -eq 1 ]; then
        echo "  $name: ${f} failed; their output:"
        # Each failed test from its start line to its end line.
        awk '/^\[ RUN      \]/ { buffer = "" } { buffer = buffer $0 "\n" }
             /^\[  FAILED  \] .* \([0-9]+ ms\)$/ { printf "%s", buffer; buffer = "" }' "$log"
    else
        if [ "$status" -eq 124 ]; then
            echo "  $name: not finished within $limit s; its last lines:"
        else
            echo "  $name: ended with status $status; its last lines:"
        fi
        tail -n 40 "$log"
        [ -n "$f" ] || failed=$((failed + 1))
    fi
done
echo "Whole runs took $((SECONDS - start)) s; their output is in $logs"
echo "whole: $passed passed, $failed failed, $skipped skipped"
[ "$broken" -eq 0 ]
