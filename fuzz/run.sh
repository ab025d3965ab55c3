#!/usr/bin/env bash
# Builds one libFuzzer target and runs it for a while:  fuzz/run.sh TARGET [SECONDS]
# Needs clang-14 and libclang-rt-14-dev. Build output and the growing corpus go to $FUZZ_WORK
# (default: a folder under the system's temporary directory); fuzz/TARGET.dict and the seed inputs in
# fuzz/TARGET_seeds/ are used when present.
set -euo pipefail
cd "$(dirname "$0")/.."

target=${1:?usage: fuzz/run.sh TARGET [SECONDS]}
seconds=${2:-60}

libs=()
maxLen=4096
case "$target" in
  flags) sources=(fuzz/flags_fuzz.cpp base/flags.cpp base/pathclean.cpp dirgate/config.cpp) ;;
  # Boost.JSON (libboost-json-dev) serves only as the reference parser of the comparison.
  json_read) sources=(fuzz/json_read_fuzz.cpp base/json_read.cpp base/json_write.cpp base/unicode.cpp)
             libs=(-lboost_json)
             maxLen=8192 ;;  # the largest request body the service reads
  logline) sources=(fuzz/logline_fuzz.cpp slogger/json.cpp slogger/logger.cpp slogger/slogger.cpp base/json_write.cpp)
           libs=(-lboost_json) ;;
  router) sources=(fuzz/router_fuzz.cpp net/router.cpp net/http.cpp base/pathclean.cpp) ;;
  *) echo "fuzz/run.sh: unknown target '$target'" >&2; exit 2 ;;
esac

work=${FUZZ_WORK:-${TMPDIR:-/tmp}/dirgate-fuzz}
mkdir -p "$work/$target-corpus"
clang++-14 -std=c++20 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -g -O1 -I. \
  "${sources[@]}" "${libs[@]}" -o "$work/$target"

options=(-max_total_time="$seconds" -max_len="$maxLen" -print_final_stats=1)
if [[ -f fuzz/$target.dict ]]; then options+=(-dict="fuzz/$target.dict"); fi
seeds=()
if [[ -d fuzz/${target}_seeds ]]; then seeds=("fuzz/${target}_seeds"); fi  # read only; new units go to the corpus
exec "$work/$target" "${options[@]}" "$work/$target-corpus" "${seeds[@]}"
