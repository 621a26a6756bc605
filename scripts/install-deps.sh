#!/bin/sh
# Installs the Debian packages the build, the tests and the simulator need.
set -eu
PACKAGES="build-essential cmake pkg-config libgtest-dev libgmock-dev libbenchmark-dev
  libjson-c-dev libicu-dev libsodium-dev python3 util-linux mount e2fsprogs xz-utils
  coreutils grep sed strace clang libclang-rt-14-dev valgrind time man-db groff-base dpkg-dev"
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  # shellcheck disable=SC2086
  apt-get install -y -q --no-install-recommends $missing
fi
