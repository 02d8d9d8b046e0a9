# Sourced by the scripts: installs the packages the build needs, only when
# one of them is missing. A script that needs more (the fuzzer's compiler)
# asks for them with ks_require.

# Installs those of the named Debian packages that are not installed yet.
ks_require() {
  local missing="" p sudo=""
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
      missing="$missing $p"
  done
  [ -n "$missing" ] || return 0
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq $missing
}

ks_require cmake g++ make zlib1g-dev libssl-dev libsqlite3-dev libgtest-dev libbenchmark-dev
