#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz/*_fuzz.cpp) in build/fuzz with clang,
# AddressSanitizer and UBSan, and runs each for a bounded time on a copy of its
# committed corpus. A crash, a leak, a time-out or a broken invariant fails.
#
#   QUILL_FUZZ_SECONDS   time per target (default 20)
#   QUILL_FUZZ_BUILD_DIR build directory (default build/fuzz)
#   QUILL_FUZZ_TARGETS   space-separated subset of targets (default all)
#
# Crash inputs are kept in <build dir>/artifacts/<target>/. The last line reads
# "fuzz: N passed, M failed".
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${QUILL_FUZZ_SECONDS:-20}
build=${QUILL_FUZZ_BUILD_DIR:-build/fuzz}
jobs=$(nproc)

targets=()
if [ -n "${QUILL_FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<<"$QUILL_FUZZ_TARGETS"
else
  for src in tests/fuzz/*_fuzz.cpp; do
    [ -e "$src" ] || continue
    targets+=("$(basename "$src" .cpp)")
  done
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets under tests/fuzz"
  echo "fuzz: 0 passed, 1 failed"
  exit 1
fi

fail_all() {
  echo "$1"
  echo "fuzz: 0 passed, ${#targets[@]} failed"
  exit 1
}

if ! command -v clang++ >/dev/null 2>&1 || ! compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null; then
  bash scripts/install-deps.sh || fail_all "dependency installation failed"
fi

echo "=== fuzz: configure and build in ${build}"
mkdir -p "$build"
if ! CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUILL_BUILD_GUI=OFF -DQUILL_FUZZ=ON >"$build/fuzz-configure.log" 2>&1; then
  cat "$build/fuzz-configure.log"
  fail_all "fuzz: configure failed"
fi
if ! cmake --build "$build" -j"$jobs" --target quill_fuzz; then
  fail_all "fuzz: build failed"
fi

# Each fuzzer runs in a network namespace of its own with only the loopback
# interface, so no input can reach past this machine, look-ups included; as
# the tests do, and as the caller, root or not.
isolate=("$root/tests/support/netns_run.sh")
if ! "${isolate[@]}" sh -c '[ -n "${QUILL_NETNS:-}" ]' >/dev/null 2>&1; then
  isolate=()
  echo "note: cannot create a network namespace; the fuzzers run in the host's"
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

passed=0
failed=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for t in "${targets[@]}"; do
  bin="$root/$build/bin/$t"
  seeds="tests/fuzz/corpus/$t"
  corpus="$work/$t"
  artifacts="$root/$build/artifacts/$t"
  log="$root/$build/$t.log"
  mkdir -p "$corpus"
  rm -rf "$artifacts"
  mkdir -p "$artifacts"
  [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  if [ ! -x "$bin" ]; then
    echo "--- $t: FAILED (no executable $bin)"
    failed=$((failed + 1))
    continue
  fi
  echo "=== fuzz: $t for ${seconds}s"
  timeout -k 10 $((seconds + 180)) "${isolate[@]}" "$bin" \
    -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -max_len=20000 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1
  rc=$?
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1)
  found=$(find "$artifacts" -type f | head -5)
  if [ "$rc" -eq 0 ] && [ -z "$found" ] && [ -n "$done_line" ]; then
    echo "--- $t: passed: $done_line"
    passed=$((passed + 1))
  else
    echo "--- $t: FAILED (exit $rc); last lines of $log:"
    tail -n 60 "$log"
    for a in $found; do
      echo "input kept: $a"
      od -A d -t x1 "$a" | head -n 20
    done
    failed=$((failed + 1))
  fi
done

echo "fuzz: ${passed} passed, ${failed} failed"
[ "$failed" -eq 0 ]
