#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into OUT (default build-fuzz).
# The targets compile the plain reader sources directly: the CMake libraries
# also hold coroutine code that this clang cannot build.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
out="${1:-$root/build-fuzz}"
mkdir -p "$out/gen/vdm" "$out/obj"
out="$(cd "$out" && pwd)"
CXX="${CXX:-clang++}"

# vdm/config.hpp, filled from the same values the CMake build uses.
cml="$root/CMakeLists.txt"
cache_value() { sed -n "s/^set($1 \"\\([^\"]*\\)\".*/\\1/p" "$cml" | head -n1; }
version="$(sed -n 's/^project([^ ]* VERSION \([0-9.]*\).*/\1/p' "$cml" | head -n1)"
sed -e "s|@VDM_PRODUCT_NAME@|$(cache_value VDM_PRODUCT_NAME)|g" \
    -e "s|@PROJECT_VERSION@|$version|g" \
    -e "s|@VDM_IDENTIFIER@|$(cache_value VDM_IDENTIFIER)|g" \
    -e "s|@VDM_DESCRIPTION@|$(cache_value VDM_DESCRIPTION)|g" \
    -e "s|@VDM_ASSET_HOST@|$(cache_value VDM_ASSET_HOST)|g" \
    -e "s|@VDM_STATUS_PAGE_URL@|$(cache_value VDM_STATUS_PAGE_URL)|g" \
    -e "s|@VDM_UPDATE_PUBKEY@|$(cache_value VDM_UPDATE_PUBKEY)|g" \
    -e "s|@CMAKE_SOURCE_DIR@|$root|g" \
    "$root/cmake/config.hpp.in" >"$out/gen/vdm/config.hpp.new"
cmp -s "$out/gen/vdm/config.hpp.new" "$out/gen/vdm/config.hpp" 2>/dev/null ||
  mv "$out/gen/vdm/config.hpp.new" "$out/gen/vdm/config.hpp"
rm -f "$out/gen/vdm/config.hpp.new"

common=(-std=c++20 -g -O1 -fno-omit-frame-pointer
        -I"$root/src" -I"$root/tests" -I"$out/gen" -I"$here"
        -DASIO_STANDALONE -DASIO_NO_DEPRECATED -DASIO_DISABLE_STD_ALIGNED_ALLOC)
san=(-fsanitize=address,undefined -fno-sanitize-recover=undefined)

# Rebuilds an output when it is missing or older than its source, any
# project header, this script or the generated config.
stale() {
  local o="$1" src="$2"
  [ -e "$o" ] || return 0
  [ "$src" -nt "$o" ] || [ "$0" -nt "$o" ] || [ "$out/gen/vdm/config.hpp" -nt "$o" ] && return 0
  [ -n "$(find "$root/src" "$here" -name '*.hpp' -newer "$o" -print -quit)" ]
}

# At most VDM_FUZZ_BUILD_JOBS compilers at once (default 4): each clang with
# the sanitizers takes a good share of memory.
build_jobs="${VDM_FUZZ_BUILD_JOBS:-4}"
pids=()
failed=0
build() {  # output, then the compiler arguments
  local o="$1"; shift
  if [ "${#pids[@]}" -ge "$build_jobs" ]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
  "$CXX" "$@" -o "$o" &
  pids+=("$!")
}
wait_all() {
  for p in "${pids[@]}"; do wait "$p" || failed=1; done
  pids=()
  [ "$failed" -eq 0 ] || { echo "build.sh: compilation failed" >&2; exit 1; }
}

# Product sources, instrumented for coverage but without the fuzzer's main.
sources=(base/json base/fs base/text base/disk formats/page_message base/regex
         formats/formats store/sha256 store/finalize formats/settings formats/command_args
         formats/minisign formats/semver formats/release formats/count_table
         formats/feed_servers)
objs=()
for s in "${sources[@]}"; do
  o="$out/obj/${s//\//_}.o"
  stale "$o" "$root/src/$s.cpp" &&
    build "$o" "${common[@]}" "${san[@]}" -fsanitize=fuzzer-no-link -c "$root/src/$s.cpp"
  objs+=("$o")
done
wait_all

targets=()
for t in "$here"/fuzz_*.cpp; do
  name="$(basename "$t" .cpp)"
  name="${name#fuzz_}"
  relink=0
  stale "$out/$name" "$t" && relink=1
  for o in "${objs[@]}"; do [ "$o" -nt "$out/$name" ] && relink=1; done
  [ "$relink" -eq 1 ] &&
    build "$out/$name" "${common[@]}" "${san[@]}" -fsanitize=fuzzer "$t" "${objs[@]}" \
      -lcrypto -lpcre2-8 -lcurl -lbrotlidec
  targets+=("$name")
done
wait_all
printf '%s\n' "${targets[@]}" >"$out/targets.txt"
echo "built: ${targets[*]} in $out"
