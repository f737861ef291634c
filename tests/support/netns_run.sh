#!/usr/bin/env bash
# Runs a test in namespaces of its own, so that nothing else on the machine,
# another test or any other program, can take or disturb what the test uses:
# - a network namespace with only loopback up: its ports, fixed ones such as
#   7890 included, and the addresses it adds to loopback are its own;
# - a mount namespace with a private /tmp/.X11-unix and /var/lib/xkb: the X
#   servers it starts keep their sockets and compiled keymaps (both named
#   after the display number) to themselves, while the rest of /tmp, where
#   the build directory may be, stays shared.
#
#   netns_run.sh [--lo-address ADDRESS/PREFIX]... COMMAND [ARG]...
#
# Inside the namespaces QUILL_NETNS=1 is set and QUILL_LO_ADDRESSES lists
# the added addresses, separated by spaces. As root they come from
# `unshare -n -m`, for a user from `unshare -r -n -m` where user namespaces
# are enabled. Where neither works the command runs as it is, without
# QUILL_NETNS, and tests that need the namespace say so themselves.
#
# A user's command runs as that user again, in a user namespace nested in
# the one that set things up and mapping the user back, so that file modes
# and refusals hold for it as they would outside. Where that cannot be done
# it runs as root of the setting-up namespace, and says so.
set -u
addresses=()
while [ "${1:-}" = "--lo-address" ] && [ $# -ge 2 ]; do
  addresses+=("$2")
  shift 2
done
if [ $# -eq 0 ]; then
  echo "usage: $0 [--lo-address ADDRESS/PREFIX]... COMMAND [ARG]..." >&2
  exit 2
fi

if [ "${QUILL_NETNS_SETUP:-}" = 1 ]; then
  caller=${QUILL_NETNS_CALLER:-}  # uid:gid of a user, empty for root
  unset QUILL_NETNS_SETUP QUILL_NETNS_CALLER
  ip link set lo up || { echo "netns_run: cannot bring loopback up" >&2; exit 1; }
  for address in ${addresses[@]+"${addresses[@]}"}; do
    ip addr add "$address" dev lo || { echo "netns_run: cannot add $address to loopback" >&2; exit 1; }
  done
  # X servers create the socket directory themselves where it is missing.
  mkdir -p -m 1777 /tmp/.X11-unix 2>/dev/null
  mount -t tmpfs -o mode=1777 quill-x11 /tmp/.X11-unix ||
    { echo "netns_run: cannot give /tmp/.X11-unix a private mount" >&2; exit 1; }
  if [ -d /var/lib/xkb ]; then
    mount -t tmpfs -o mode=755 quill-xkb /var/lib/xkb ||
      { echo "netns_run: cannot give /var/lib/xkb a private mount" >&2; exit 1; }
  fi
  export QUILL_NETNS=1
  QUILL_LO_ADDRESSES="${addresses[*]+${addresses[*]}}"
  export QUILL_LO_ADDRESSES
  if [ -n "$caller" ]; then
    back=(--map-user="${caller%:*}" --map-group="${caller#*:}")
    unshare "${back[@]}" true 2>/dev/null && exec unshare "${back[@]}" "$@"
    echo "netns_run: cannot give the test back uid ${caller%:*} and gid ${caller#*:}; it runs as root of its user namespace" >&2
  fi
  exec "$@"
fi

caller=
if [ "$(id -u)" -eq 0 ]; then
  flags=(-n -m)
else
  flags=(-r -n -m)
  caller="$(id -u):$(id -g)"
fi
if command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 && unshare "${flags[@]}" true 2>/dev/null; then
  again=()
  for address in ${addresses[@]+"${addresses[@]}"}; do again+=(--lo-address "$address"); done
  QUILL_NETNS_SETUP=1 QUILL_NETNS_CALLER=$caller exec unshare "${flags[@]}" "$0" ${again[@]+"${again[@]}"} "$@"
fi
unset QUILL_NETNS QUILL_LO_ADDRESSES
exec "$@"
