#!/bin/sh
# Runs the host fuzzer for FUZZ_SECONDS (60 by default) from the committed
# seeds, keeping what it learns in a scratch corpus beside the build.
#
#   run_fuzzer.sh FUZZER SEEDS WORKDIR
set -eu
fuzzer=$1 seeds=$2 work=$3
mkdir -p "$work/corpus" "$work/artifacts"
exec "$fuzzer" -max_total_time="${FUZZ_SECONDS:-60}" -max_len=300000 -timeout=20 \
	-rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
	"$work/corpus" "$seeds"
