#!/usr/bin/env bash
# Checks the README's quick start on a fresh minimal Debian 12: makes a bookworm minbase
# root with debootstrap (cached as a tarball), puts a clone of this repository's HEAD in
# it and runs `scripts/demo.sh`, then `scripts/test.sh`, inside it as the README writes
# them. Needs root; run it by hand (it is not part of CI). The root is removed at the end.
#   scripts/fresh-debian.sh [--mirror URL] [--cache DIR] [--worktree] [--keep] [--shell]
#     --mirror URL   Debian mirror (default: the first bookworm source apt uses here)
#     --cache DIR    where the root's tarball is kept (default: $XDG_CACHE_HOME/plait,
#                    or ~/.cache/plait); delete bookworm-minbase-*.tar.gz there to remake it
#     --worktree     also copy the tracked files as they are now, uncommitted edits included
#     --keep         leave the root in place (its path is printed) instead of removing it
#     --shell        open a shell in the root after the two commands, or where one failed
# PLAIT_PRESETS (e.g. PLAIT_PRESETS=release, one configuration, for a shorter run) and
# CMAKE_BUILD_PARALLEL_LEVEL are passed on to the commands in the root; TMPDIR (default
# /var/tmp) is where the root is made.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
suite=bookworm
mirror= cache=${XDG_CACHE_HOME:-$HOME/.cache}/plait worktree=0 keep=0 shell=0
while [ $# -gt 0 ]; do
  case "$1" in
    --mirror) mirror=${2:?--mirror needs a URL}; shift 2 ;;
    --cache) cache=${2:?--cache needs a directory}; shift 2 ;;
    --worktree) worktree=1; shift ;;
    --keep) keep=1; shift ;;
    --shell) shell=1; shift ;;
    -h | --help) sed -n '6,15p' "$0"; exit 0 ;;
    *) sed -n '6,15p' "$0" >&2; exit 2 ;;
  esac
done
say() { echo "fresh-debian: $*" >&2; }
die() { say "$*"; exit 1; }
[ "$(id -u)" -eq 0 ] || die "needs root (debootstrap, chroot and mounts)"

# The first bookworm source of apt on this machine, from one-line and deb822 files.
apt_mirror() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -r "$f" ] || continue
    awk -v s="$suite" '$1 == "deb" { i = 2; if ($2 ~ /^\[/) while ($i !~ /\]$/) i++;
      if ($2 ~ /^\[/) i++; if ($(i + 1) == s) { print $i; exit } }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -r "$f" ] || continue
    awk -v s="$suite" 'function done() { if (deb && uri != "" && (" " suites " ") ~ (" " s " ")) {
        print uri; exit } deb = 0; uri = ""; suites = "" }
      /^[ \t]*$/ { done(); next } /^#/ { next }
      tolower($1) == "types:" { for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1 }
      tolower($1) == "uris:" { uri = $2 }
      tolower($1) == "suites:" { $1 = ""; suites = $0 }
      END { done() }' "$f"
  done
}
if [ -z "$mirror" ]; then
  mirror=$(apt_mirror | head -n 1)
  [ -n "$mirror" ] || die "no $suite source found in /etc/apt/sources.list*; give --mirror URL"
fi

if ! command -v debootstrap >/dev/null 2>&1; then
  say "installing debootstrap"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
fi

arch=$(dpkg --print-architecture)
mkdir -p "$cache"
tarball=$cache/$suite-minbase-$arch.tar.gz
work=$(mktemp -d "${TMPDIR:-/var/tmp}/plait-fresh-debian.XXXXXX")
root=$work/root
mounts=()
cleanup() {
  local i p
  # Processes still running in the root (a test's leftover) hold its mounts.
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && kill -9 "${p#/proc/}" 2>/dev/null
  done
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount -R "${mounts[i]}" 2>/dev/null || umount -R -l "${mounts[i]}" 2>/dev/null || true
  done
  if [ "$keep" -eq 1 ]; then say "root kept at $root"; else rm -rf --one-file-system "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ ! -s "$tarball" ]; then
  say "making a $suite minbase root from $mirror (once; cached as $tarball)"
  start=$SECONDS
  debootstrap --variant=minbase "$suite" "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -n 20 "$work/debootstrap.log" >&2; die "debootstrap failed"; }
  chroot "$root" apt-get clean
  tar -C "$root" -czf "$tarball.tmp" . && mv "$tarball.tmp" "$tarball"
  say "root made in $((SECONDS - start)) s"
else
  mkdir -p "$root"
  tar -C "$root" -xzf "$tarball"
  echo "deb $mirror $suite main" >"$root/etc/apt/sources.list"
fi

# The repository as a clone (test.sh lists its files with git), without build/ or
# anything untracked.
# Not under /root (mode 700): the tests run the tools as another user too.
dest=$root/usr/local/src/plait
git init -q "$dest"
git -C "$dest" fetch -q --depth 1 "file://$repo" HEAD
git -C "$dest" checkout -q -b fresh-debian FETCH_HEAD
if [ "$worktree" -eq 1 ]; then
  git ls-files -z | tar --null -T - -cf - | tar -C "$dest" -xf -
elif [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  say "note: uncommitted changes are not in the root (--worktree copies them)"
fi
say "checking $(git -C "$dest" log -1 --format='%h %s' | cut -c1-72)"

cp /etc/resolv.conf "$root/etc/resolv.conf"
mnt() { # mnt TARGET MOUNT-ARGS...: mounts and remembers it for the clean-up
  mkdir -p "$1"
  mount "${@:2}" "$1"
  mounts+=("$1")
}
# The root is a mount point of its own, so that the tests' mount namespaces can make its
# mounts private.
mnt "$root" --bind "$root"
mnt "$root/proc" -t proc proc
mnt "$root/sys" -t sysfs sysfs
mnt "$root/dev" --rbind /dev
mount --make-rslave "$root/dev"
mnt "$root/dev/shm" -t tmpfs -o mode=1777 shm
mnt "$root/run" -t tmpfs -o mode=755 run

in_root() { # in_root COMMAND...: runs in the root as a fresh login would
  local env=(HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
             LANG=C.UTF-8 TERM="${TERM:-dumb}")
  [ -n "${PLAIT_PRESETS:-}" ] && env+=(PLAIT_PRESETS="$PLAIT_PRESETS")
  [ -n "${CMAKE_BUILD_PARALLEL_LEVEL:-}" ] &&
    env+=(CMAKE_BUILD_PARALLEL_LEVEL="$CMAKE_BUILD_PARALLEL_LEVEL")
  chroot "$root" /usr/bin/env -i "${env[@]}" /bin/bash -c 'cd /usr/local/src/plait && "$@"' bash "$@"
}
open_shell() {
  [ "$shell" -eq 1 ] || return 0
  say "shell in the root (exit to clean up)"
  in_root /bin/bash -i </dev/tty || true
}

for cmd in scripts/demo.sh scripts/test.sh; do
  label=$cmd
  [ "$cmd" = scripts/test.sh ] && [ -n "${PLAIT_PRESETS:-}" ] &&
    label="PLAIT_PRESETS=\"$PLAIT_PRESETS\" $cmd"
  say "== $label"
  start=$SECONDS
  if ! in_root "$cmd"; then
    say "FAILED: $label, after $((SECONDS - start)) s"
    open_shell
    exit 1
  fi
  say "passed: $label in $((SECONDS - start)) s"
done
open_shell
say "both quick-start commands passed on a fresh minimal Debian 12"
