#!/bin/sh
# Runs a fuzzer for FUZZ_SECONDS (else SECONDS, else 60) from the committed
# seeds, keeping what it learns in a scratch corpus beside the build.
#
#   run_fuzzer.sh FUZZER SEEDS WORKDIR [SECONDS]
set -eu
fuzzer=$1 seeds=$2 work=$3 seconds=${4:-60}
mkdir -p "$work/corpus" "$work/artifacts"
exec "$fuzzer" -max_total_time="${FUZZ_SECONDS:-$seconds}" -max_len=300000 -timeout=20 \
	-rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
	"$work/corpus" "$seeds"
