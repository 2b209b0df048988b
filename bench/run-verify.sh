#!/bin/sh
# Verification throughput vs openssl/sha256sum, and a no-change check vs a stat walk.
# Usage: bench/run-verify.sh [build-dir] [extra bench_verify args, e.g. --mib 256 --runs 5]
set -e
build=${1:-build}
[ $# -gt 0 ] && shift
ninja -C "$build" bench_verify >/dev/null
exec "$build/bench/bench_verify" "$@"
