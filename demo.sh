#!/usr/bin/env bash
# Installs what is missing (Debian 12), builds, and runs a demo in ./demo/: a
# granary-appliance on 127.0.0.1 and tarvex-gridftp-server on 127.0.0.1 port
# 2811 with the granary plug-in, in the foreground until Ctrl-C.
# Running it again reuses ./demo/ (users, passwords and stored objects).
#   GRANARY_DEMO_BUILD=DIR   build folder (default build/, the one ./test.sh uses)
set -euo pipefail
cd "$(dirname "$0")"

source ./packages.sh
install_missing_packages

build="${GRANARY_DEMO_BUILD:-build}"
cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target tarvex-gridftp-server granary-appliance tarvex_gridftp_server_granary
bin="$build/bin"

demo="$PWD/demo"
user=demo
bucket=demo
port=2811
mkdir -p "$demo/appliance-data" "$demo/spool"

random_hex() {
  od -An -tx1 -N"$1" /dev/urandom | tr -d ' \n'
}

# Secrets are made once and kept, so that a second run finds the same users.
# Both keys files must be readable by their owner only.
(
  umask 077
  if [ ! -s "$demo/appliance-keys" ]; then
    printf '%s %s %s\n' "$user" "DEMO$(random_hex 8 | tr a-f A-F)" "$(random_hex 20)" >"$demo/appliance-keys"
  fi
  [ -s "$demo/access-ids" ] || cp "$demo/appliance-keys" "$demo/access-ids"
  [ -s "$demo/ftp-password" ] || random_hex 6 >"$demo/ftp-password"
  [ -s "$demo/admin-token" ] || random_hex 20 >"$demo/admin-token"
)
read -r _ access_id secret_key <"$demo/appliance-keys"
password="$(cat "$demo/ftp-password")"
if ! grep -q "^$user:" "$demo/passwd" 2>/dev/null; then
  printf '%s\n' "$password" | "$bin/tarvex-gridftp-server" --add-user "$user" --password-file "$demo/passwd" >/dev/null
fi

appliance_pid=""
stop_appliance() {
  [ -n "$appliance_pid" ] || return 0
  kill -TERM "$appliance_pid" 2>/dev/null || true
  wait "$appliance_pid" 2>/dev/null || true
  appliance_pid=""
}
trap stop_appliance EXIT

"$bin/granary-appliance" --keys "$demo/appliance-keys" --data "$demo/appliance-data" --listen 127.0.0.1 --port 0 \
  --admin-token-file "$demo/admin-token" \
  >"$demo/appliance.out" 2>>"$demo/appliance.log" &
appliance_pid=$!
endpoint=""
for _ in $(seq 600); do
  endpoint="$(sed -n 's/^granary-appliance listening on //p' "$demo/appliance.out")"
  [ -n "$endpoint" ] && break
  if ! kill -0 "$appliance_pid" 2>/dev/null; then
    appliance_pid=""
    echo "granary-appliance did not start:" >&2
    tail -n 5 "$demo/appliance.log" >&2
    exit 1
  fi
  sleep 0.1
done
[ -n "$endpoint" ] || { echo "granary-appliance did not report its address" >&2; exit 1; }

# The appliance picks a free port each run, so the plug-in's config follows it.
printf 'EndPoint %s\nAccessIDFile %s\n' "$endpoint" "$demo/access-ids" >"$demo/GridFTPConfig"

# The user's first bucket, so that files can go in at once; it is there already
# on a second run (409).
status="$(curl --silent --max-time 60 --output /dev/null --write-out '%{http_code}' --request PUT \
  --header 'Content-Length: 0' --aws-sigv4 "aws:amz:us-east-1:s3" --user "$access_id:$secret_key" "$endpoint/$bucket")"
case "$status" in
  200|409) ;;
  *) echo "Could not make the bucket $bucket on $endpoint (HTTP $status)" >&2; exit 1 ;;
esac

url="ftp://127.0.0.1:$port"
cat <<EOF

Granary demo in $demo
  appliance:   $endpoint (data in demo/appliance-data, log demo/appliance.log)
  FTP server:  $url, user $user, password $password (log demo/server.log)
  "/" lists the buckets; "/$bucket" is a bucket, and files go into buckets.

Connect with curl:
  curl -u $user:$password -T FILE $url/$bucket/                  # upload
  curl -u $user:$password $url/$bucket/                          # list
  curl -u $user:$password -o FILE $url/$bucket/FILE              # download
lftp:
  lftp -u $user,$password -p $port -e 'set ftp:ssl-allow no' 127.0.0.1
  (then: cd $bucket; put FILE; ls; get FILE; mirror -R FOLDER)
Python's ftplib:
  python3 -c 'import ftplib; f = ftplib.FTP(); f.connect("127.0.0.1", $port); f.login("$user", "$password"); print(f.nlst("/$bucket"))'
The appliance directly, with S3 tools:
  curl --aws-sigv4 aws:amz:us-east-1:s3 --user $access_id:$secret_key $endpoint/$bucket
The appliance's admin interface (request counters):
  curl -H "x-granary-admin-token: \$(cat $demo/admin-token)" $endpoint/_granary/admin/counts

Ctrl-C stops the server and the appliance.
EOF

server_status=0
GRANARY_DSI_CONFIG_FILE="$demo/GridFTPConfig" "$bin/tarvex-gridftp-server" --listen 127.0.0.1 --port "$port" \
  --dsi granary --password-file "$demo/passwd" --spool-dir "$demo/spool" \
  --log "$demo/server.log" --xferlog "$demo/xferlog" || server_status=$?
# Ctrl-C reaches the server too; that ending is the expected one.
[ "$server_status" -eq 130 ] && server_status=0
exit "$server_status"
