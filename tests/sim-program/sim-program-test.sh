#!/usr/bin/env bash
# End-to-end runs of the built tagwatch-sim and of the tour.
# Usage: sim-program-test.sh CASE TAGWATCH-SIM SOURCE-DIR
set -uo pipefail

case_name=$1 sim=$2 source_dir=$3
# Virtual time 20 times real time.  No check depends on how long a command
# takes in real time: each scenario holds its virtual clock with "wait
# command" until a command has ended, or with "wait file" until a command has
# written what the check needs (one write, by a shell builtin), before the end
# or the time limit can come.
speed=20

. "$(dirname "$0")/../support/checks.sh" sim-program
sim=$(program_command "$sim") || exit 1
# The broker of the MQTT case, ended with the test.
. "$(dirname "$0")/../support/broker.sh"

# The configuration from standard input, for whoever runs the test: started
# by root the daemon needs a user to switch to.
config() {
  { $root && echo "UID=$nobody"; cat; } > "$work/RC522.conf"
}
scenario() { cat > "$work/scenario"; }
# A Classic tag with a 4-byte UID, then a new 7-byte Ultralight tag; the
# clock holds for each of up to two commands for either.
door_then_sticker() {
  scenario <<'EOF'
tag door uid=04a1b2c3 memory=classic
tag sticker uid=04a1b2c3d4e5f6
1 enter door
1.5 wait command
1.6 wait command
2 leave door
3 enter sticker
3.5 wait command
3.6 wait command
4 leave sticker
5 end
EOF
}

# Runs tagwatch-sim on the test's configuration and scenario; status in
# $status.  A case that sets launch (local launch=(COMMAND...)) has it
# started through that command: as another user, in a namespace.
launch=()
run_sim() {
  "${launch[@]}" timeout 60 "$sim" --config "$work/RC522.conf" --scenario "$work/scenario" --syslog "$work/syslog" "$@" \
    > "$work/out" 2> "$work/err"
  status=$?
}

# A process that is gone or only waits to be reaped by whoever inherited it.
gone() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 0
  [ -z "$state" ] || [ "$state" = Z ]
}
# SIGKILL takes effect asynchronously: wait for it, do not time it.
wait_gone() { eventually gone "$1"; }

case_known_tag() {
  config <<EOF
NEW_TAG_PATH=$work/
[04a1b2c3] echo seen >> $work/door.log
EOF
  # Nine seconds on the reader are dozens of polls: still one run.
  scenario <<'EOF'
tag door uid=04a1b2c3 memory=classic
1 enter door
9 wait command
10 leave door
12 enter door
13 leave door
14 wait command
15 end
EOF
  run_sim --speed $speed
  expect_status 0
  check "the command ran once per presentation" lines_of "$work/door.log" 2
  check "a tag line is no new tag" [ ! -e "$work/04a1b2c3.txt" ]
  [ "$(grep -c '^daemon\.info Found param\. \[04a1b2c3\] echo seen' "$work/syslog")" -eq 2 ] ||
    fail "Found param. reported for each presentation"
}

# At 20 times real time the daemon's sleeps last microseconds: the simulator
# keeps to its speed only without the kernel's timer slack of 50 us, which
# what it starts inherits.
case_timer_slack() {
  config <<EOF
[04a1b2c3] cat /proc/self/timerslack_ns > $work/slack
EOF
  scenario <<'EOF'
tag door uid=04a1b2c3 memory=classic
1 enter door
1.5 wait command
2 end
EOF
  run_sim --speed $speed
  expect_status 0
  check "the command's timer slack is 1 ns" [ "$(cat "$work/slack")" = 1 ]
}

case_new_tags() {
  config <<EOF
NEW_TAG_PATH=$work
EOF
  # Sixteen pages of 4 bytes: page n holds n0 n1 n2 n3 in hex.
  local pages="" n
  for n in 0 1 2 3 4 5 6 7 8 9 a b c d e f; do pages+="${n}0${n}1${n}2${n}3"; done
  scenario <<EOF
tag sticker uid=04a1b2c3d4e5f6 memory=ultralight pages=$pages
tag card uid=8e3c7d12 memory=classic
1 enter sticker
2 leave sticker
3 enter sticker
4 leave sticker
5 enter card
6 leave card
8 end
EOF
  run_sim --speed $speed
  expect_status 0
  local dump=$work/04a1b2c3d4e5f6.txt
  if check "dump file of the Ultralight tag" [ -f "$dump" ]; then
    check "four dump lines" lines_of "$dump" 4
    check "page 00" has_line "$dump" "00: 00010203101112132021222330313233"
    check "page 04" has_line "$dump" "04: 40414243505152536061626370717273"
    check "page 08" has_line "$dump" "08: 8081828390919293a0a1a2a3b0b1b2b3"
    check "page 0c" has_line "$dump" "0c: c0c1c2c3d0d1d2d3e0e1e2e3f0f1f2f3"
  fi
  [ "$(grep -cFx 'daemon.info New tag: type=4400 SNlen=7 SN=[04a1b2c3d4e5f6]' "$work/syslog")" -eq 2 ] ||
    fail "New tag reported at each presentation"
  check "Classic tag reported" has_line "$work/syslog" "daemon.info New tag: type=0400 SNlen=4 SN=[8e3c7d12]"
  check "no dump file for a Classic tag" [ ! -e "$work/8e3c7d12.txt" ]
}

case_debug_mode() {
  config <<EOF
GPIO=17
[04a1b2c3] echo output of the command
EOF
  door_then_sticker
  run_sim --speed $speed -d
  expect_status 0
  check "Debug mode. on standard output" has_line "$work/out" "Debug mode."
  check "selected tag shown" has_line "$work/err" "Type: 0400, Serial: 04a1b2c3"
  check "command's output on standard error" has_line "$work/err" "output of the command"
  check "command's end" has_line "$work/err" "Exit"
  check "new tag on standard error" has_line "$work/err" "New tag: type=4400 SNlen=7 SN=[04a1b2c3d4e5f6]"
  check "Found param. still in syslog" has_text "$work/syslog" "daemon.info Found param. GPIO=17"
  check "new tag not in syslog" not has_text "$work/syslog" "New tag"
}

# Started with standard descriptors closed, the program opens /dev/null on
# them first: no file of the daemon's (the syslog file, a pipe, the
# configuration) takes the place of its standard error, which a command in
# debug mode gets as its output.  The command's output and error are copied
# to 3 and 4 for readlink, whose own output goes to the file.
case_closed_streams() {
  # qemu-user opens the program's file on the lowest free descriptor and
  # keeps it, so an emulated program never starts with 0, 1 or 2 closed.
  [ -z "${TAGWATCH_EMULATOR-}" ] || skip "an emulated program starts with its standard descriptors taken by the emulator"
  config <<EOF
[04a1b2c3] exec 3>&1 4>&2; readlink /proc/self/fd/0 /proc/self/fd/3 /proc/self/fd/4 > $work/streams
EOF
  door_then_sticker
  local closed fd
  for closed in "2" "1 2" "0 1 2"; do
    rm -f "$work/streams"
    (
      for fd in $closed; do eval "exec $fd>&-"; done
      exec timeout 60 "$sim" --config "$work/RC522.conf" --scenario "$work/scenario" --syslog "$work/syslog" \
        --speed $speed -d
    ) > "$work/out"
    status=$?
    expect_status 0
    check "closed $closed: the command's streams are /dev/null, not $(cat "$work/streams" 2> /dev/null)" \
      [ "$(cat "$work/streams" 2> /dev/null)" = "$(printf '/dev/null\n%.0s' 1 2 3)" ]
  done
}

case_usage() {
  config < /dev/null
  scenario <<< "1 end"
  local args expected
  expected=$(printf 'Usage:\n%s [options]\n\nOptions:\n -d\t Debug mode\n\n_' "$sim")
  # Each line: the arguments of one run; the daemon gets all that are not the simulator's.
  while read -r -a args; do
    run_sim "${args[@]}"
    expect_status 1
    [ "$(cat "$work/out"; echo _)" = "$expected" ] || fail "usage text for: ${args[*]}"
  done <<'EOF'
--d
-D
--speed 5 --d
--speed=5
-- --speed 5
-- -- -d
EOF
}

case_missing_config() {
  local mode
  for mode in normal debug; do
    rm -f "$work/syslog"
    timeout 60 "$sim" --config "$work/absent.conf" --syslog "$work/syslog" $([ $mode = debug ] && echo -d) \
      > "$work/out" 2> "$work/err"
    status=$?
    expect_status 1
    if [ $mode = debug ]; then
      [ "$(cat "$work/err")" = "$(printf '%s\n' "Can't open config file!" \
        "Config file $work/absent.conf: No such file or directory")" ] ||
        fail "debug mode: message on standard error"
    else
      check "message in syslog" has_line "$work/syslog" "daemon.err Can't open config file!"
      check "reason in syslog" has_line "$work/syslog" \
        "daemon.err Config file $work/absent.conf: No such file or directory"
    fi
  done
}

case_bad_options() {
  config < /dev/null
  printf 'tag x uid=zz\n' > "$work/bad.scenario"
  local long=$work/$(printf 'c%.0s' $(seq 300))
  local -a cases=(
    "--speed 0" "--speed -1" "--speed abc" "--speed 1x" "--speed inf" "--speed nan" "--speed"
    "--config" "--syslog" "--trace" "--scenario"
    "--scenario $work/absent.scenario" "--scenario $work/bad.scenario"
    "--config $long" "--syslog $work/absent/syslog" "--trace $work/absent/trace"
  )
  local c
  for c in "${cases[@]}"; do
    # shellcheck disable=SC2086  # each case is a list of words
    timeout 60 "$sim" $c > "$work/out" 2> "$work/err"
    status=$?
    [ $status -eq 2 ] || fail "status $status for: $c"
    grep -q "^$sim: " "$work/err" || fail "no message for: $c"
  done
}

case_startup_failure() {
  config < /dev/null
  scenario <<'EOF'
board init-fails
5 end
EOF
  run_sim --speed $speed
  expect_status 1
  check "init failure in syslog" has_line "$work/syslog" "daemon.err Can't init bcm2835!"
  # SPI0 without root, or refused by the kernel: the remedy follows, and no
  # SPI register is touched (the simulated library would end the run).  A
  # spidev node that never comes is waited for (virtual time: the scenario
  # ends after the wait), then the remedy follows.
  local board remedy
  while IFS='|' read -r board remedy; do
    rm -f "$work/syslog"
    printf '%s\n' "board $board" "40 end" | scenario
    run_sim --speed $speed
    expect_status 1
    if [ "$board" = spi0-node=okay ]; then
      check "$board: waited for the node" has_line "$work/syslog" "daemon.info Waiting for /dev/spidev0.0"
      check "$board: open failure in syslog" \
        has_line "$work/syslog" "daemon.err Can't open SPI device /dev/spidev0.0: No such file or directory"
    else
      check "$board: init failure in syslog" has_line "$work/syslog" "daemon.err Can't init bcm2835!"
    fi
    check "$board: remedy in syslog" has_line "$work/syslog" "daemon.err $remedy"
  done <<'EOF'
gpiomem|SPI0 through /dev/mem needs root; or turn on the kernel's SPI driver (dtparam=spi=on) to use /dev/spidev0.0
mem=refused|SPI0 through /dev/mem: the kernel refuses /dev/mem (Operation not permitted); give SPI0 to the kernel (dtparam=spi=on on Raspberry Pi OS; on other kernels, an SPI0 node with a spidev device), or boot with iomem=relaxed
mem=strict|SPI0 through /dev/mem: the kernel refuses /dev/mem (Operation not permitted); give SPI0 to the kernel (dtparam=spi=on on Raspberry Pi OS; on other kernels, an SPI0 node with a spidev device), or boot with iomem=relaxed
spi0-node=okay|No /dev/spidev0.0: turn on the kernel's SPI driver (dtparam=spi=on in config.txt) and reboot, or name another device with SPI_DEVICE=
EOF
}

case_syslog_and_trace() {
  config <<EOF
GPIO=17
NEW_TAG_PATH=$work/absent
[04a1b2c3]
EOF
  door_then_sticker
  run_sim --speed $speed --trace "$work/trace"
  expect_status 0
  local log=$work/syslog
  # Messages with and without their own line end: one line each.
  check "line with its own end" has_line "$log" "daemon.info Found param. [04a1b2c3]"
  check "line without its own end" has_line "$log" "daemon.err Cant open file for write: $work/absent/04a1b2c3d4e5f6.txt"
  check "every line a message" [ -z "$(grep -v -E '^daemon\.(err|info) .' "$log")" ]
  check "file ends with a line end" [ "$(tail -c 1 "$log" | od -An -c | tr -d ' ')" = '\n' ]
  local trace=$work/trace
  check "tag enters" grep -qE '^[0-9.]+ enter door$' "$trace"
  check "tag leaves" grep -qE '^[0-9.]+ leave sticker$' "$trace"
  check "indicator high" grep -qE '^[0-9.]+ gpio 17 1$' "$trace"
  check "indicator low" grep -qE '^[0-9.]+ gpio 17 0$' "$trace"
  check "10000 kHz without SPI_SPEED=" grep -qE '^[0-9.]+ spi-divider 26$' "$trace"
  check "last line: the end" grep -qE '^[0-9.]+ end frames=[1-9][0-9]*$' <(tail -n 1 "$trace")
}

# Each Raspberry Pi: the SPI0 divider follows its SoC's core clock, and the
# Pi 5, with no BCM2835 SPI0, is driven through spidev and the RP1's GPIO chip,
# as is a Pi whose SPI0 the kernel's driver owns.  Each says so at start-up.
# A bus that garbles at 10 MHz runs at 5 MHz.
case_boards() {
  config <<EOF
GPIO=17
[04a1b2c3]
EOF
  local soc extra divider line name
  while IFS='|' read -r soc extra divider line; do
    name="$soc${extra:+ $extra}"
    { echo "board soc=$soc"; [ -z "$extra" ] || echo "board $extra"; cat <<'EOF'
tag door uid=04a1b2c3 memory=classic
1 enter door
2 end
EOF
    } | scenario
    run_sim --speed 1000 --trace "$work/trace"
    expect_status 0
    if [ "$divider" = none ]; then
      check "$name: no BCM2835 SPI0" not grep -q ' spi-divider ' "$work/trace"
    else
      check "$name: divider $divider" grep -qE "^[0-9.]+ spi-divider $divider\$" "$work/trace"
    fi
    check "$name: start-up line" has_line "$work/syslog" "daemon.info $line"
    check "$name: tag looked up" has_line "$work/syslog" "daemon.info Found param. [04a1b2c3]"
    check "$name: indicator high" grep -qE '^[0-9.]+ gpio 17 1$' "$work/trace"
    rm -f "$work/syslog"
  done <<'EOF'
bcm2835||26|Reader on SPI0 through /dev/mem, 9615 kHz (divider 26)
bcm2836||26|Reader on SPI0 through /dev/mem, 9615 kHz (divider 26)
bcm2837||40|Reader on SPI0 through /dev/mem, 10000 kHz (divider 40)
bcm2711||50|Reader on SPI0 through /dev/mem, 10000 kHz (divider 50)
bcm2712||none|Reader on /dev/spidev0.0 (kernel SPI driver), at most 10000 kHz
bcm2837|kernel-spi|none|Reader on /dev/spidev0.0 (kernel SPI driver), at most 10000 kHz
bcm2835|garble-above=5000|50|Reader on SPI0 through /dev/mem, 9615 kHz (divider 26)
EOF
}

# A command outlived by the run, and one killed by the time limit: neither
# leaves anything running, not even what the command started.
case_no_command_survives() {
  config <<EOF
[04a1b2c3] sleep 600 & echo \$! > $work/sleep.pid; wait
EOF
  local ending
  for ending in end limit; do
    rm -f "$work/sleep.pid"
    if [ $ending = end ]; then
      scenario <<EOF
tag door uid=04a1b2c3 memory=classic
1 enter door
2 wait file $work/sleep.pid
50 end
EOF
    else
      scenario <<EOF
tag door uid=04a1b2c3 memory=classic
1 enter door
2 wait file $work/sleep.pid
70 leave door
72 end
EOF
    fi
    run_sim --speed $speed -d
    expect_status 0
    if [ $ending = end ]; then
      check "end before the limit" not has_line "$work/err" "Killed"
    else
      check "killed at the limit" has_line "$work/err" "Killed"
    fi
    if check "$ending: the command started" [ -s "$work/sleep.pid" ]; then
      check "$ending: the command's child is gone" wait_gone "$(cat "$work/sleep.pid")"
    fi
  done
}

# Stopped by SIGTERM, SIGINT or SIGHUP (also started in the background,
# where a shell leaves SIGINT ignored) while a tag's command runs, the daemon
# leaves nothing of the command running and ends by that signal.  At speed 1
# the limit is a minute away; the signal comes as soon as the command runs.
case_stop_signals() {
  config <<EOF
[04a1b2c3] sleep 600 & echo \$! > $work/sleep.pid; wait
EOF
  scenario <<'EOF'
tag door uid=04a1b2c3 memory=classic
1 enter door
100 end
EOF
  local signal number pid
  # The command has written its child's pid, or the daemon has ended.
  started_or_ended() { [ -s "$work/sleep.pid" ] || ended $pid; }
  for signal in TERM:15 INT:2 HUP:1; do
    number=${signal#*:} signal=${signal%:*}
    rm -f "$work/sleep.pid"
    "$sim" --config "$work/RC522.conf" --scenario "$work/scenario" --syslog "$work/syslog" --speed 1 -d \
      > "$work/out" 2> "$work/err" &
    pid=$!
    eventually started_or_ended
    if [ ! -s "$work/sleep.pid" ]; then
      fail "$signal: the command did not start"
      kill -KILL $pid 2> /dev/null
      wait $pid
      continue
    fi
    kill -$signal $pid
    eventually ended $pid
    kill -KILL $pid 2> /dev/null
    # Without bash's own line for a job that a signal ended.
    wait $pid 2> /dev/null
    status=$?
    expect_status $((128 + number))
    check "$signal: the command's child is gone" wait_gone "$(cat "$work/sleep.pid")"
    check "$signal: not killed at the limit" not has_line "$work/err" "Killed"
  done
}

case_privileges() {
  local config_body="[04a1b2c3] (id -u; id -g; id -G) > $work/ids"
  scenario <<'EOF'
tag door uid=04a1b2c3 memory=classic
1 enter door
1.9 wait command
2 end
EOF
  if ! $root; then
    # An ordinary user needs no UID= and keeps its user and groups.
    echo "$config_body" > "$work/RC522.conf"
    run_sim --speed $speed
    expect_status 0
    [ "$(cat "$work/ids")" = "$(id -u; id -g; id -G)" ] || fail "command runs as the starting user"
    finish
  fi

  # Root: UID= alone takes the user's primary group and drops every other.
  printf 'UID=%s\n%s\n' $nobody "$config_body" > "$work/RC522.conf"
  run_sim --speed $speed
  expect_status 0
  [ "$(cat "$work/ids" 2>/dev/null)" = "$(printf '%s\n' $nobody $nobody $nobody)" ] || fail "command runs as nobody"

  local line message
  while IFS='|' read -r line message; do
    printf '%s\n%s\n' "$line" "$config_body" > "$work/RC522.conf"
    rm -f "$work/syslog"
    run_sim --speed $speed
    expect_status 1
    check "refused: '$line'" has_line "$work/syslog" "$message"
  done <<'EOF'
# no UID=|daemon.err UID must be set!
UID=99|daemon.err Invalid UID: 99
UID=-1|daemon.err Invalid UID: -1
UID=4000000000|daemon.err GID must be set!
EOF

  # An ordinary user (nobody) starting it: no UID= needed.  The build may lie
  # where nobody cannot reach (a checkout under /root), so it runs a copy.
  local copy=$work/tagwatch-sim
  cp "$sim" "$copy" && chmod 0755 "$copy"
  local launch=(setpriv --reuid=$nobody --regid=$nobody --clear-groups) sim=$copy
  if ! "${launch[@]}" test -x "$sim"; then
    fail "uid $nobody cannot run $sim: the temporary folder ${TMPDIR:-/tmp} must be open to it"
    finish
  fi
  rm -f "$work/ids" "$work/syslog"
  echo "$config_body" > "$work/RC522.conf"
  run_sim --speed $speed
  expect_status 0
  [ "$(cat "$work/ids" 2>/dev/null)" = "$(printf '%s\n' $nobody $nobody $nobody)" ] || fail "ordinary user keeps its ids"
}

# The tag in the environment of each command; the new-tag command after a
# new tag's dump; the every-tag command after each tag's own handling, in
# the background beside the new-tag command.
case_tag_commands() {
  local show='printf "%s %s %s\n"'
  config <<EOF
NEW_TAG_PATH=$work/
NEW_TAG_COMMAND=$show new "\$TAG_UID" "\$(wc -l < $work/\$TAG_UID.txt)" >> $work/commands
EVERY_TAG_COMMAND=$show every "\$TAG_UID" "\$TAG_TYPE" >> $work/commands
[04a1b2c3] $show tag "\$TAG_UID" "\$TAG_TYPE" >> $work/commands
EOF
  door_then_sticker
  run_sim --speed $speed
  expect_status 0
  # The sticker's two hooks run side by side, in either order.
  check "each command once, in order, with the tag" [ "$(
    head -n 2 "$work/commands" 2>/dev/null; tail -n +3 "$work/commands" 2>/dev/null | sort)" = "$(
    printf '%s\n' "tag 04a1b2c3 0400" "every 04a1b2c3 0400" "every 04a1b2c3d4e5f6 4400" "new 04a1b2c3d4e5f6 4")" ]
  check "both settings reported at start" \
    [ "$(grep -cE '^daemon\.info Found param\. (NEW|EVERY)_TAG_COMMAND=' "$work/syslog")" -eq 2 ]
  check "no command failed" not has_text "$work/syslog" "daemon.err"
}

# Started by root: the UID= user's groups from the group database, none of
# root's.  The run reads a user database of its own, in a mount namespace
# of its own.
case_groups() {
  needs_root "only root can switch to another user"
  unshare --mount --propagation private true 2> "$work/err" ||
    skip "no user database of the test's own (a mount namespace: $(cat "$work/err"))"
  printf '%s\n' "root:x:0:0:root:/root:/bin/sh" "nobody:x:$nobody:$nobody:nobody:/nonexistent:/usr/sbin/nologin" \
    > "$work/passwd"
  printf '%s\n' "root:x:0:" "audio:x:4101:nobody" "gpio:x:4102:root" "spi:x:4103:root,nobody" "nogroup:x:$nobody:" \
    > "$work/group"
  # The user, the group, then the groups in increasing order.
  local ids="{ id -u; id -g; id -G | tr ' ' '\\n' | sort -n | tr '\\n' ' '; } > $work/ids"
  config <<EOF
NEW_TAG_COMMAND=$ids.new
EVERY_TAG_COMMAND=$ids.every
[04a1b2c3] $ids.tag
EOF
  door_then_sticker
  # Root starts in groups of its own, which must not stay.
  local launch=(unshare --mount --propagation private sh -c
    'mount --bind "$1" /etc/passwd && mount --bind "$2" /etc/group && shift 2 && exec "$@"' sh
    "$work/passwd" "$work/group" setpriv --groups 0,4102,4103)
  run_sim --speed $speed
  expect_status 0
  local command
  for command in tag every new; do
    check "$command: runs as nobody in the groups of nobody" \
      [ "$(cat "$work/ids.$command" 2>/dev/null)" = "$(printf '%s\n' $nobody $nobody "4101 4103 $nobody ")" ]
  done
}

# Every tag, known or new, reaches a real broker through the example's
# EVERY_TAG_COMMAND=: its UID on the reader's topic, not retained.  The
# broker listens on a free port of the loopback and takes logins only; the
# reader's login stands in mosquitto_pub's options file.
case_mqtt() {
  start_broker front-door:door-secret watcher:watcher-secret
  local port=$broker_port
  local login=(-h 127.0.0.1 -p "$port" -u watcher -P watcher-secret)

  # The example, with an options file and a folder of the test's own, and
  # timeout as a guard only: no check depends on how fast a command runs.
  mkdir "$work/mqtt"
  printf '%s\n' "-h 127.0.0.1" "-p $port" "-u front-door" "-P door-secret" > "$work/mqtt/mosquitto_pub"
  sed -e "s|XDG_CONFIG_HOME=/etc/tagwatch |XDG_CONFIG_HOME=$work/mqtt |" -e "s|timeout 5 |timeout 120 |" \
      -e "s|/var/lib/tagwatch/|$work/|g" "$source_dir/examples/mqtt.conf" | config
  door_then_sticker
  # Subscribed before the run: a message that is not retained reaches only
  # those subscribed when it comes.
  stdbuf -oL mosquitto_sub "${login[@]}" -t 'tagwatch/#' -F '%t %p' -C 2 -W 120 -d > "$work/received" 2>&1 &
  local subscriber=$!
  wait_for_text "$work/received" 'received SUBACK' $subscriber || { fail "not subscribed: $(cat "$work/received")"; finish; }
  run_sim --speed $speed
  expect_status 0
  wait $subscriber
  check "each tag's UID on the reader's topic" [ "$(messages "$work/received")" = \
    "$(printf '%s\n' "tagwatch/front-door/tag 04a1b2c3" "tagwatch/front-door/tag 04a1b2c3d4e5f6")" ]
  check "the known tag's own command ran too" [ "$(cat "$work/door.log" 2>/dev/null)" = "door opened" ]
  check "no command failed" not has_text "$work/syslog" "daemon.err"
  check "no password in the journal" not grep -q -e door-secret -e watcher-secret "$work/syslog"

  # Nothing retained: a new subscriber gets the marker sent once it has
  # subscribed, and no tag before it.
  stdbuf -oL mosquitto_sub "${login[@]}" -t 'tagwatch/#' -F '%t %p' -C 1 -W 120 -d > "$work/later" 2>&1 &
  subscriber=$!
  wait_for_text "$work/later" 'received SUBACK' $subscriber || { fail "not subscribed: $(cat "$work/later")"; finish; }
  mosquitto_pub "${login[@]}" -t tagwatch/marker -m end || fail "marker not published"
  wait $subscriber
  check "no tag retained" [ "$(messages "$work/later")" = "tagwatch/marker end" ]
}

# The tour's waits hold its clock for each command, so it ends the same way at
# any speed: 1000 times real time keeps the case short.
case_tour() {
  mkdir "$work/tour"
  timeout 120 "$source_dir/examples/run-tour" --speed 1000 "$sim" "$work/tour" > "$work/out" 2>&1
  status=$?
  expect_status 0
  local t=$work/tour/tags
  check "door: once each of three presentations" [ "$(cat "$t/door.log")" = "$(printf 'door opened\n%.0s' 1 2 3)" ]
  check "lamp: handled beside the door" [ "$(cat "$t/lamp.log")" = "lamp switched" ]
  check "slow command killed" [ "$(cat "$t/slow.log")" = "started" ]
  check "killed in debug mode" has_line "$work/out" "Killed"
  check "Ultralight dumped" lines_of "$t/04a1b2c3d4e5f6.txt" 4
  check "Classic reported" has_line "$work/out" "New tag: type=0400 SNlen=4 SN=[8e3c7d12]"
  check "Classic not dumped" [ ! -e "$t/8e3c7d12.txt" ]
}

run_case "$case_name"
