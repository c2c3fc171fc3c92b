# Sourced by test.sh and demo.sh: installs, with apt-get, the Debian 12 packages
# that building, testing and the demo need and that are not installed yet.

granary_packages=(build-essential cmake pkg-config libjansson-dev libssl-dev googletest libgtest-dev libgmock-dev
                  libcurl4-openssl-dev libpugixml-dev libcpp-httplib-dev libsqlite3-dev libcrypt-dev
                  python3 curl lftp s3cmd python3-boto3 rclone wget
                  clang-14 libclang-rt-14-dev clang-format openssl
                  prometheus haproxy systemd logrotate iproute2)

install_missing_packages() {
  local missing=() package
  for package in "${granary_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "Installing: ${missing[*]}"
  local sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
