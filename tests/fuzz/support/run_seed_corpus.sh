#!/bin/sh
# run_seed_corpus.sh PROGRAM SECONDS CORPUS: a short run of a fuzz target over its seed corpus.
# The inputs the run finds and the input that made it fail go into a folder of their own under
# TMPDIR, never into the seed corpus or the build tree; the folder is removed when the run passes
# and kept, its path printed, when it fails, so the failing input can be replayed.
set -u
program=$1
seconds=$2
corpus=$3
scratch=$(mktemp -d "${TMPDIR:-/tmp}/fuzz-run.XXXXXX") || exit 1
ASAN_OPTIONS=detect_leaks=1 "$program" -max_total_time="$seconds" -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$scratch/" "$scratch" "$corpus"
status=$?
if [ "$status" -eq 0 ]; then
    rm -rf "$scratch"
else
    echo "the failing input and the inputs found are kept in $scratch" >&2
fi
exit "$status"
