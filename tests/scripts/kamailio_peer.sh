# Sourced by scripts that run programs against a kamailio registrar and proxy
# on loopback: the digest-challenging set-up of the interop tests (the
# kamailio.cfg and dbtext of tests/interop/kamailio_auth/data) in a run
# directory of its own, on a free port, started as a daemon and stopped by its
# process id.
#
#   kamailio_start DATA_DIR [DEFINE ...]   sets kamailio_port, kamailio_pid and
#                                          kamailio_run; status 1 when it does
#                                          not come up (its log on stderr)
#   kamailio_stop                          stops it and removes its run directory
#
# A caller sets `trap kamailio_stop EXIT` (or calls it from its own trap).

kamailio_port=""
kamailio_pid=""
kamailio_run=""

kamailio_port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# TERM, up to 5 s to go, then KILL.
kamailio_stop_daemon() {
  if [ -n "$kamailio_pid" ]; then
    kill "$kamailio_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$kamailio_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$kamailio_pid" 2>/dev/null || true
    kamailio_pid=""
  fi
}

kamailio_stop() {
  kamailio_stop_daemon
  if [ -n "$kamailio_run" ]; then
    rm -rf "$kamailio_run"
    kamailio_run=""
  fi
}

# One attempt on one port: kamailio exits at once when the port is taken (by a
# UDP socket the TCP probe cannot see, or by a process that got there first).
kamailio_try_port() {
  local data="$1" port="$2"
  shift 2
  local defines=()
  for define in "$@"; do defines+=(-A "$define"); done
  rm -rf "$kamailio_run/dbtext"
  cp -r "$data/dbtext" "$kamailio_run/dbtext"
  sed -e "s|PORT_HERE|$port|g" -e "s|RUNDIR_HERE|$kamailio_run|g" "$data/kamailio.cfg" > "$kamailio_run/kamailio.cfg"
  rm -f "$kamailio_run/kamailio.pid"
  kamailio "${defines[@]}" -f "$kamailio_run/kamailio.cfg" -P "$kamailio_run/kamailio.pid" -E -m 32 -M 4 \
    -w "$kamailio_run" > "$kamailio_run/kamailio.log" 2>&1 < /dev/null || return 1
  for _ in $(seq 100); do [ -s "$kamailio_run/kamailio.pid" ] && kamailio_port_busy "$port" && break; sleep 0.05; done
  [ -s "$kamailio_run/kamailio.pid" ] || return 1
  kamailio_pid=$(cat "$kamailio_run/kamailio.pid")
  kamailio_port_busy "$port" || { kamailio_stop_daemon; return 1; }
  kamailio_port="$port"
}

kamailio_start() {
  local data="$1"
  shift
  kamailio_run=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-kamailio-XXXXXX")
  for _ in 1 2 3 4 5; do
    # Below the kernel's ephemeral range, where the ports that tests bind to
    # port 0 for come from.
    local port=$((20000 + RANDOM % 12000))
    kamailio_port_busy "$port" && continue
    kamailio_try_port "$data" "$port" "$@" && return 0
  done
  echo "kamailio did not start:" >&2
  tail -20 "$kamailio_run/kamailio.log" >&2 2>/dev/null || true
  return 1
}
