#!/usr/bin/env bash
# The Debian packages as a site meets them, as root on a machine without a
# running systemd: install both, check their units with systemd-analyze,
# start each program exactly as its unit would (ExecStartPre, then ExecStart,
# as the unit's user, with its environment), move a file through them, then
# remove (configuration and data stay) and purge (configuration goes). The
# packages are purged whatever happens.
#
#   tests/deploy/test_packages.sh BUILD_DIR     (BUILD_DIR holds the .deb files)
set -euo pipefail
build_dir=$(realpath "${1:?usage: $0 BUILD_DIR}")
packages=(tarvex-gridftp-server granary-appliance)
# Only on a machine where neither package nor the appliance's data is there:
# the clean-up purges both and removes that folder.
for package in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep installed >/dev/null; then
    echo "$package is installed here already; not testing over it" >&2
    exit 1
  fi
done
[ ! -e /var/lib/granary-appliance ] || { echo "/var/lib/granary-appliance exists; not testing over it" >&2; exit 1; }
scratch=$(mktemp -d /tmp/granary-package-test.XXXXXX)
pids=()

cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${packages[@]}" >/dev/null 2>&1 || true
  rm -rf "$scratch" /var/lib/granary-appliance
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for log in "$scratch"/*.log; do [ -f "$log" ] && { echo "--- $log"; cat "$log"; } >&2; done
  exit 1
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The value of KEY= in the unit's [Service] section (the last one given).
unit_value() {
  sed -n "s/^$2=//p" "/lib/systemd/system/$1.service" | tail -n 1
}

# Runs a command line of the unit as the unit's user with the unit's environment.
as_unit() {
  local unit=$1 line=$2 user environment
  user=$(unit_value "$unit" User)
  environment=$(unit_value "$unit" Environment)
  # The unit's lines hold no quoting: word splitting is what systemd does with them.
  # shellcheck disable=SC2086
  exec setpriv --reuid "$user" --regid "$user" --init-groups env -i PATH=/usr/bin:/bin $environment $line
}

# Starts the unit's ExecStart in the background once its ExecStartPre passed;
# waits until its output shows WORDS.
start_unit() {
  local unit=$1 words=$2 log="$scratch/$1.log"
  (as_unit "$unit" "$(unit_value "$unit" ExecStartPre)") >"$scratch/$unit-check.log" 2>&1 ||
    fail "$unit: ExecStartPre refused the configuration"
  # as_unit ends in exec: the pid is the program's own.
  as_unit "$unit" "$(unit_value "$unit" ExecStart)" >"$log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    grep -qs "$words" "$log" && return 0
    sleep 0.1
  done
  fail "$unit did not start"
}

echo "== install"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$build_dir"/tarvex-gridftp-server_*.deb \
  "$build_dir"/granary-appliance_*.deb >/dev/null || fail "apt-get install"
for conffile in /etc/tarvex-gridftp/server.conf /etc/granary/GridFTPConfig /etc/logrotate.d/tarvex-gridftp-server \
                /etc/granary-appliance/appliance.conf; do
  dpkg-query -W -f='${Conffiles}\n' "${packages[@]}" | grep " $conffile " >/dev/null || fail "$conffile is not a conffile"
done
check_mode() {
  [ "$(stat -c '%a %U %G' "$1")" = "$2" ] || fail "$1 is $(stat -c '%a %U %G' "$1"), not $2"
}
check_mode /var/spool/tarvex-gridftp "700 tarvex-gridftp tarvex-gridftp"
check_mode /var/log/tarvex-gridftp "750 tarvex-gridftp adm"
check_mode /etc/tarvex-gridftp/passwd "640 root tarvex-gridftp"
check_mode /etc/granary/access-ids "640 root tarvex-gridftp"
check_mode /var/lib/granary-appliance "700 granary granary"
check_mode /etc/granary-appliance/keys "600 granary granary"
logrotate --debug /etc/logrotate.d/tarvex-gridftp-server >"$scratch/logrotate.log" 2>&1 || fail "logrotate rules"

echo "== systemd-analyze verify"
systemd-analyze verify /lib/systemd/system/tarvex-gridftp-server.service \
  /lib/systemd/system/granary-appliance.service 2>&1 | tee "$scratch/verify.log"
! grep -qi "tarvex-gridftp-server.service\|granary-appliance.service" "$scratch/verify.log" ||
  fail "systemd-analyze verify found faults in the units"

echo "== configure as a site would"
appliance_port=$(free_port) appliance_metrics=$(free_port) server_port=$(free_port) server_metrics=$(free_port)
sed -i -e "s/^port .*/port $appliance_port/" -e "s/^metrics-listen .*/metrics-listen 127.0.0.1:$appliance_metrics/" \
  /etc/granary-appliance/appliance.conf
sed -i -e "s/^port .*/port $server_port/" -e "s/^metrics-listen .*/metrics-listen 127.0.0.1:$server_metrics/" \
  -e "s/^listen .*/listen 127.0.0.1/" -e "s/^passive-ports .*/passive-ports 40000-40100/" \
  /etc/tarvex-gridftp/server.conf
sed -i "s|^EndPoint .*|EndPoint http://127.0.0.1:$appliance_port|" /etc/granary/GridFTPConfig
secret=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
echo "site AKSITE $secret" >/etc/granary-appliance/keys
echo "site AKSITE $secret" >/etc/granary/access-ids
password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
echo "$password" | tarvex-gridftp-server --add-user site --password-file /etc/tarvex-gridftp/passwd >/dev/null

echo "== a broken configuration is refused before the start"
cp /etc/tarvex-gridftp/server.conf "$scratch/server.conf.good"
echo "password-file /nonexistent/passwd" >>/etc/tarvex-gridftp/server.conf
if (as_unit tarvex-gridftp-server "$(unit_value tarvex-gridftp-server ExecStartPre)") >"$scratch/broken.out" 2>&1; then
  fail "--check-config accepted a missing password file"
fi
grep -q "/nonexistent/passwd" "$scratch/broken.out" || fail "--check-config did not name the missing file"
cp "$scratch/server.conf.good" /etc/tarvex-gridftp/server.conf

echo "== start both as their units would"
start_unit granary-appliance "listening on"
start_unit tarvex-gridftp-server "listening on"

echo "== move a file"
head -c 3000000 /dev/urandom >"$scratch/upload.dat"
chmod 644 "$scratch/upload.dat"
export TARVEX_GRIDFTP_PASSWORD=$password
url="gsiftp://site@127.0.0.1:$server_port"
curl -s -S --user "site:$password" "ftp://127.0.0.1:$server_port/" -Q "MKD /site" >/dev/null || fail "MKD"
tarvex-gridftp-copy --verify "$scratch/upload.dat" "$url/site/upload.dat" >/dev/null || fail "upload"
tarvex-gridftp-copy --verify "$url/site/upload.dat" "$scratch/download.dat" >/dev/null || fail "download"
cmp -s "$scratch/upload.dat" "$scratch/download.dat" || fail "the downloaded file differs"
# Saved first: a grep -q that stops at the first match would cut the writer off,
# and with pipefail its broken pipe would fail the check.
curl -s "http://127.0.0.1:$server_metrics/metrics" >"$scratch/server-metrics.log" || fail "server metrics"
grep -q '^tarvex_gridftp_transfers_total{direction="upload",outcome="complete"} [1-9]' \
  "$scratch/server-metrics.log" || fail "server metrics"
curl -s "http://127.0.0.1:$appliance_metrics/metrics" >"$scratch/appliance-metrics.log" || fail "appliance metrics"
grep -q '^granary_appliance_cache_bytes 3000000$' "$scratch/appliance-metrics.log" ||
  fail "appliance metrics"
grep -q "site/upload.dat" /var/log/tarvex-gridftp/xferlog || fail "no xferlog line"

echo "== stop, remove, purge"
for pid in "${pids[@]}"; do kill -TERM "$pid"; done
for pid in "${pids[@]}"; do wait "$pid" || fail "a program did not stop cleanly on SIGTERM"; done
pids=()
DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq "${packages[@]}" >/dev/null || fail "apt-get remove"
[ ! -e /usr/bin/tarvex-gridftp-server ] || fail "remove left the program"
for kept in /etc/tarvex-gridftp/server.conf /etc/tarvex-gridftp/passwd /etc/granary-appliance/keys \
            /var/lib/granary-appliance/granary.db; do
  [ -e "$kept" ] || ls /var/lib/granary-appliance
  [ -e "$kept" ] || fail "remove took $kept"
done
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${packages[@]}" >/dev/null || fail "apt-get purge"
for gone in /etc/tarvex-gridftp /etc/granary /etc/granary-appliance /etc/logrotate.d/tarvex-gridftp-server; do
  [ ! -e "$gone" ] || fail "purge left $gone"
done
[ -d /var/lib/granary-appliance ] || fail "purge took the appliance's stored objects"
echo "PASS: the packages install, start as their units, move a file, and uninstall"
