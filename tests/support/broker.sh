# A real mosquitto for the shell-script tests: on a free port of the
# loopback, taking logins only, its files in $work/broker.  Source it after
# checks.sh.
#   start_broker USER:PASSWORD...  sets broker_port and broker_pid
#   restart_broker                 stops it and starts it again on that port
#   stop_broker
# Lines in broker_listener belong to its listener: TLS's files, say.
# Processes a case starts in the background go into background_pids, ended
# with the test, as is the broker.
broker_pid= broker_port= broker=$work/broker broker_listener=()
background_pids=()
trap 'kill $broker_pid "${background_pids[@]}" 2> /dev/null; rm -rf "$work"' EXIT

# Waits until the file holds the text or the process has ended; a minute at
# most, for a loaded machine.  A guard, not a measure.
wait_for_text() {
  local i
  for i in $(seq 1200); do
    grep -q -- "$2" "$1" 2> /dev/null && return 0
    kill -0 "$3" 2> /dev/null || break
    sleep 0.05
  done
  grep -q -- "$2" "$1" 2> /dev/null
}

# What mosquitto_sub -d received, without its own debug lines.
messages() { grep -v -E '^(Client|Subscribed) ' "$1"; }

# The broker and its tools, or the case fails.
need_broker() {
  broker_program=$(PATH=$PATH:/usr/sbin command -v mosquitto) ||
    { fail "mosquitto is missing: scripts/setup-deps installs it"; finish; }
  local tool
  for tool in mosquitto_pub mosquitto_sub mosquitto_passwd; do
    command -v $tool > /dev/null || { fail "$tool is missing: scripts/setup-deps installs mosquitto-clients"; finish; }
  done
}

# Started by root the broker would switch to a user of its own, who cannot
# reach the work folder: it runs as the folder's owner.  True when it runs.
run_broker() {
  printf '%s\n' "listener $1 127.0.0.1" "${broker_listener[@]}" "allow_anonymous false" "password_file $broker/passwd" \
    "persistence true" "persistence_location $broker/" "log_dest stderr" "log_type all" > "$broker/conf"
  local as_owner=()
  $root && as_owner=(setpriv --reuid=$nobody --regid=$nobody --clear-groups)
  "${as_owner[@]}" "$broker_program" -c "$broker/conf" >> "$broker/log" 2>&1 &
  broker_pid=$!
  # Running, or gone because the port is taken.
  if wait_for_text "$broker/log" ' running$' $broker_pid; then
    broker_port=$1
    return 0
  fi
  stop_broker
  return 1
}

start_broker() {
  need_broker
  mkdir "$broker"
  $root && chown $nobody:$nobody "$broker"
  local login first=-c
  for login; do
    mosquitto_passwd $first -b "$broker/passwd" "${login%%:*}" "${login#*:}" > "$work/out" 2>&1 ||
      { fail "mosquitto_passwd: $(cat "$work/out")"; finish; }
    first=
  done
  local candidate
  for candidate in $(shuf -i 20000-60999 -n 20); do
    run_broker $candidate && return
  done
  fail "no broker started: $(cat "$broker/log")"
  finish
}

stop_broker() {
  [ -n "$broker_pid" ] || return 0
  kill $broker_pid 2> /dev/null
  wait $broker_pid 2> /dev/null
  broker_pid=
}

restart_broker() {
  local port=$broker_port
  stop_broker
  : > "$broker/log"
  run_broker $port || { fail "the broker did not start again on port $port: $(cat "$broker/log")"; finish; }
}
