#!/bin/sh
# Clean-install benchmark: engine vs aria2c -j8 + openssl, peak RSS, refetch after a kill.
# Usage: bench/run-install.sh [build-dir] [extra bench_install args, e.g. --mib 256]
set -e
build=${1:-build}
[ $# -gt 0 ] && shift
ninja -C "$build" bench_install vdm-update >/dev/null
exec "$build/bench/bench_install" --engine "$build/tools/vdm-update" "$@"
