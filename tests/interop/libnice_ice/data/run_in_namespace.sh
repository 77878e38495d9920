#!/usr/bin/env bash
# Runs a command inside a private network namespace that holds loopback and a
# dummy interface with 10.99.0.1/24 and 10.99.0.2/24, and 10.99.0.3/24 for a
# TURN server (nothing leaves it):
#   run_in_namespace.sh build/test/tests/test_interop_libnice_ice [args]
# Where the kernel has no dummy interfaces (some containers), the two
# addresses go on the namespace's loopback instead. Needs root (unshare).
set -euo pipefail
exec unshare --net bash -c '
  ip link set lo up
  if ip link add tavrin0 type dummy 2>/dev/null; then
    dev=tavrin0
    ip link set tavrin0 up
  else
    dev=lo
  fi
  ip addr add 10.99.0.1/24 dev $dev
  ip addr add 10.99.0.2/24 dev $dev
  ip addr add 10.99.0.3/24 dev $dev
  exec "$@"' run_in_namespace "$@"
