# Sourced by the scripts: installs the packages the build needs, only when
# one of them is missing.
ks_packages="cmake g++ make zlib1g-dev libssl-dev libsqlite3-dev libgtest-dev libbenchmark-dev"
ks_missing=""
for p in $ks_packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
    ks_missing="$ks_missing $p"
done
if [ -n "$ks_missing" ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq $ks_missing
fi
