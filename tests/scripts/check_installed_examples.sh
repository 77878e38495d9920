#!/usr/bin/env bash
# Builds every example program against an installed tree alone (the installed
# header and library, no source tree include path, no internal symbol) and
# runs them as an application would: tavrin_info, then tavrin_register
# registering and unregistering alice with a kamailio registrar on loopback
# over UDP and TCP, then two tavrin_call processes: bob registered and
# answering, alice registered and calling him through the same kamailio as
# proxy, each sending its own tone and hearing the other's (PCMU, then Opus
# with SDES). Each must exit with status 0 and report the step done: for a
# call, both ends' tone checks passed.
#
#   check_installed_examples.sh BUILD_DIR EXAMPLES_DIR KAMAILIO_DATA_DIR
#
# Without kamailio the run fails when TAVRIN_REQUIRE_PEERS=1 (as in CI), and
# otherwise exits 77, which ctest reports as skipped.
set -euo pipefail
build="$1"; examples="$2"; data="$3"
here=$(dirname "$0")
. "$here/installed_tree.sh"
. "$here/kamailio_peer.sh"
install_tree "$build"
bob_pid=""
trap '[ -z "$bob_pid" ] || kill "$bob_pid" 2>/dev/null; kamailio_stop; rm -rf "$work"' EXIT
for example in "$examples"/*.c; do
  build_installed "$example" "$work/$(basename "$example" .c)"
done

"$work/tavrin_info" > "$work/info.txt" || { cat "$work/info.txt"; echo "tavrin_info failed" >&2; exit 1; }

if ! command -v kamailio >/dev/null 2>&1; then
  echo "kamailio is not installed (Debian package kamailio): the installed examples were built, not run"
  [ "${TAVRIN_REQUIRE_PEERS:-}" = "1" ] && exit 1
  exit 77
fi
kamailio_start "$data" WITH_CALLS
server="127.0.0.1:$kamailio_port"

# Runs one example; its output goes to $work/NAME.txt and is shown, with the
# end of kamailio's log, when the program fails.
fail() {
  cat "$work/$1.txt"
  tail -20 "$kamailio_run/kamailio.log"
  echo "$2" >&2
  exit 1
}
run_example() {
  local name="$1" status=0
  shift
  "$@" > "$work/$name.txt" 2>&1 < /dev/null || status=$?
  [ "$status" -eq 0 ] || fail "$name" "$name built against the installed tree exited with $status"
}
# A line the run of NAME must have printed.
expect_line() {
  grep -qF -- "$2" "$work/$1.txt" || fail "$1" "$1 did not print \"$2\""
}

# The passwords travel in the environment, as the examples expect.
for transport in udp tcp; do
  flags=(--server "$server" --aor sip:alice@sip.test --user alice --password-env TAVRIN_TEST_ALICE --expires 10)
  [ "$transport" = tcp ] && flags+=(--tcp)
  TAVRIN_TEST_ALICE=alicepw run_example "register_$transport" "$work/tavrin_register" "${flags[@]}" --refreshes 0
  expect_line "register_$transport" "state: registered"
  expect_line "register_$transport" "state: unregistered"
done
# bob answers in the background (he exits once his call ended), alice calls;
# --expect makes each exit 0 only when it heard the other's tone.
for media in "pcmu none" "opus sdes"; do
  set -- $media
  common=(--register --server "$server" --domain sip.test --codec "$1" --srtp "$2")
  TAVRIN_PASSWORD=bobpw "$work/tavrin_call" "${common[@]}" --user bob --answer --tone 1000 --expect 400 \
    > "$work/bob_$1.txt" 2>&1 < /dev/null &
  bob_pid=$!
  for _ in $(seq 100); do grep -qx registered "$work/bob_$1.txt" && break; sleep 0.05; done
  TAVRIN_PASSWORD=alicepw run_example "alice_$1" "$work/tavrin_call" "${common[@]}" --user alice \
    --call sip:bob@sip.test --tone 400 --talk-ms 1500 --expect 1000
  status=0
  wait "$bob_pid" || status=$?
  bob_pid=""
  [ "$status" -eq 0 ] || fail "bob_$1" "tavrin_call answering built against the installed tree exited with $status"
  expect_line "alice_$1" "done calls=1 passed=1"
  expect_line "bob_$1" "done calls=1 passed=1"
  expect_line "alice_$1" "heard_hz=1000"
  expect_line "bob_$1" "heard_hz=400"
done
echo "installed examples registered and called through kamailio on $server, each end hearing the other's tone"
