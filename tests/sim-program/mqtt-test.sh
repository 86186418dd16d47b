#!/usr/bin/env bash
# The daemon's own MQTT client, run through the built tagwatch-sim against a
# real mosquitto on the loopback; and TAGWATCH_CONFIG= with a second reader
# on CE1.
# Usage: mqtt-test.sh CASE TAGWATCH-SIM VERSION
set -uo pipefail

# VERSION: the package's, which the discovery documents carry.
case_name=$1 sim=$2 version=$3
# No check depends on how fast the daemon or the broker is: runs hold their
# virtual clock with "wait file" until the test has seen what it waits for,
# and every wait for the broker is bounded generously and fails only when
# what it waits for never comes.
speed=20
here=$(dirname "$0")
. "$here/../support/checks.sh" mqtt
. "$here/../support/broker.sh"
sim=$(program_command "$sim") || exit 1

config() {
  { $root && echo "UID=$nobody"; cat; } > "$work/RC522.conf"
}
scenario() { cat > "$work/scenario"; }
# The name by which the reader and the watcher reach the test's broker.
broker_host=127.0.0.1
# The reader's settings for the test's broker, with its login file.
reader_settings() {
  printf '%s\n' front-door door-secret > "$work/login"
  chmod 0600 "$work/login"
  printf '%s\n' "MQTT_HOST=$broker_host" "MQTT_PORT=$broker_port" "MQTT_TOPIC=tagwatch/front-door/" \
    "MQTT_LOGIN_FILE=$work/login"
}
watch=(-u watcher -P watcher-secret)
# mosquitto_sub on the broker: -C COUNT messages of TOPIC as "topic payload",
# within two minutes at most; with --retained-only, retained ones only.
subscribe() {
  local count=$1 topic=$2; shift 2
  stdbuf -oL mosquitto_sub -h "$broker_host" -p "$broker_port" "${watch[@]}" -t "$topic" -F '%t %p' -C "$count" -W 120 -d "$@"
}
# A subscriber in the background, writing to FILE, once it has subscribed.
subscribe_to() {
  local file=$1; shift
  subscribe "$@" > "$file" 2>&1 &
  background_pids+=($!)
  wait_for_text "$file" 'received SUBACK' $! || { fail "not subscribed: $(cat "$file")"; finish; }
}
# The daemon in the background on the test's configuration and scenario,
# under a timeout as a guard; sim_pid is the timeout's.  A case that sets
# launch has it started through that command (in a namespace); one that
# empties guard has sim_pid the daemon's own, and bounds its waits itself.
launch=()
guard=(timeout 300)
start_sim() {
  "${launch[@]}" "${guard[@]}" "$sim" --config "$work/RC522.conf" --scenario "$work/scenario" --syslog "$work/syslog" \
    "$@" > "$work/out" 2> "$work/err" &
  sim_pid=$!
  background_pids+=($sim_pid)
}
# The daemon in the background ends its scenario, which waits for the file
# release; status in $status.
release_sim() {
  echo > "$work/release"
  wait $sim_pid
  status=$?
  expect_status 0
}
run_sim() {
  "${launch[@]}" timeout 120 "$sim" --config "$work/RC522.conf" --scenario "$work/scenario" --syslog "$work/syslog" \
    "$@" > "$work/out" 2> "$work/err"
  status=$?
}
lines_with() { grep -cF -- "$2" "$1" 2> /dev/null; }
# Until the command succeeds or the daemon has ended; two minutes at most,
# for a loaded machine and the daemon's waits between tries to connect.
wait_until() {
  local i
  for i in $(seq 2400); do
    "$@" && return 0
    kill -0 $sim_pid 2> /dev/null || break
    sleep 0.05
  done
  "$@"
}
at_least() { [ "$("${@:2}")" -ge "$1" ]; }
# The client id the daemon connected with, as the broker's log has it:
# tagwatch- and 12 hex digits.
client_id() {
  sed -nE 's/.*New client connected from .* as (tagwatch-[0-9a-f]{12}) .*/\1/p' "$broker/log" | head -1
}

# Each handled tag on BASE/tag in order; status online, retained, and the
# reader's health after a brown-out; both discovery documents retained and
# valid; the will's "offline" once the daemon is killed; the password in
# neither the journal nor any command line.
case_tags_and_status() {
  start_broker front-door:door-secret watcher:watcher-secret
  { reader_settings; echo "MQTT_DISCOVERY=homeassistant"; echo "[04a1b2c3] echo opened >> $work/door.log"; } | config
  scenario <<EOF
tag door uid=04a1b2c3 memory=classic
tag sticker uid=04a1b2c3d4e5f6
1 enter door
1.5 wait command
2 leave door
3 enter sticker
4 leave sticker
5 board reset
80 wait file $work/release
81 end
EOF
  subscribe_to "$work/tags" 2 tagwatch/front-door/tag
  subscribe_to "$work/health" 3 tagwatch/front-door/reader
  start_sim --speed $speed
  wait_for_text "$work/syslog" "Reader back" $sim_pid || fail "no brown-out: $(cat "$work/syslog")"
  wait "${background_pids[0]}" "${background_pids[1]}"
  check "the known and the new tag in order" [ "$(messages "$work/tags")" = \
    "$(printf '%s\n' "tagwatch/front-door/tag 04a1b2c3" "tagwatch/front-door/tag 04a1b2c3d4e5f6")" ]
  check "the reader ok, lost in the brown-out, ok again" [ "$(messages "$work/health")" = \
    "$(printf 'tagwatch/front-door/reader %s\n' ok lost ok)" ]
  check "the known tag's command ran too" [ "$(cat "$work/door.log" 2>/dev/null)" = opened ]
  check "one connection" [ "$(lines_with "$work/syslog" "daemon.info MQTT: connected to 127.0.0.1:$broker_port")" -eq 1 ]

  subscribe 1 tagwatch/front-door/status --retained-only > "$work/status" 2>&1
  check "status online, retained" [ "$(messages "$work/status")" = "tagwatch/front-door/status online" ]
  subscribe 4 'homeassistant/#' --retained-only > "$work/discovery" 2>&1
  messages "$work/discovery" | VERSION=$version python3 -c '
import json, os, sys
documents = dict(line.rstrip("\n").split(" ", 1) for line in sys.stdin)
version = os.environ["VERSION"]
device = {"identifiers": ["tagwatch_front-door"], "name": "tagwatch/front-door", "model": "MFRC522 version 2.0",
          "sw_version": version}
origin = {"name": "tagwatch", "sw_version": version}
def trigger(kind):
    return {"automation_type": "trigger", "topic": "tagwatch/front-door/" + kind, "type": kind, "subtype": "tag",
            "device": device, "origin": origin}
want = {
    "homeassistant/tag/tagwatch_front-door/config": {
        "topic": "tagwatch/front-door/tag", "device": device, "origin": origin},
    "homeassistant/binary_sensor/tagwatch_front-door/config": {
        "name": "Reader", "unique_id": "tagwatch_front-door_reader", "state_topic": "tagwatch/front-door/reader",
        "payload_on": "lost", "payload_off": "ok", "device_class": "problem",
        "availability_topic": "tagwatch/front-door/status", "payload_available": "online",
        "payload_not_available": "offline", "device": device, "origin": origin},
    "homeassistant/device_automation/tagwatch_front-door/removed/config": trigger("removed"),
    "homeassistant/device_automation/tagwatch_front-door/held/config": trigger("held"),
}
got = {topic: json.loads(text) for topic, text in documents.items()}
if got != want:
    sys.exit("discovery documents: %r" % got)
' || fail "the four discovery documents retained, as JSON with their fields"
  subscribe 1 tagwatch/front-door/owner --retained-only > "$work/owner" 2>&1
  check "the owner retained: the client id" [ "$(messages "$work/owner")" = "tagwatch/front-door/owner $(client_id)" ]
  check "a client id of tagwatch- and 12 hex digits" [ -n "$(client_id)" ]

  # No password anywhere it could be read: not in the journal, not on the
  # command line of any process while the daemon runs.
  # The bracket keeps grep's own command line from matching.
  check "no password in the journal" not grep -q 'door-secre[t]' "$work/syslog"
  check "no password on a command line" not grep -q 'door-secre[t]' <(cat /proc/[0-9]*/cmdline 2>/dev/null | tr '\0' ' ')

  # The daemon itself, not the timeout that runs it.
  kill -KILL $(cat "/proc/$sim_pid/task/$sim_pid/children")
  wait $sim_pid 2> /dev/null
  subscribe 1 tagwatch/front-door/status --retained-only > "$work/status" 2>&1
  check "offline through the will" [ "$(messages "$work/status")" = "tagwatch/front-door/status offline" ]
}

# A handled tag that leaves is published on BASE/removed, QoS 1, once and
# after its BASE/tag; one that stays is not, however long it stays.  The
# last tag's message closes the stream: the daemon's messages keep their
# order, so anything published before it is in the stream.
case_removed() {
  start_broker front-door:door-secret watcher:watcher-secret
  { reader_settings; echo "[04a1b2c3] true"; } | config
  scenario <<EOF
tag door uid=04a1b2c3 memory=classic
tag sticker uid=04a1b2c3d4e5f6
tag last uid=0b0000ff
1 enter door
2 leave door
5 enter sticker
20 enter last
21 wait file $work/release
22 end
EOF
  local base=tagwatch/front-door
  subscribe_to "$work/stream" 4 $base/tag -t $base/removed -q 1 -F '%t %p %q'
  start_sim --speed $speed
  wait "${background_pids[0]}"
  check "the removal once, after its tag; none for the tag that stays" [ "$(messages "$work/stream")" = \
    "$(printf '%s 1\n' "$base/tag 04a1b2c3" "$base/removed 04a1b2c3" "$base/tag 04a1b2c3d4e5f6" "$base/tag 0b0000ff")" ]

  # Not retained: a subscriber that comes afterwards gets no removal, only
  # the watcher's own message, which is not retained and ends it.
  subscribe_to "$work/later" 1 $base/removed --retained-only
  mosquitto_pub -h "$broker_host" -p "$broker_port" "${watch[@]}" -t $base/removed -m end-of-retained -q 1 ||
    fail "the watcher's message not published"
  wait "${background_pids[-1]}"
  check "the removal not retained" [ -z "$(messages "$work/later")" ]
  release_sim
}

# A process of the group that has not ended (a zombie has).
group_runs() { ps -e -o pgid=,stat= | awk -v group="$1" '$1 == group && $2 !~ /^Z/ { found = 1 } END { exit !found }'; }

# Stopped by SIGTERM while a tag line's command runs, the daemon ends the
# command's whole group, then publishes the retained "offline" itself and
# disconnects (which the broker's log tells apart from the will), and ends
# by the signal.
case_offline() {
  start_broker front-door:door-secret watcher:watcher-secret
  { reader_settings; echo "[04a1b2c3] sleep 600 & echo \$! > $work/sleep.pid; wait"; } | config
  # The clock holds while the command runs, so that no limit ends it.
  scenario <<EOF
tag door uid=04a1b2c3 memory=classic
1 enter door
1.5 wait file $work/release
2 end
EOF
  guard=()
  start_sim --speed $speed
  wait_for_text "$work/syslog" "daemon.info MQTT: connected to 127.0.0.1:$broker_port" $sim_pid ||
    { fail "not connected"; kill -KILL $sim_pid; finish; }
  wait_until test -s "$work/sleep.pid" || { fail "the command did not start"; kill -KILL $sim_pid; finish; }
  local group
  group=$(ps -o pgid= -p "$(cat "$work/sleep.pid")" | tr -d ' ')
  check "the command's group known" [ -n "$group" ]
  check "the command in a group of its own" [ "$group" != "$(ps -o pgid= -p $sim_pid | tr -d ' ')" ]

  kill -TERM $sim_pid
  eventually ended $sim_pid || fail "still running after SIGTERM"
  kill -KILL $sim_pid 2> /dev/null
  # Without bash's own line for a job that a signal ended.
  wait $sim_pid 2> /dev/null
  status=$?
  expect_status 143
  check "nothing of the command's group left" eventually not group_runs "$group"

  subscribe 1 tagwatch/front-door/status --retained-only > "$work/status" 2>&1
  check "status offline, retained" [ "$(messages "$work/status")" = "tagwatch/front-door/status offline" ]
  local id
  id=$(client_id)
  check "offline published by the daemon" grep -qE \
    "Received PUBLISH from $id \(d0, q1, r1, m[0-9]+, 'tagwatch/front-door/status', \.\.\. \(7 bytes\)\)" \
    "$broker/log"
  check "then a clean disconnect, not the will" has_text "$broker/log" "Received DISCONNECT from $id"
}

# The daemon started on a scenario whose first tag is 0b000000 and which
# waits for the files broker-down and broker-up: the broker is stopped once
# that tag has reached it, the outage lasts until the tag of the UID given
# has been handled, and broker-up comes once the daemon is connected again.
# The watcher's session outlives its connection and the broker's restart,
# so that it receives what the broker got meanwhile.
outage_until() {
  watch+=(-c -i watcher -q 1)
  subscribe_to "$work/first" 1 tagwatch/front-door/tag
  start_sim --speed $speed
  wait "${background_pids[0]}"
  check "the first tag while connected" [ "$(messages "$work/first")" = "tagwatch/front-door/tag 0b000000" ]

  stop_broker
  wait_for_text "$work/syslog" "daemon.err MQTT: can't connect to 127.0.0.1:$broker_port: Connection refused" $sim_pid ||
    fail "no failed connect told"
  echo > "$work/broker-down"
  wait_for_text "$work/syslog" "New tag: type=4400 SNlen=4 SN=\[$1\]" $sim_pid || fail "the tags of the outage not handled"
  restart_broker
  wait_until at_least 2 lines_with "$work/syslog" "daemon.info MQTT: connected to" || fail "not connected again"
  echo > "$work/broker-up"
}

# The broker stopped while tags keep coming, then started again: every tag
# is handled all along, the queue keeps the newest 100 and says once that it
# dropped the oldest, and the daemon connects again and hands them over in
# order.
case_outage() {
  start_broker front-door:door-secret watcher:watcher-secret
  # The outage outlasts the default MQTT_MAX_AGE_S=: here the queue's limit
  # alone drops messages.
  { reader_settings; echo "MQTT_MAX_AGE_S=86400"; } | config
  local count=120 i
  {
    echo "tag first uid=0b000000"
    echo "tag last uid=0b0000ff"
    for i in $(seq $count); do printf 'tag t%d uid=0a%06x\n' $i $i; done
    echo "1 enter first"
    echo "2 leave first"
    echo "3 wait file $work/broker-down"
    # The tags of the outage stay on the reader, so that no removal takes a
    # place in the queue.
    for i in $(seq $count); do echo "$((3 + i)).1 enter t$i"; done
    echo "$((count + 4)) wait file $work/broker-up"
    echo "$((count + 5)) enter last"
    echo "$((count + 6)) leave last"
    echo "$((count + 7)) wait file $work/release"
    echo "$((count + 8)) end"
  } | scenario
  outage_until "0a0000$(printf %02x $count)"
  subscribe 101 tagwatch/front-door/tag > "$work/later" 2>&1
  release_sim
  local expected=""
  for i in $(seq $((count - 99)) $count); do expected+=$(printf 'tagwatch/front-door/tag 0a%06x\n' $i)$'\n'; done
  expected+="tagwatch/front-door/tag 0b0000ff"
  check "the newest 100 of the outage in order, then the tag after it" [ "$(messages "$work/later")" = "$expected" ]
  check "every tag handled" [ "$(grep -c 'daemon.info New tag: ' "$work/syslog")" -eq $((count + 2)) ]
  check "the drop told once" \
    [ "$(lines_with "$work/syslog" "daemon.err MQTT: broker away, oldest messages dropped")" -eq 1 ]
  check "the failed connect told once" [ "$(lines_with "$work/syslog" "daemon.err MQTT: can't connect")" -eq 1 ]
}

# Messages that waited out an outage longer than MQTT_MAX_AGE_S= on the
# board's clock (the simulator's, which the scenario holds while the daemon
# connects again) are dropped when the broker is back, and told once; the
# rest arrive, in order.  The tags of the outage stay on the reader, so that
# no removal is queued.
case_stale() {
  start_broker front-door:door-secret watcher:watcher-secret
  { reader_settings; echo "MQTT_MAX_AGE_S=5"; } | config
  scenario <<EOF
tag first uid=0b000000
tag old uid=0b000001
tag older uid=0b000002
tag fresh uid=0b000003
tag last uid=0b0000ff
1 enter first
2 wait file $work/broker-down
3 enter old
4 enter older
15 enter fresh
16 wait file $work/broker-up
17 enter last
18 wait file $work/release
19 end
EOF
  outage_until 0b000003
  subscribe 2 tagwatch/front-door/tag > "$work/later" 2>&1
  release_sim
  check "the fresh tag of the outage, then the tag after it" [ "$(messages "$work/later")" = \
    "$(printf '%s\n' "tagwatch/front-door/tag 0b000003" "tagwatch/front-door/tag 0b0000ff")" ]
  check "the two old ones dropped, told once" \
    [ "$(lines_with "$work/syslog" "daemon.err MQTT: 2 messages older than 5 s dropped")" -eq 1 ]
  check "no other drop told" [ "$(lines_with "$work/syslog" "dropped")" -eq 1 ]
  check "every tag handled" [ "$(grep -c 'daemon.info New tag: ' "$work/syslog")" -eq 5 ]
}

query_count() { sort -u "$work/queries" 2> /dev/null | wc -l; }

# A name server of the test's own in a mount namespace of the run's own,
# which sees its resolv.conf: a run inside it looks up names there.
name_server() {
  needs_root "only root can give a run a name server of its own (a mount namespace, port 53)"
  unshare --mount --propagation private true 2> "$work/err" ||
    skip "no mount namespace for a resolv.conf of the test's own: $(cat "$work/err")"
  # An address of the loopback of its own, since other tests may run one too.
  local address="" candidate try
  for try in 1 2 3 4 5; do
    candidate=127.$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1))
    python3 "$here/name_server.py" "$1" $candidate "$work/queries" > "$work/name-server.log" 2>&1 &
    background_pids+=($!)
    if wait_for_text "$work/name-server.log" listening $!; then
      address=$candidate
      break
    fi
  done
  [ -n "$address" ] || { fail "no name server: $(cat "$work/name-server.log")"; finish; }
  printf '%s\n' "nameserver $address" "options timeout:30 attempts:5" > "$work/resolv.conf"
  launch=(unshare --mount --propagation private sh -c 'mount --bind "$1" /etc/resolv.conf && shift && exec "$@"' sh
    "$work/resolv.conf")
}

# A broker whose name is never resolved: the daemon starts and handles every
# tag while its lookup hangs.
case_unresolved_host() {
  name_server silent
  { echo "MQTT_HOST=broker.tagwatch-test"; echo "[04a1b2c3] echo opened >> $work/door.log"; } | config
  scenario <<EOF
tag door uid=04a1b2c3 memory=classic
tag sticker uid=04a1b2c3d4e5f6
1 wait file $work/queries
2 enter door
2.5 wait command
3 leave door
4 enter sticker
5 leave sticker
6 end
EOF
  # run_sim's timeout is a guard, below the lookup's 150 seconds of time-outs.
  run_sim --speed $speed
  expect_status 0
  check "the lookup reached the name server" [ -s "$work/queries" ]
  check "the known tag's command ran" [ "$(cat "$work/door.log" 2>/dev/null)" = opened ]
  check "the new tag reported" has_line "$work/syslog" "daemon.info New tag: type=4400 SNlen=7 SN=[04a1b2c3d4e5f6]"
  check "the lookup never ended" not has_text "$work/syslog" "MQTT: can't connect"
}

# A run that waits for the file release before its end.
held_scenario() {
  scenario <<EOF
tag door uid=04a1b2c3 memory=classic
1 enter door
2 leave door
3 wait file $work/release
4 end
EOF
}

# Each failure to connect is told once while it lasts, however often the
# daemon tries: a refused login, and a name that does not exist.
case_refused_login() {
  start_broker front-door:door-secret watcher:watcher-secret
  { reader_settings; echo "[04a1b2c3] true"; } | config
  printf '%s\n' front-door wrong-secret > "$work/login"
  held_scenario
  start_sim --speed $speed
  check "three logins refused" wait_until at_least 3 lines_with "$broker/log" "not authorised"
  release_sim
  check "the refusal told once" [ "$(lines_with "$work/syslog" \
    "daemon.err MQTT: can't connect to 127.0.0.1:$broker_port: Connection Refused: not authorised.")" -eq 1 ]
  check "the tag handled" has_line "$work/syslog" "daemon.info Found param. [04a1b2c3] true"
}

case_unknown_host() {
  name_server nxdomain
  { echo "MQTT_HOST=broker.tagwatch-test"; echo "[04a1b2c3] true"; } | config
  held_scenario
  start_sim --speed $speed
  # Three tries: a query for each address family of each.
  check "three lookups" wait_until at_least 6 query_count
  release_sim
  check "the unknown name told once" [ "$(lines_with "$work/syslog" \
    "daemon.err MQTT: can't connect to broker.tagwatch-test:1883: Name or service not known")" -eq 1 ]
}

tls=$work/tls
# A certificate tls/FILE.pem and its key tls/FILE.key, made for the test
# alone: a CA named NAME, or with ISSUER the broker's for the host NAME,
# signed by the CA tls/ISSUER.  EC keys, which take no time to make.
certificate() {
  local file=$1 name=$2 kind=(-addext basicConstraints=critical,CA:TRUE)
  [ $# -gt 2 ] && kind=(-CA "$tls/$3.pem" -CAkey "$tls/$3.key" -addext "subjectAltName=DNS:$name"
    -addext basicConstraints=CA:FALSE)
  command -v openssl > /dev/null || { fail "openssl is missing: scripts/setup-deps installs it"; finish; }
  mkdir -p "$tls"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=$name" \
    -keyout "$tls/$file.key" -out "$tls/$file.pem" "${kind[@]}" > "$work/out" 2>&1 ||
    { fail "openssl: $(cat "$work/out")"; finish; }
  # For the broker and the daemon, which run as nobody when root runs the test.
  $root && chown -R $nobody:$nobody "$tls"
}

# The broker on TLS only, with the certificate tls/FILE signed by the CA
# tls/ISSUER, reached as localhost; the watcher trusts that CA, with any
# further OPTIONS of mosquitto_sub's.
start_tls_broker() {
  local file=$1 issuer=$2; shift 2
  broker_listener=("cafile $tls/$issuer.pem" "certfile $tls/$file.pem" "keyfile $tls/$file.key")
  broker_host=localhost
  watch=(-u watcher -P watcher-secret --cafile "$tls/$issuer.pem" "$@")
  start_broker front-door:door-secret watcher:watcher-secret
}
tls_settings() { reader_settings; echo "MQTT_CAFILE=$tls/ca.pem"; echo "[04a1b2c3] true"; }

# With MQTT_CAFILE= the CA of the broker's certificate, which names
# MQTT_HOST=, the tags reach the broker over TLS.
case_tls() {
  certificate ca tagwatch-test-ca
  certificate broker localhost ca
  start_tls_broker broker ca
  tls_settings | config
  held_scenario
  subscribe_to "$work/tags" 1 tagwatch/front-door/tag
  start_sim --speed $speed
  wait "${background_pids[0]}"
  check "the tag over TLS" [ "$(messages "$work/tags")" = "tagwatch/front-door/tag 04a1b2c3" ]
  check "one connection" [ "$(lines_with "$work/syslog" "daemon.info MQTT: connected to localhost:$broker_port")" -eq 1 ]
  release_sim
}

# A broker whose certificate names another host, or comes from another CA
# than MQTT_CAFILE='s, is refused however often the daemon tries, and told
# once with the TLS library's reason: no tag reaches it.  Each row has the
# alert that the daemon's refusal sends the broker, and how the reason ends.  The watcher trusts the broker's own CA, the
# misnamed broker's without the name check, and closes the stream with a
# message of its own once the daemon has ended.
case_tls_refused() {
  certificate ca tagwatch-test-ca
  certificate other-ca other-test-ca
  certificate misnamed other.example ca
  certificate foreign localhost other-ca
  held_scenario
  local file issuer alert reason options watcher refusal
  while IFS='|' read -r file issuer alert reason options; do
    stop_broker
    rm -rf "$broker" "$work/syslog" "$work/release"
    start_tls_broker $file $issuer $options
    tls_settings | config
    subscribe_to "$work/tags" 1 tagwatch/front-door/tag
    watcher=${background_pids[-1]}
    start_sim --speed $speed
    check "$file: three handshakes refused" wait_until at_least 3 lines_with "$broker/log" "SSL routines::$alert"
    release_sim
    check "$file: the tag handled" has_line "$work/syslog" "daemon.info Found param. [04a1b2c3] true"
    mosquitto_pub -h "$broker_host" -p "$broker_port" "${watch[@]}" -t tagwatch/front-door/tag -m end-of-test -q 1 ||
      fail "$file: the watcher's message not published"
    wait $watcher
    check "$file: no tag at the broker" [ "$(messages "$work/tags")" = "tagwatch/front-door/tag end-of-test" ]
    check "$file: never connected" not has_text "$work/syslog" "MQTT: connected"
    refusal="daemon.err MQTT: can't connect to localhost:$broker_port: A TLS error occurred. "
    check "$file: the refusal told once" [ "$(lines_with "$work/syslog" "$refusal")" -eq 1 ]
    check "$file: with its reason" grep -qF -- "$reason" <(grep -F -- "$refusal" "$work/syslog")
  done <<'EOF'
misnamed|ca|tlsv1 alert internal error|host name verification failed|--insecure
foreign|other-ca|tlsv1 alert unknown ca|SSL routines::certificate verify failed|
EOF
}

# Start-up fails, with its line and status 1, for each bad setting.
case_bad_settings() {
  printf '%s\n' front-door door-secret > "$work/login"
  chmod 0644 "$work/login"
  # Login files that only their owner reads but that are not two lines: a
  # NUL (as a file saved as UTF-16 holds them), a third line.
  printf 'ab\0' > "$work/login-nul"
  printf 'front-door\0\ndoor-secret\n' > "$work/login-nul-in-line"
  printf '%s\n' front-door door-secret extra > "$work/login-three-lines"
  chmod 0600 "$work"/login-*
  # A root daemon's: of another user, writable by the group.
  printf '%s\n' front-door door-secret | tee "$work/login-nobody" > "$work/login-group"
  chmod 0600 "$work/login-nobody"
  chmod 0660 "$work/login-group"
  $root && chown $nobody "$work/login-nobody"
  printf 'not a certificate\n' > "$work/ca.pem"
  chmod 0000 "$work/ca.pem"
  $root && chown 0:0 "$work/ca.pem"
  scenario <<< "1 end"
  local line message
  while IFS='|' read -r line message; do
    { echo "MQTT_HOST=127.0.0.1"; echo "$line"; } | config
    sed -i "s|WORK|$work|g" "$work/RC522.conf"
    rm -f "$work/syslog"
    run_sim
    expect_status 1
    check "refused: '$line'" has_line "$work/syslog" "daemon.err ${message//WORK/$work}"
  done < <(cat <<'EOF'
MQTT_LOGIN_FILE=WORK/login|MQTT login file WORK/login can be read by others
MQTT_LOGIN_FILE=WORK/absent|MQTT login file WORK/absent: No such file or directory
MQTT_LOGIN_FILE=WORK/login-nul|MQTT login file WORK/login-nul: a NUL byte in it
MQTT_LOGIN_FILE=WORK/login-nul-in-line|MQTT login file WORK/login-nul-in-line: a NUL byte in it
MQTT_LOGIN_FILE=WORK/login-three-lines|MQTT login file WORK/login-three-lines: more than two lines
MQTT_CAFILE=WORK/ca.pem|MQTT CA file WORK/ca.pem: Permission denied
MQTT_PORT=0|Invalid MQTT_PORT: 0
MQTT_PORT=65536|Invalid MQTT_PORT: 65536
MQTT_PORT=18 83|Invalid MQTT_PORT: 18 83
MQTT_TOPIC=tagwatch/+/tag|Invalid MQTT_TOPIC: tagwatch/+/tag
MQTT_TOPIC=/|Invalid MQTT_TOPIC: /
MQTT_TOPIC=$SYS/tagwatch|Invalid MQTT_TOPIC: $SYS/tagwatch
MQTT_DISCOVERY=|Invalid MQTT_DISCOVERY: 
MQTT_DISCOVERY=home/+|Invalid MQTT_DISCOVERY: home/+
MQTT_DISCOVERY=$SYS|Invalid MQTT_DISCOVERY: $SYS
MQTT_MAX_AGE_S=0|Invalid MQTT_MAX_AGE_S: 0
MQTT_MAX_AGE_S=86401|Invalid MQTT_MAX_AGE_S: 86401
MQTT_MAX_AGE_S=30s|Invalid MQTT_MAX_AGE_S: 30s
EOF
  # A daemon started by root reads only root's own login file, which no
  # one else may write.
  if $root; then
    printf '%s\n' "MQTT_LOGIN_FILE=WORK/login-nobody|MQTT login file WORK/login-nobody: not owned by root" \
      "MQTT_LOGIN_FILE=WORK/login-group|MQTT login file WORK/login-group: writable by others"
  fi)
}

# TAGWATCH_CONFIG= names the configuration: every rule of the file holds, a
# file renamed over it is used from the next tag, and while none stands
# there every tag is new.  The tag's own commands change the file, so that
# each change lies between two presentations.
case_tagwatch_config() {
  local conf=$work/reader.conf
  printf '%s\n' "[04a1b2c3] echo renamed >> $work/door.log; rm $conf" > "$work/next"
  printf '%s\n' "echo first >> $work/door.log" "mv $work/next $conf" > "$work/first.sh"
  echo "[04a1b2c3] sh $work/first.sh" | config
  mv "$work/RC522.conf" "$conf"
  scenario <<'EOF'
tag door uid=04a1b2c3 memory=classic
1 enter door
1.5 wait command
2 leave door
3 enter door
3.5 wait command
4 leave door
5 enter door
5.5 wait command
6 leave door
7 end
EOF
  TAGWATCH_CONFIG=$conf timeout 120 "$sim" --scenario "$work/scenario" --syslog "$work/syslog" --speed $speed \
    > "$work/out" 2> "$work/err"
  status=$?
  expect_status 0
  check "the named file, then the one renamed over it" [ "$(cat "$work/door.log" 2>/dev/null)" = "$(printf 'first\nrenamed')" ]
  check "no file: the tag is new" has_line "$work/syslog" "daemon.info New tag: type=0400 SNlen=4 SN=[04a1b2c3]"
  check "told once" [ "$(lines_with "$work/syslog" "daemon.err Can't read config file: No such file or directory")" -eq 1 ]

  local value
  for value in reader.conf "/$(printf 'c%.0s' $(seq 260))"; do
    rm -f "$work/syslog"
    TAGWATCH_CONFIG=$value timeout 120 "$sim" --scenario "$work/scenario" --syslog "$work/syslog" > "$work/out" 2> "$work/err"
    status=$?
    expect_status 1
    check "refused: '$value'" has_line "$work/syslog" "daemon.err Invalid TAGWATCH_CONFIG: $value"
  done
}

# A second reader, on CE1: the daemon finds it through /dev/spidev0.1, while
# CE0 has nothing on it.
case_second_reader() {
  scenario <<'EOF'
board reader=ce1
tag door uid=04a1b2c3 memory=classic
1 enter door
2 end
EOF
  local device
  for device in /dev/spidev0.1 /dev/spidev0.0; do
    printf '%s\n' "SPI_DEVICE=$device" "[04a1b2c3]" | config
    rm -f "$work/syslog"
    run_sim --speed 1000
    expect_status 0
    if [ $device = /dev/spidev0.1 ]; then
      check "$device: the reader" has_line "$work/syslog" "daemon.info Reader: MFRC522 version 2.0"
      check "$device: the tag" has_line "$work/syslog" "daemon.info Found param. [04a1b2c3]"
    else
      check "$device: no reader" has_line "$work/syslog" "daemon.err No reader answers (VersionReg 0xff): check the wiring"
    fi
  done
}

run_case "$case_name"
