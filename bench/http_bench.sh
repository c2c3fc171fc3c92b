#!/usr/bin/env bash
# Moves one object (default 1 GiB) up and down three ways on this machine and
# prints the rates and their ratios:
#   - through the plug-in (http_bench, the test host as the server) against
#     granary-appliance on loopback;
#   - with curl --aws-sigv4 straight to the same appliance (PUT and GET);
#   - with curl to nginx serving "dav_methods PUT" from a folder of its own.
# nginx-light is installed when missing; this script's nginx runs on a free
# port of its own and the system's nginx service is left alone.
#
#   bench/http_bench.sh [BUILD_DIR] [MiB]      (defaults: build, 1024)
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
mib="${2:-1024}"
work="$(mktemp -d /tmp/granary-http-bench.XXXXXX)"
appliance_pid=""
nginx_pid=""
cleanup() {
  [ -n "$appliance_pid" ] && kill "$appliance_pid" 2>/dev/null && wait "$appliance_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

seconds() { date +%s.%N; }
rate() { awk -v bytes="$1" -v from="$2" -v to="$3" 'BEGIN { printf "%.1f", bytes / 1e6 / (to - from) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
free_port() { /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# Runs a transfer and prints its rate for `bytes` bytes.
timed() {
  local bytes="$1"; shift
  local from to
  from="$(seconds)"
  "$@" || { echo "failed: $*" >&2; exit 1; }
  to="$(seconds)"
  rate "$bytes" "$from" "$to"
}

bytes=$((mib << 20))
printf 'bench AKBENCH bench-secret\n' > "$work/keys"
chmod 600 "$work/keys"
"$build/bin/granary-appliance" --keys "$work/keys" --data "$work/appliance" --port 0 > "$work/appliance.out" 2> "$work/appliance.err" &
appliance_pid=$!
for _ in $(seq 1 100); do grep -q "listening on" "$work/appliance.out" && break; sleep 0.1; done
endpoint="$(sed -n 's/.*listening on //p' "$work/appliance.out")"
[ -n "$endpoint" ] || { cat "$work/appliance.err"; exit 1; }

echo "== plug-in against granary-appliance at $endpoint"
"$build/bin/http_bench" "$endpoint" AKBENCH bench-secret "$mib" | tee "$work/plugin.txt"
plugin_up="$(sed -n 's/^plug-in upload: *\([0-9.]*\).*/\1/p' "$work/plugin.txt")"
plugin_down="$(sed -n 's/^plug-in download: *\([0-9.]*\).*/\1/p' "$work/plugin.txt")"

head -c "$bytes" /dev/urandom > "$work/object"
sign=(--aws-sigv4 aws:amz:us-east-1:s3 --user AKBENCH:bench-secret)
curl -sf "${sign[@]}" -X PUT "$endpoint/direct"
direct_put="$(timed "$bytes" curl -sf "${sign[@]}" -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' -T "$work/object" "$endpoint/direct/object")"
direct_get="$(timed "$bytes" curl -sf "${sign[@]}" -o /dev/null "$endpoint/direct/object")"
echo "== curl straight to granary-appliance"
echo "curl PUT: $direct_put MB/s"
echo "curl GET: $direct_get MB/s"

if ! command -v nginx > /dev/null; then
  echo "Installing nginx-light (its service is kept from starting)"
  policy_made=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d && chmod 755 /usr/sbin/policy-rc.d && policy_made=1
  fi
  apt-get update -qq > /dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nginx-light > /dev/null
  [ -n "$policy_made" ] && rm -f /usr/sbin/policy-rc.d
fi
port="$(free_port)"
mkdir -p "$work/www" "$work/nginx-temp"
# nginx's workers run as nobody: they pass through the work folder into their own.
chmod 711 "$work"
chmod 777 "$work/www" "$work/nginx-temp"
cat > "$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events {}
http {
  access_log off;
  sendfile on;
  client_max_body_size 0;
  client_body_temp_path $work/nginx-temp/body;
  proxy_temp_path $work/nginx-temp/proxy;
  fastcgi_temp_path $work/nginx-temp/fastcgi;
  uwsgi_temp_path $work/nginx-temp/uwsgi;
  scgi_temp_path $work/nginx-temp/scgi;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
    location / { dav_methods PUT; }
  }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
curl -s -o /dev/null "http://127.0.0.1:$port/" || { echo "nginx did not start:"; cat "$work/nginx-error.log"; exit 1; }
nginx_put="$(timed "$bytes" curl -sf -T "$work/object" "http://127.0.0.1:$port/object")"
nginx_get="$(timed "$bytes" curl -sf -o /dev/null "http://127.0.0.1:$port/object")"
echo "== curl to nginx dav_methods PUT on 127.0.0.1:$port"
echo "nginx PUT: $nginx_put MB/s"
echo "nginx GET: $nginx_get MB/s"

# The disk under both: writing the same bytes and flushing them, as the appliance does.
disk="$(timed "$bytes" dd if="$work/object" of="$work/disk-check" bs=1M conv=fsync status=none)"
echo "== the disk: dd with conv=fsync"
echo "dd: $disk MB/s"

echo "== summary ($mib MiB)"
echo "upload:   plug-in $plugin_up MB/s, curl PUT $direct_put MB/s, ratio $(ratio "$plugin_up" "$direct_put")"
echo "download: plug-in $plugin_down MB/s, curl GET $direct_get MB/s, ratio $(ratio "$plugin_down" "$direct_get")"
echo "appliance PUT vs nginx PUT: $direct_put / $nginx_put MB/s, ratio $(ratio "$direct_put" "$nginx_put")"
echo "appliance GET vs nginx GET: $direct_get / $nginx_get MB/s, ratio $(ratio "$direct_get" "$nginx_get")"
echo "(the appliance flushes every object to disk before it answers, as dd conv=fsync: $disk MB/s; nginx does not)"
