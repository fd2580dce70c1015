#!/usr/bin/env bash
# The aarch64 cross-build's packages (cmake/packages-aarch64.apt): Debian's
# cross compiler, qemu-user and the arm64 multiarch development packages.
# Adds the arm64 architecture to dpkg first when it is not there yet; then
# installs what is missing, as install-deps.sh does.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  echo "deps-aarch64: adding the arm64 architecture"
  $SUDO dpkg --add-architecture arm64
  # install-deps.sh updates the lists before it installs.
fi
exec bash "$here/install-deps.sh" "$here/packages-aarch64.apt"
