#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test plait in all three
# configurations. Idempotent; quiet and quick when everything is present.
set -euo pipefail

need_root() {
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then echo sudo; else
      echo "setup: missing packages and not root; install them by hand: $*" >&2
      exit 1
    fi
  fi
}

# A minimal Debian 12 (debootstrap --variant=minbase) has none of these; git lists the
# sources for scripts/test.sh's format step, iproute2 and nftables make the tests' hosts,
# mandoc and man-db check the manual pages.
native=(g++ cmake ninja-build zlib1g-dev libdeflate-dev libgtest-dev libbenchmark-dev libzmq3-dev
        pkg-config clang-format clang libclang-rt-14-dev systemtap-sdt-dev gnuplot-nox
        iproute2 nftables git mandoc man-db)
i386=(g++-multilib zlib1g-dev:i386 libdeflate-dev:i386 libgtest-dev:i386 systemtap-sdt-dev:i386
      libzmq3-dev:i386)

missing=()
for p in "${native[@]}" "${i386[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ "${#missing[@]}" -eq 0 ] && exit 0

SUDO=$(need_root "${missing[@]}")
echo "setup: installing ${missing[*]}" >&2
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
