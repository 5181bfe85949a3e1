#!/usr/bin/env bash
# Builds ovd with AddressSanitizer and UndefinedBehaviorSanitizer and runs every unit test,
# runs them again under ThreadSanitizer, then builds the fuzz targets with clang and runs each
# briefly on its seed corpus.
# Installs whatever Debian packages are missing first.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh

# A body written to stand in for a module not yet built logs that the service is not available
# and fails; none may remain.
if grep -rnI 'not available' src; then
  echo "test.sh: temporary bodies remain (above)" >&2
  exit 1
fi

jobs=${OVD_JOBS:-$(nproc)}
fuzz_seconds=${OVD_FUZZ_SECONDS:-15}

# The core library is shared and debug information is line tables only: with a static core every
# test binary carries its own copy, and the builds outgrow the disk of a small CI machine. Each
# build is removed once its tests have run, unless OVD_KEEP_BUILDS is set.
keep_builds=${OVD_KEEP_BUILDS:-}
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOVD_SANITIZE=ON -DOVD_WERROR=ON \
  -DOVD_SHARED_CORE=ON -DCMAKE_CXX_FLAGS="-O1 -g1"
cmake --build build/test -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest_log=$(mktemp)
# End-to-end tests start several daemons each: they run apart, fewer at a time, and one that
# fails is run again (at most three runs) before it counts, since their waits are bounded in time
# and a loaded machine can outlast a bound.
e2e_jobs=${OVD_E2E_JOBS:-3}
total=0
failed=0
for set in "-LE e2e -j $jobs" "-L e2e -j $e2e_jobs --repeat until-pass:3"; do
  # shellcheck disable=SC2086
  (cd build/test && ctest --output-on-failure $set) 2>&1 | tee "$ctest_log"
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$ctest_log" | tail -n 1)
  failed=$((failed + $(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$summary")))
  total=$((total + $(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$summary")))
done
rm -f "$ctest_log"

# Benchmarks are built above; run each once, briefly, so that a broken one is noticed. One that
# reports an error still exits 0, so its JSON report is checked too; a failing one is shown.
for b in build/test/bench/bench_*; do
  [ -x "$b" ] || continue
  bench_log=$(mktemp)
  bench_report=$(mktemp)
  if ! "$b" --benchmark_min_time=0.01 --benchmark_out="$bench_report" \
      --benchmark_out_format=json >"$bench_log" 2>&1 \
    || grep -Eq '"error_occurred": *true' "$bench_report"; then
    cat "$bench_log"
    rm -f "$bench_log" "$bench_report"
    echo "benchmark ${b##*/} failed"
    exit 1
  fi
  rm -f "$bench_log" "$bench_report"
done
# Two real daemons syncing a small tree, timed beside a plain copy: a run that does not converge
# fails; the figures are only printed.
bash bench/sync_e2e.sh --ovd build/test/ovd --files 200 --big 1 --big-mib 8 --edits 5 --limit 180
[ -n "$keep_builds" ] || rm -rf build/test

# A second build under ThreadSanitizer: the daemon is heavily threaded, and races show here.
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOVD_BENCH=OFF -DOVD_WERROR=ON \
  -DOVD_SHARED_CORE=ON -DCMAKE_CXX_FLAGS="-O1 -g1 -fsanitize=thread -Wno-tsan" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread"
cmake --build build/tsan -j "$jobs"
tsan_log=$(mktemp)
# Under ThreadSanitizer the daemons run several times slower: the end-to-end tests that move
# many files or large ones stay with the first build, the rest run here too.
tsan_e2e_skip='Watching|ThreeDevices|InterruptedTransfer|EmulatedCloud|AccountSync|HostilePeer|OvdctlDevices|Recovery|RevisionsStatus|DocsDir'
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
for set in "-LE e2e -j $jobs" "-L e2e -E $tsan_e2e_skip -j 2 --repeat until-pass:3"; do
  # shellcheck disable=SC2086
  (cd build/tsan && ctest --output-on-failure $set) >"$tsan_log" 2>&1 \
    || { cat "$tsan_log"; echo "ThreadSanitizer run failed"; exit 1; }
  grep -E '^[0-9]+% tests passed' "$tsan_log" | sed 's/^/tsan: /'
done
rm -f "$tsan_log"
[ -n "$keep_builds" ] || rm -rf build/tsan

cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang-14 \
  -DCMAKE_CXX_COMPILER=clang++-14 -DOVD_FUZZ=ON -DOVD_TESTS=OFF -DOVD_BENCH=OFF -DOVD_WERROR=ON \
  -DCMAKE_CXX_FLAGS="-O1 -g1"
cmake --build build/fuzz -j "$jobs"
for f in build/fuzz/tests/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  name=${f##*/fuzz_}
  corpus="$root/tests/fuzz/corpus/$name"
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus/." "$work/"
  echo "fuzzing $name for ${fuzz_seconds}s"
  "$f" -max_total_time="$fuzz_seconds" -artifact_prefix="$work/" -rss_limit_mb=2048 -print_final_stats=0 "$work" >"$work.log" 2>&1 \
    || { tail -n 60 "$work.log"; echo "fuzz target $name failed"; exit 1; }
  rm -rf "$work" "$work.log"
done
echo "tests: $((total - failed)) passed, $failed failed"
