#!/usr/bin/env bash
# Installs what is needed, builds, and runs the whole test suite through CTest:
# the normal build (GUI tests under Xvfb included), the engine and configuration
# under AddressSanitizer + UndefinedBehaviorSanitizer, and the threaded parts
# under ThreadSanitizer.
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh || { echo "dependency installation failed"; exit 1; }

jobs=$(nproc)
# Most tests wait on sockets and timers rather than the CPU.
test_jobs=$((jobs * 2 > 4 ? jobs * 2 : 4))
passed=0
failed=0
status=0

# run_suite NAME BUILD_DIR CTEST_ARGS... ; configure flags come from $configure
run_suite() {
  local name=$1 dir=$2
  shift 2
  echo "=== ${name}: configure and build in ${dir}"
  if ! cmake -S . -B "$dir" -G Ninja "${configure[@]}" >"${dir//\//_}.configure.log" 2>&1; then
    cat "${dir//\//_}.configure.log"; echo "${name}: configure failed"; status=1; return
  fi
  rm -f "${dir//\//_}.configure.log"
  if ! cmake --build "$dir" -j"$jobs" ${targets[@]+--target "${targets[@]}"}; then
    echo "${name}: build failed"; status=1; return
  fi
  echo "=== ${name}: tests"
  local log
  log=$(mktemp)
  (cd "$dir" && ctest -j"$test_jobs" --output-on-failure --timeout 600 "$@") 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local line
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  if [ -n "$line" ]; then
    local total fail
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
    fail=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
    passed=$((passed + total - fail))
    failed=$((failed + fail))
  fi
  [ "$rc" -eq 0 ] || status=1
  rm -f "$log"
}

# Every GUI test starts a virtual display (Xvfb) of its own.
configure=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
targets=()
run_suite "normal" build

configure=(-DCMAKE_BUILD_TYPE=Debug -DQUILL_ASAN=ON -DQUILL_BUILD_GUI=OFF)
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite "asan+ubsan" build/asan -LE 'bench|gui'

# Only the threaded parts: the store, the tester, and the name look-up pool
# with the engine's look-ups and the probes' that go through it.
configure=(-DCMAKE_BUILD_TYPE=Debug -DQUILL_TSAN=ON -DQUILL_BUILD_GUI=OFF)
targets=(config_test with_timeout_test connectivity_tester_test name_lookup_test probe_lookup_limit_test
  trojan_probe_test shadowsocks_probe_test)
TSAN_OPTIONS=halt_on_error=1 run_suite "tsan" build/tsan -L 'config|conntest|proxy' -R '^(ConfigHolder\.|Modes/GuardedFile\.|AppConfigWire\.|Rows/CurrentProxyTable|Cases/AppConfigBadFile|WithTimeoutTest\.|ConnectivityTesterTest\.)|(^|/)(SlowLookups|SlowServerName|ShadowsocksProbe|TrojanProbe)'
targets=()

# Fuzz targets, each for a bounded time on its committed corpus.
echo "=== fuzz"
fuzz_log=$(mktemp)
QUILL_FUZZ_SECONDS=${QUILL_FUZZ_SECONDS:-15} bash scripts/fuzz.sh 2>&1 | tee "$fuzz_log"
[ "${PIPESTATUS[0]}" -eq 0 ] || status=1
fuzz_line=$(grep -E '^fuzz: [0-9]+ passed, [0-9]+ failed' "$fuzz_log" | tail -1)
if [ -n "$fuzz_line" ]; then
  passed=$((passed + $(sed -E 's/fuzz: ([0-9]+) passed.*/\1/' <<<"$fuzz_line")))
  failed=$((failed + $(sed -E 's/.*passed, ([0-9]+) failed.*/\1/' <<<"$fuzz_line")))
else
  failed=$((failed + 1))
fi
rm -f "$fuzz_log"

echo
echo "Total: ${passed} passed, ${failed} failed"
exit $status
