#!/usr/bin/env bash
# Installs what is missing (Debian 12), builds and runs the whole suite.
#   ./test.sh           plain build in build/
#   ./test.sh address   AddressSanitizer with UndefinedBehaviorSanitizer, in build-address/
#   ./test.sh thread    ThreadSanitizer, in build-thread/
# Extra arguments after the first go to ctest (for example: ./test.sh "" -R Config).
# Warnings stay warnings unless GRANARY_WERROR=ON (or CI) is set, as .ci/run does.
set -euo pipefail
cd "$(dirname "$0")"

sanitize="${1:-}"
shift || true

source ./packages.sh
install_missing_packages

build="build${sanitize:+-$sanitize}"
werror="${GRANARY_WERROR:-OFF}"
[ -n "${CI:-}" ] && werror=ON
cmake -S . -B "$build" -DGRANARY_SANITIZE="$sanitize" -DGRANARY_WERROR="$werror" >/dev/null
cmake --build "$build" -j "$(nproc)"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure --timeout 600 "$@"
