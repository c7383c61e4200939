#!/usr/bin/env bash
# Installs what building and testing need on a Debian machine, when it is missing:
# the i386 architecture, the native and the mingw-w64 compilers, Wine (32-bit),
# GoogleTest sources, CMake, Ninja, nlohmann-json (vqctl's JSON output), and Clang
# for the lock rules (scripts/thread-safety.sh).
set -euo pipefail
SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo

need=()
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "setup: adding the i386 architecture"
  $SUDO dpkg --add-architecture i386
fi
for p in g++ g++-mingw-w64-i686 wine wine32:i386 wine64 googletest cmake ninja-build nlohmann-json3-dev clang clang-format; do
  have_pkg "$p" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "setup: installing ${need[*]}"
  $SUDO apt-get update -q
  # Through env: sudo would drop a plain assignment from the environment.
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}"
fi
