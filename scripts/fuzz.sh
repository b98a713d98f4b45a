#!/bin/sh
# Builds the dispatcher's fuzz target with clang, libFuzzer, ASan and UBSan, and runs it for a given time on
# the committed seed corpus. A crash, a leak, a time-out or a sanitizer report ends the run with a non-zero
# status, and the input that caused it is left in the artefact directory.
#
# Usage: scripts/fuzz.sh [seconds] [build directory]   (defaults: 60 seconds, build-fuzz)
# Extra libFuzzer options may be given in HX5_FUZZ_OPTIONS, the time limit per input in seconds in
# HX5_FUZZ_TIMEOUT (default 10).
set -eu
seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$root/build-fuzz}
case $build in /*) ;; *) build=$PWD/$build ;; esac

if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DHX5_WERROR=ON -DHX5_FUZZ=ON -DHX5_SANITIZE=ON -DHX5_BENCH=OFF \
    -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link
fi
ninja -C "$build" -j2 hx5_fuzz hx5_fuzz_seeds hx5_fuzz_replay

# The committed seeds are never written to; what the fuzzer finds goes to a working corpus in the build.
work=$build/fuzz-corpus
artefacts=$build/fuzz-artefacts
mkdir -p "$work" "$artefacts"
"$build/bin/hx5_fuzz_seeds" "$work"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The server's diagnostics (one line per refused request) would drown libFuzzer's own report, so the target's
# standard error is closed while it runs; libFuzzer still prints every finding.
#
# An input that runs longer than the time limit is a finding, as a crash is. No request may take more than a
# second in the release build, and this build (sanitizers and the fuzzer's coverage counters) runs the server
# ten to fifteen times slower, so ten seconds is about that second: an input slower than that holds a request
# that a host would wait on far too long.
timeout=${HX5_FUZZ_TIMEOUT:-10}
exec "$build/bin/hx5_fuzz" -max_total_time="$seconds" -max_len=16384 -timeout="$timeout" -rss_limit_mb=3072 \
  -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$artefacts/" ${HX5_FUZZ_OPTIONS:-} \
  "$work" "$root/fuzz/corpus"
