#!/usr/bin/env bash
# Installs what is missing (Debian 12), builds and runs the whole suite.
#   ./test.sh           plain build in build/
#   ./test.sh address   AddressSanitizer with UndefinedBehaviorSanitizer, in build-address/
#   ./test.sh thread    ThreadSanitizer, in build-thread/
# Extra arguments after the first go to ctest (for example: ./test.sh "" -R Config).
set -euo pipefail
cd "$(dirname "$0")"

sanitize="${1:-}"
shift || true

packages=(build-essential cmake pkg-config libjansson-dev libssl-dev googletest libgtest-dev libgmock-dev
          libcurl4-openssl-dev libpugixml-dev libcpp-httplib-dev libsqlite3-dev libcrypt-dev
          python3 curl lftp s3cmd python3-boto3)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

build="build${sanitize:+-$sanitize}"
werror=OFF
[ -n "${CI:-}" ] && werror=ON
cmake -S . -B "$build" -DGRANARY_SANITIZE="$sanitize" -DGRANARY_WERROR="$werror" >/dev/null
cmake --build "$build" -j "$(nproc)"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure --timeout 600 "$@"
