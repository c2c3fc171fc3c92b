#!/usr/bin/env bash
# Installs what is missing (Debian 12), builds, and runs a demo in ./demo/: a
# granary-appliance on 127.0.0.1 over HTTPS and tarvex-gridftp-server on 127.0.0.1
# with the granary plug-in, in the foreground until Ctrl-C.
# Running it again reuses ./demo/ (users, passwords and stored objects).
#
#   ./demo.sh [--port N] [SERVER OPTION...]
#       runs the demo; the control port is 2811 unless --port or GRANARY_DEMO_PORT
#       says otherwise; other options go to tarvex-gridftp-server as they are
#       (for example --update-interval 1, so that CKSM reports its progress)
#   ./demo.sh add-user NAME
#       adds a user: the appliance's keys, the plug-in's access ID line and the
#       FTP password; a running demo must be restarted for the appliance to
#       read its new key
#
#   GRANARY_DEMO_BUILD=DIR   build folder (default build/, the one ./test.sh uses)
#   GRANARY_DEMO_PORT=N      control port (default 2811)
set -euo pipefail
cd "$(dirname "$0")"

demo="$PWD/demo"
bucket=demo
port="${GRANARY_DEMO_PORT:-2811}"
server_options=()

usage() {
  sed -n '7,17p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

random_hex() {
  od -An -tx1 -N"$1" /dev/urandom | tr -d ' \n'
}

# The build's output goes to demo/build.log, so that the banner is what stays
# on the screen; a failed build shows the end of it.
build() {
  source ./packages.sh
  install_missing_packages
  local build_dir="${GRANARY_DEMO_BUILD:-build}"
  mkdir -p "$demo"
  echo "Building in $build_dir (output in demo/build.log)..."
  if ! { cmake -S . -B "$build_dir" && cmake --build "$build_dir" -j "$(nproc)" --target tarvex-gridftp-server \
    granary-appliance tarvex_gridftp_server_granary tarvex-gridftp-copy; } >"$demo/build.log" 2>&1; then
    tail -n 30 "$demo/build.log" >&2
    echo "The build failed; all of its output is in $demo/build.log" >&2
    exit 1
  fi
  bin="$(cd "$build_dir/bin" && pwd)"
}

# Secrets are made once and kept. The keys files must be readable by their owner only.
add_credentials() {
  local name="$1" password
  (
    umask 077
    printf '%s %s %s\n' "$name" "AK$(random_hex 8 | tr a-f A-F)" "$(random_hex 20)" >>"$demo/appliance-keys"
    tail -n 1 "$demo/appliance-keys" >>"$demo/access-ids"
    random_hex 6 >"$demo/ftp-password.$name"
  )
  password="$(cat "$demo/ftp-password.$name")"
  printf '%s\n' "$password" | "$bin/tarvex-gridftp-server" --add-user "$name" --password-file "$demo/passwd" \
    >/dev/null 2>"$demo/add-user.log" || { cat "$demo/add-user.log" >&2; exit 1; }
}

# A CA of the demo's own, the server's certificate, and a client certificate
# that logs in as the demo user (the subject map says so). Made once.
make_tls_files() {
  local user="$1" subject="/O=Granary Demo/CN=$user, demo client"
  [ -s "$demo/ca.pem" ] && [ -s "$demo/server.pem" ] && [ -s "$demo/client.pem" ] && return 0
  (
    umask 077
    cd "$demo"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 3650 \
      -subj "/O=Granary Demo/CN=Granary Demo CA" 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr \
      -subj "/O=Granary Demo/CN=localhost" 2>/dev/null
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 825 -extfile server.ext \
      -out server.pem 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout client.key -out client.csr \
      -subj "$subject" 2>/dev/null
    openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 825 -out client.pem 2>/dev/null
    rm -f server.csr client.csr server.ext
    chmod 644 ca.pem server.pem client.pem
    printf '# "<certificate subject>" user\n"%s" %s\n' "$subject" "$user" >subject-map
  )
}

# The appliance's certificate, from the demo's CA, which the plug-in trusts
# through GS3_CA_FILE. Made once, also for a demo folder from before it had one.
make_appliance_certificate() {
  [ -s "$demo/appliance.pem" ] && [ -s "$demo/appliance.key" ] && return 0
  (
    umask 077
    cd "$demo"
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout appliance.key -out appliance.csr \
      -subj "/O=Granary Demo/CN=localhost" 2>/dev/null
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >appliance.ext
    openssl x509 -req -in appliance.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 825 -extfile appliance.ext \
      -out appliance.pem 2>/dev/null
    rm -f appliance.csr appliance.ext
    chmod 644 appliance.pem
  )
}

has_user() {
  grep -q "^$1 " "$demo/appliance-keys" 2>/dev/null
}

add_user() {
  local name="$1"
  if [[ ! "$name" =~ ^[A-Za-z0-9][A-Za-z0-9._-]*$ ]]; then
    echo "A user name is letters, digits, '.', '_' and '-'." >&2
    exit 2
  fi
  mkdir -p "$demo"
  if has_user "$name"; then
    echo "$name is a user already; the password is in demo/ftp-password.$name" >&2
    exit 1
  fi
  build >/dev/null
  add_credentials "$name"
  local password
  password="$(cat "$demo/ftp-password.$name")"
  cat <<EOF
Added $name, password $password (kept in demo/ftp-password.$name).
The FTP server and the plug-in read their files at each login; the appliance reads its keys
only when it starts, so restart a running ./demo.sh (Ctrl-C, run it again; objects stay).
$name has no bucket yet; make one, for example:
  curl -u $name:$password ftp://127.0.0.1:$port/ -Q 'MKD /$name-files'
EOF
}

port_taken() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

if [ "${1:-}" = add-user ]; then
  [ $# -eq 2 ] || usage
  add_user "$2"
  exit 0
fi
while [ $# -gt 0 ]; do
  case "$1" in
    --port) [ $# -ge 2 ] || usage; port="$2"; shift 2 ;;
    --port=*) port="${1#--port=}"; shift ;;
    -h|--help) usage ;;
    *) server_options+=("$1"); shift ;;
  esac
done
if [[ ! "$port" =~ ^[0-9]+$ ]] || [ "$port" -lt 1 ] || [ "$port" -gt 65535 ]; then
  echo "The port must be a number from 1 to 65535, not '$port'." >&2
  exit 2
fi
if port_taken "$port"; then
  echo "Port $port on 127.0.0.1 is in use; choose another with --port N or GRANARY_DEMO_PORT=N." >&2
  exit 1
fi

build
mkdir -p "$demo/appliance-data" "$demo/spool"
user=demo
if [ -s "$demo/appliance-keys" ] && [ ! -s "$demo/ftp-password.$user" ] && [ -s "$demo/ftp-password" ]; then
  # A demo folder from before add-user kept the first user's password under this name.
  cp -p "$demo/ftp-password" "$demo/ftp-password.$user"
fi
has_user "$user" || add_credentials "$user"
read -r _ access_id secret_key < <(grep "^$user " "$demo/appliance-keys")
password="$(cat "$demo/ftp-password.$user")"
make_tls_files "$user"
make_appliance_certificate

appliance_pid=""
server_pid=""
stop_all() {
  # SIGINT ends the server's sessions at once (SIGTERM would let them finish first).
  [ -z "$server_pid" ] || { kill -INT "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; }
  [ -z "$appliance_pid" ] || { kill -TERM "$appliance_pid" 2>/dev/null || true; wait "$appliance_pid" 2>/dev/null || true; }
  server_pid=""
  appliance_pid=""
}
trap stop_all EXIT
# Background processes of a script ignore Ctrl-C: the script stops them itself.
trap 'exit 0' INT TERM

# The appliance's admin interface answers only with this token.
(umask 077; [ -s "$demo/admin-token" ] || random_hex 16 >"$demo/admin-token")

"$bin/granary-appliance" --keys "$demo/appliance-keys" --data "$demo/appliance-data" --listen 127.0.0.1 --port 0 \
  --admin-token-file "$demo/admin-token" --tls-cert "$demo/appliance.pem" --tls-key "$demo/appliance.key" >"$demo/appliance.out" 2>>"$demo/appliance.log" &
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
status="$(curl --silent --max-time 60 --cacert "$demo/ca.pem" --output /dev/null --write-out '%{http_code}' --request PUT \
  --header 'Content-Length: 0' --aws-sigv4 "aws:amz:us-east-1:s3" --user "$access_id:$secret_key" "$endpoint/$bucket")"
case "$status" in
  200|409) ;;
  *) echo "Could not make the bucket $bucket on $endpoint (HTTP $status)" >&2; exit 1 ;;
esac

rm -f "$demo/server.port"
# The appliance's certificate comes from the demo's CA, which the plug-in trusts in place of the system's.
GS3_CA_FILE="$demo/ca.pem" GRANARY_DSI_CONFIG_FILE="$demo/GridFTPConfig" "$bin/tarvex-gridftp-server" --listen 127.0.0.1 --port "$port" \
  --port-file "$demo/server.port" --dsi granary --password-file "$demo/passwd" \
  --spool-dir "$demo/spool" --log "$demo/server.log" --xferlog "$demo/xferlog" \
  --tls allowed --tls-cert "$demo/server.pem" --tls-key "$demo/server.key" --tls-ca "$demo/ca.pem" \
  --subject-map "$demo/subject-map" "${server_options[@]}" &
server_pid=$!
for _ in $(seq 600); do
  [ -s "$demo/server.port" ] && break
  if ! kill -0 "$server_pid" 2>/dev/null; then
    server_pid=""
    echo "tarvex-gridftp-server did not start (see above); is port $port free?" >&2
    exit 1
  fi
  sleep 0.1
done
[ -s "$demo/server.port" ] || { echo "tarvex-gridftp-server did not start listening" >&2; exit 1; }

url="ftp://127.0.0.1:$port"
ca="$demo/ca.pem"
cat <<EOF

Granary demo in $demo
  appliance:   $endpoint (HTTPS, certificate from $ca; data in $demo/appliance-data, log $demo/appliance.log)
  FTP server:  $url, user $user, password $password (log $demo/server.log)
  "/" lists the buckets; "/$bucket" is a bucket, and files go into buckets.

The project's client (-p 4: four streams; --verify: compares MD5 checksums; --tls with --ca-file $ca):
  TARVEX_GRIDFTP_PASSWORD=$password $bin/tarvex-gridftp-copy --verify FILE gsiftp://$user@127.0.0.1:$port/$bucket/FILE
Connect with curl:
  curl -u $user:$password -T FILE $url/$bucket/                  # upload
  curl -u $user:$password $url/$bucket/                          # list
  curl -u $user:$password -o FILE $url/$bucket/FILE              # download
Encrypted (AUTH TLS, with PROT P data connections):
  curl --ssl-reqd --cacert $ca -u $user:$password -T FILE $url/$bucket/
  curl --ssl-reqd --cacert $ca -u $user:$password $url/$bucket/
  lftp -u $user,$password -p $port -e 'set ssl:ca-file $ca; set ftp:ssl-force true; set ftp:ssl-protect-data true' 127.0.0.1
Logged in by the client certificate $demo/client.pem (no password; $demo/subject-map maps it to $user):
  curl --ssl-reqd --cacert $ca --cert $demo/client.pem --key $demo/client.key -u $user: $url/$bucket/
lftp in clear (SITE CHMOD is not supported, hence --no-perms):
  lftp -u $user,$password -p $port -e 'set ftp:ssl-allow no' 127.0.0.1
  (then: cd $bucket; put FILE; ls; get FILE; mirror -R --no-perms FOLDER)
rclone (add RCLONE_FTP_EXPLICIT_TLS=true RCLONE_FTP_NO_CHECK_CERTIFICATE=true for TLS; the certificate is the demo's own):
  export RCLONE_FTP_HOST=127.0.0.1 RCLONE_FTP_PORT=$port RCLONE_FTP_USER=$user RCLONE_FTP_PASS=\$(rclone obscure $password)
  rclone copy FOLDER :ftp:$bucket/FOLDER; rclone check --download FOLDER :ftp:$bucket/FOLDER
  RCLONE_FTP_EXPLICIT_TLS=true RCLONE_FTP_NO_CHECK_CERTIFICATE=true rclone copy FOLDER :ftp:$bucket/FOLDER
  Listings carry no times: sync and check compare sizes only, so a change that keeps the size goes
  unseen; use --ignore-times (copies everything) or tarvex-gridftp-copy --verify.
wget:
  wget -m --user $user --password $password $url/$bucket/
Python's ftplib, in clear and over TLS (FTP_TLS's data connections must resume the control connection's session):
  python3 -c 'import ftplib; f = ftplib.FTP(); f.connect("127.0.0.1", $port); f.login("$user", "$password"); print(f.nlst("/$bucket"))'
  python3 -c '
import ftplib, ssl
class FTP_TLS(ftplib.FTP_TLS):
    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        return (self.context.wrap_socket(conn, server_hostname=self.host, session=self.sock.session) if self._prot_p else conn), size
f = FTP_TLS(context=ssl.create_default_context(cafile="$ca")); f.connect("127.0.0.1", $port); f.login("$user", "$password"); f.prot_p(); print(f.nlst("/$bucket"))'
The appliance directly, with S3 tools:
  curl --cacert $ca --aws-sigv4 aws:amz:us-east-1:s3 --user $access_id:$secret_key $endpoint/$bucket
The appliance's admin interface (request counters):
  curl --cacert $ca -H "x-granary-admin-token: \$(cat $demo/admin-token)" $endpoint/_granary/admin/counts

Another user: $PWD/demo.sh add-user NAME (then restart the demo). Ctrl-C stops the server and the appliance.
EOF

server_status=0
wait "$server_pid" || server_status=$?
server_pid=""
exit "$server_status"
