#!/usr/bin/env bash
# Builds libFuzzer targets and runs them for a while:
#   fuzz/run.sh TARGET [SECONDS]   one target (default 60 seconds)
#   fuzz/run.sh all SECONDS        every target, one after the other, as a smoke run; fails when any target
#                                  does not build or finds a fault, after all have had their turn
# Needs clang-14 and libclang-rt-14-dev. Objects, binaries, logs, crash inputs and the growing corpora go
# to $FUZZ_WORK (default: a folder of this checkout's own under the system's temporary directory); objects
# are reused while their sources are unchanged. fuzz/TARGET.dict and the seed inputs in fuzz/TARGET_seeds/
# are used when present.
set -euo pipefail
cd "$(dirname "$0")/.."

allTargets=(flags json_read logline router decode homepath request)
usage="usage: fuzz/run.sh TARGET [SECONDS] | fuzz/run.sh all SECONDS  (targets: ${allTargets[*]})"
target=${1:?$usage}
# One folder per checkout, so that two checkouts never take each other's objects for up to date.
work=${FUZZ_WORK:-${TMPDIR:-/tmp}/dirgate-fuzz-$(pwd | cksum | cut -d' ' -f1)}

# Sets sources, libs and maxLen for a target.
describe() {
  libs=()
  maxLen=4096
  case "$1" in
    flags) sources=(fuzz/flags_fuzz.cpp base/flags.cpp base/pathclean.cpp dirgate/config.cpp) ;;
    # Boost.JSON (libboost-json-dev) serves only as the reference parser of the comparison.
    json_read) sources=(fuzz/json_read_fuzz.cpp base/json_read.cpp base/json_write.cpp base/unicode.cpp)
               libs=(-lboost_json)
               maxLen=8192 ;;  # the largest request body the service reads
    logline) sources=(fuzz/logline_fuzz.cpp slogger/json.cpp slogger/logger.cpp slogger/slogger.cpp base/json_write.cpp)
             libs=(-lboost_json) ;;
    router) sources=(fuzz/router_fuzz.cpp net/router.cpp net/http.cpp base/pathclean.cpp) ;;
    # Boost.JSON serves as the reference for where a body's first value ends.
    decode) sources=(fuzz/decode_fuzz.cpp dirgate/decode.cpp dirgate/respond.cpp dirgate/paths.cpp dirgate/errors.cpp base/pathclean.cpp net/http.cpp base/json_read.cpp base/json_write.cpp
                     base/unicode.cpp)
            libs=(-lboost_json)
            maxLen=9000 ;;  # past the 8192-byte limit, so the bytes beyond it are tried too
    homepath) sources=(fuzz/homepath_fuzz.cpp dirgate/paths.cpp dirgate/errors.cpp base/pathclean.cpp) ;;
    # Everything of the service but the listener, the start-up and the signals: the server's own session
    # runs over an in-memory stream. Boost.JSON only checks that answers parse.
    request) sources=(fuzz/request_fuzz.cpp dirgate/api.cpp dirgate/cleanup.cpp dirgate/errors.cpp dirgate/idle.cpp
                      dirgate/keepalive.cpp dirgate/list.cpp dirgate/marker.cpp dirgate/paths.cpp dirgate/project.cpp
                      dirgate/project_api.cpp dirgate/decode.cpp dirgate/respond.cpp dirgate/stat.cpp
                      dirgate/tokenless.cpp net/http.cpp net/router.cpp net/target.cpp net/wire.cpp net/workers.cpp
                      base/fs.cpp base/json_read.cpp base/json_write.cpp base/pathclean.cpp base/unicode.cpp
                      slogger/json.cpp slogger/logger.cpp slogger/slogger.cpp)
             libs=(-lboost_json)
             maxLen=12000 ;;  # room for a whole request with a body past its limit
    *) echo "fuzz/run.sh: unknown target '$1'" >&2; echo "$usage" >&2; return 2 ;;
  esac
}

# clang 14 cannot emit UBSan's function-type check for coroutines ("Cannot represent a difference across
# sections"), which the server's session is made of; every other undefined-behaviour check stays.
compileFlags=(-std=c++20 -fsanitize=fuzzer,address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined
              -g -O1 -I. -DBOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=8)  # as CMakeLists.txt sets it

# Whether the file is newer than this script and than every project file its dependency list names.
upToDate() {
  local out=$1 deps=$2 f
  [[ -f $out && -f $deps && ! fuzz/run.sh -nt $out ]] || return 1
  for f in $(sed -e 's/\\$//' -e '1s/^[^:]*://' "$deps"); do
    [[ $f -nt $out ]] && return 1
  done
  return 0
}

# Compiles each source once into $work/obj, where the targets share it, and again only when it or one of
# the project headers it includes changed; then links the target.
build() {
  describe "$1"
  mkdir -p "$work/$1-corpus"
  local src obj objects=()
  for src in "${sources[@]}"; do
    obj="$work/obj/${src%.cpp}.o"
    objects+=("$obj")
    upToDate "$obj" "${obj%.o}.d" && continue
    mkdir -p "$(dirname "$obj")"
    rm -f "$obj"
    clang++-14 "${compileFlags[@]}" -MMD -MF "${obj%.o}.d" -c "$src" -o "$obj" || return 1
  done
  clang++-14 "${compileFlags[@]}" "${objects[@]}" "${libs[@]}" -o "$work/$1"
}

# Runs a built target; crash inputs land in $work, not in the source tree.
fuzz() {
  describe "$1"
  local options=(-max_total_time="$2" -max_len="$maxLen" -timeout=25 -print_final_stats=1
                 -artifact_prefix="$work/$1-")
  if [[ -f fuzz/$1.dict ]]; then options+=(-dict="fuzz/$1.dict"); fi
  local seeds=()
  if [[ -d fuzz/${1}_seeds ]]; then seeds=("fuzz/${1}_seeds"); fi  # read only; new units go to the corpus
  "$work/$1" "${options[@]}" "$work/$1-corpus" "${seeds[@]}"
}

mkdir -p "$work"
if [[ $target != all ]]; then
  seconds=${2:-60}
  build "$target"
  fuzz "$target" "$seconds"
  exit
fi

seconds=${2:?$usage}
echo "=== fuzz: working in $work"
failed=()
built=()
for t in "${allTargets[@]}"; do
  echo "=== fuzz: building $t"
  if build "$t" >"$work/$t.build.log" 2>&1; then
    built+=("$t")
  else
    cat "$work/$t.build.log"
    echo "=== fuzz: $t FAILED TO BUILD"
    failed+=("$t (build)")
  fi
done
for t in "${built[@]}"; do
  echo "=== fuzz: running $t for $seconds s"
  if fuzz "$t" "$seconds" >"$work/$t.log" 2>&1; then
    grep -E '^(Done [0-9]+ runs|stat::)' "$work/$t.log" || true
    echo "=== fuzz: $t passed"
  else
    # The fault report and the crash input's name are at the end of the log.
    tail -n 80 "$work/$t.log"
    echo "=== fuzz: $t FOUND A FAULT (whole log: $work/$t.log)"
    failed+=("$t")
  fi
done
if ((${#failed[@]} > 0)); then
  echo "=== fuzz: failed: ${failed[*]}"
  exit 1
fi
echo "=== fuzz: all ${#allTargets[@]} targets passed ($seconds s each)"
