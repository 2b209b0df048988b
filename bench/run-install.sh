#!/bin/sh
# Clean-install benchmark: engine vs curl --parallel 8 + sha256sum, peak RSS,
# the no-change check vs find -printf, refetch after a kill.
# Usage: bench/run-install.sh [build-dir] [extra bench_install args, e.g. --small 20000]
set -e
build=${1:-build}
[ $# -gt 0 ] && shift
# nginx serves the release for --nginx 1; the bench alone uses it.
case " $* " in
  *" --nginx 1 "*) command -v nginx >/dev/null ||
    { echo "run-install.sh: --nginx 1 needs nginx: apt-get install nginx-light" >&2; exit 2; } ;;
esac
ninja -C "$build" bench_install vdm-update vdm-check >/dev/null
exec "$build/bench/bench_install" --engine "$build/tools/vdm-update" --check "$build/tools/vdm-check" "$@"
