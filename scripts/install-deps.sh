#!/bin/sh
# Installs the Debian packages that are missing. With --main, only what the main job
# needs (the build and the simulator); otherwise also what the tests need.
set -eu
PACKAGES="build-essential cmake pkg-config libjson-c-dev libicu-dev libsodium-dev libfuse3-dev python3 util-linux
  mount e2fsprogs xz-utils coreutils grep sed"
if [ "${1:-}" != --main ]; then
  PACKAGES="$PACKAGES libgtest-dev libgmock-dev libbenchmark-dev strace clang libclang-rt-14-dev valgrind time
  man-db groff-base dpkg-dev bash-completion lintian devscripts binutils"
fi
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
