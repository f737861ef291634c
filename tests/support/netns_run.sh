#!/usr/bin/env bash
# Runs a test in a network namespace of its own with only loopback up, so
# that fixed ports such as 7890 are free whatever else this machine runs,
# and addresses the test adds to loopback are seen by nobody else.
#
#   netns_run.sh [--lo-address ADDRESS/PREFIX]... COMMAND [ARG]...
#
# Inside the namespace QUILL_NETNS=1 is set and QUILL_LO_ADDRESSES lists the
# added addresses, separated by spaces. As root the namespace comes from
# `unshare -n`, for a user from `unshare -rn` where user namespaces are
# enabled. Where neither works the command runs as it is, without
# QUILL_NETNS, and tests that need the namespace say so themselves.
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
  unset QUILL_NETNS_SETUP
  ip link set lo up || { echo "netns_run: cannot bring loopback up" >&2; exit 1; }
  for address in ${addresses[@]+"${addresses[@]}"}; do
    ip addr add "$address" dev lo || { echo "netns_run: cannot add $address to loopback" >&2; exit 1; }
  done
  export QUILL_NETNS=1
  QUILL_LO_ADDRESSES="${addresses[*]+${addresses[*]}}"
  export QUILL_LO_ADDRESSES
  exec "$@"
fi

if [ "$(id -u)" -eq 0 ]; then flags=-n; else flags=-rn; fi
if command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 && unshare "$flags" true 2>/dev/null; then
  again=()
  for address in ${addresses[@]+"${addresses[@]}"}; do again+=(--lo-address "$address"); done
  QUILL_NETNS_SETUP=1 exec unshare "$flags" "$0" ${again[@]+"${again[@]}"} "$@"
fi
unset QUILL_NETNS QUILL_LO_ADDRESSES
exec "$@"
