#!/usr/bin/env bash
# Installs the release build into a temporary prefix, builds examples/ against that copy
# twice (CMake's find_package, and pkg-config with plain compiler commands) and runs each
# receiver/sender pair between two processes. Quiet on success but for a summary; on a
# failure it says what failed, shows the programs' output and exits nonzero.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

tmp=$(mktemp -d)
receiver_pid=
cleanup() {
  if [ -n "$receiver_pid" ]; then kill "$receiver_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "examples: FAILED: $*" >&2
  exit 1
}
quiet() { # runs a command, showing its output only when it fails
  "$@" >"$tmp/cmd.log" 2>&1 || { cat "$tmp/cmd.log" >&2; fail "$*"; }
}

# ---- install ----
prefix=$tmp/prefix
quiet cmake --preset release
quiet cmake --build --preset release --target plait plait_static tarn ordtab chron tlv plait_cli \
  chronread tarn_cli
quiet cmake --install build/release --prefix "$prefix"
pc=$(find "$prefix" -name plait.pc -path '*/pkgconfig/*' | head -n 1)
[ -n "$pc" ] || fail "no plait.pc installed"
libdir=$(dirname "$(dirname "$pc")")
for f in include/plait.h include/plait.hpp include/tarn.h bin/plait bin/chronread bin/tarn \
  share/man/man1/plait.1 share/man/man1/chronread.1 share/man/man1/tarn.1 share/man/man3/plait.3; do
  [ -e "$prefix/$f" ] || fail "$f not installed"
done
# man finds the installed pages by the prefix's man directory.
if command -v man >/dev/null; then
  for page in 1:plait 1:chronread 1:tarn 3:plait; do
    section=${page%%:*} name=${page#*:}
    [ "$(man -M "$prefix/share/man" -w "$section" "$name" 2>/dev/null)" = \
      "$prefix/share/man/man$section/$name.$section" ] || fail "man does not find $name($section)"
  done
fi
[ ! -e "$prefix/include/tarn_test.h" ] || fail "a testing header was installed"
for lib in plait tarn ordtab chron tlv; do
  [ -L "$libdir/lib$lib.so" ] || fail "lib$lib.so is not a link to the versioned library"
done
[ -e "$libdir/libplait.a" ] || fail "libplait.a not installed"
"$prefix/bin/plait" --help >/dev/null || fail "the installed plait tool does not run"

# ---- build the examples ----
warn=(-Wall -Wextra -Wshadow -Werror)
quiet cmake -S examples -B "$tmp/cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="${warn[*]}" -DCMAKE_CXX_FLAGS="${warn[*]}"
quiet cmake --build "$tmp/cmake"

export PKG_CONFIG_PATH=$libdir/pkgconfig
mkdir -p "$tmp/pc"
cflags=$(pkg-config --cflags plait) || fail "pkg-config --cflags plait"
libs=$(pkg-config --libs plait) || fail "pkg-config --libs plait"
rpath=-Wl,-rpath,$(pkg-config --variable=libdir plait)
for side in sender receiver; do
  # shellcheck disable=SC2086 # the flags are word lists
  quiet cc "${warn[@]}" -o "$tmp/pc/c_$side" "examples/c/$side.c" $cflags $libs "$rpath"
  # shellcheck disable=SC2086
  quiet c++ -std=c++20 "${warn[@]}" -o "$tmp/pc/cpp_$side" "examples/cpp/$side.cpp" $cflags \
    $libs "$rpath"
done

# ---- run the pairs ----
# A transport domain and a history directory of our own: nothing meets other queues, and
# nothing stays behind.
export TARN_DOMAIN=plait-examples-$$-$RANDOM
export CHRON_DIR=$tmp/chron
sap=100

# run_pair NAME RECEIVER SENDER: the receiver in the background, the sender once it
# listens; both must exit 0 and agree on size and checksum.
run_pair() {
  local name=$1 receiver=$2 sender=$3 rlog=$tmp/$1.receiver sendlog=$tmp/$1.sender
  sap=$((sap + 1))
  "$receiver" "1:$sap" >"$rlog" 2>&1 &
  receiver_pid=$!
  for _ in $(seq 100); do # up to 10 s for the receiver's queue to open
    grep -q listening "$rlog" && break
    kill -0 "$receiver_pid" 2>/dev/null || break
    sleep 0.1
  done
  local send_rc=0 receive_rc=0
  grep -q listening "$rlog" && { "$sender" "1:$sap" "2:$sap" >"$sendlog" 2>&1 || send_rc=$?; }
  [ "$send_rc" -eq 0 ] || kill "$receiver_pid" 2>/dev/null || true # it would only time out
  wait "$receiver_pid" || receive_rc=$?
  receiver_pid=
  local pattern='s/^[a-z]*: \([0-9]*\) bytes.*checksum \([0-9a-f]*\)$/\1 \2/p' sent got
  sent=$(sed -n "$pattern" "$sendlog" 2>/dev/null || true)
  got=$(sed -n "$pattern" "$rlog")
  if [ "$send_rc" -ne 0 ] || [ "$receive_rc" -ne 0 ] || [ -z "$sent" ] || [ "$sent" != "$got" ]
  then
    echo "--- $name: receiver (exit $receive_rc)" >&2
    cat "$rlog" >&2
    echo "--- $name: sender (exit $send_rc)" >&2
    cat "$sendlog" >&2 2>/dev/null || true
    fail "$name"
  fi
  printf 'examples: %-24s %s bytes, checksum %s\n' "$name" "${sent% *}" "${sent#* }"
}

run_pair "cmake C" "$tmp/cmake/c_receiver" "$tmp/cmake/c_sender"
run_pair "cmake C++" "$tmp/cmake/cpp_receiver" "$tmp/cmake/cpp_sender"
run_pair "cmake static C to C++" "$tmp/cmake/cpp_receiver" "$tmp/cmake/c_sender_static"
run_pair "cmake static C to static" "$tmp/cmake/c_receiver_static" "$tmp/cmake/c_sender_static"
run_pair "pkg-config C" "$tmp/pc/c_receiver" "$tmp/pc/c_sender"
run_pair "pkg-config C++" "$tmp/pc/cpp_receiver" "$tmp/pc/cpp_sender"
echo "examples: built against an installed copy with CMake and pkg-config; all pairs passed"
