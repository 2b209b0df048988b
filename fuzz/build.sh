#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into OUT (default build-fuzz).
# The targets compile the plain reader sources directly: the CMake libraries
# also hold coroutine code that this clang cannot build.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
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

# The count-table scanner, cut out of world_status.cpp: its helpers in the
# anonymous namespace up to the end of build_count_table.
awk '
  /^namespace vdm \{/ && !started { started = 1 }
  started { print }
  started && /^CountTable build_count_table\(/ { in_fn = 1 }
  in_fn && /^\}/ { exit }
' "$root/src/services/world_status.cpp" >"$out/gen/count_table_body.inc"
grep -q '^CountTable build_count_table(' "$out/gen/count_table_body.inc" || {
  echo "build.sh: build_count_table not found in world_status.cpp" >&2; exit 1; }
{
  echo '#include "count_table_prelude.hpp"'
  cat "$out/gen/count_table_body.inc"
  echo '}  // namespace vdm'
} >"$out/gen/count_table.cpp"

common=(-std=c++20 -g -O1 -fno-omit-frame-pointer
        -I"$root/src" -I"$out/gen" -I"$here"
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

pids=()
build() {  # output, then the compiler arguments
  local o="$1"; shift
  "$CXX" "$@" -o "$o" &
  pids+=("$!")
}
wait_all() {
  local failed=0
  for p in "${pids[@]}"; do wait "$p" || failed=1; done
  pids=()
  [ "$failed" -eq 0 ] || { echo "build.sh: compilation failed" >&2; exit 1; }
}

# Product sources, instrumented for coverage but without the fuzzer's main.
sources=(platform/json platform/fs platform/text game/formats core/settings
         services/minisign services/semver services/release)
objs=()
for s in "${sources[@]}"; do
  o="$out/obj/${s//\//_}.o"
  stale "$o" "$root/src/$s.cpp" &&
    build "$o" "${common[@]}" "${san[@]}" -fsanitize=fuzzer-no-link -c "$root/src/$s.cpp"
  objs+=("$o")
done
o="$out/obj/count_table.o"
if [ ! -e "$o" ] || ! cmp -s "$out/gen/count_table.cpp" "$out/obj/count_table.cpp"; then
  cp "$out/gen/count_table.cpp" "$out/obj/count_table.cpp"
  rm -f "$o"
fi
wait_all
# The cut depends on how world_status.cpp is laid out; when it no longer
# builds on its own, only the count-table target is left out.
skip=()
if stale "$o" "$root/src/services/world_status.cpp" &&
   ! "$CXX" "${common[@]}" "${san[@]}" -fsanitize=fuzzer-no-link -c "$out/gen/count_table.cpp" \
       -o "$o"; then
  echo "build.sh: warning: count_table left out (world_status.cpp cut does not compile)" >&2
  rm -f "$o"
  skip+=(count_table)
fi

targets=()
for t in "$here"/fuzz_*.cpp; do
  name="$(basename "$t" .cpp)"
  name="${name#fuzz_}"
  [[ " ${skip[*]} " == *" $name "* ]] && continue
  target_objs=("${objs[@]}")
  [ "$name" = count_table ] && target_objs+=("$out/obj/count_table.o")
  relink=0
  stale "$out/$name" "$t" && relink=1
  for o in "${target_objs[@]}"; do [ "$o" -nt "$out/$name" ] && relink=1; done
  [ "$relink" -eq 1 ] &&
    build "$out/$name" "${common[@]}" "${san[@]}" -fsanitize=fuzzer "$t" "${target_objs[@]}" \
      -lcrypto -lpcre2-8 -lcurl
  targets+=("$name")
done
wait_all
printf '%s\n' "${targets[@]}" >"$out/targets.txt"
echo "built: ${targets[*]} in $out"
