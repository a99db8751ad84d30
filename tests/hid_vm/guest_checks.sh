#!/bin/bash
# The checks inside the VM of scripts/test-hid-vm, run as root in a chroot
# of the host's root (read-only; /tmp is a tmpfs). No udev runs: device
# nodes come from devtmpfs, and hid-generic was loaded by the init.
#
# Each check starts kavrin-uhid-unit (virtual units made kernel HID
# devices), runs an unmodified program against them, then stops the server,
# which says what each unit's flash holds. The exit status is the number of
# failed checks (0: all passed).
set -u
bin="$KAVRIN_BUILD/bin"
work=/tmp/work
mkdir -p "$work" "$HOME"
cd "$work" || exit 99
failures=0
server_pid=""

note() { echo "guest: $*"; }
passed() { note "PASS $1 ($(( $(date +%s) - check_started ))s)"; }
failed() { note "FAIL $1: $2"; failures=$((failures + 1)); }
begin() { check_started=$(date +%s); note "--- $1"; }
show() { sed 's/^/  | /' "$1"; }

# kavrin-uhid-unit with these options, in the background; with
# KAVRIN_NO_SERVER=1 it is left out (the stage must then fail).
start_server() {
  if [ "$KAVRIN_NO_SERVER" = 1 ]; then
    note "(the device server is left out)"
    return
  fi
  "$bin/kavrin-uhid-unit" "$@" >"$work/server.log" 2>&1 &
  server_pid=$!
}

# The server's exit status after SIGTERM (its flash report is shown);
# 99 when none runs.
stop_server() {
  [ -n "$server_pid" ] || return 99
  kill -TERM "$server_pid"
  wait "$server_pid"
  local status=$?
  server_pid=""
  show "$work/server.log"
  return $status
}

# Waits until N hidraw nodes are there (at most 10 s): without udev,
# nothing announces them. Counted with the shell's own globbing: each
# program started costs much time under emulation.
wait_for_hidraw() {
  local deadline=$((SECONDS + 10)) nodes
  shopt -s nullglob
  while true; do
    nodes=(/sys/class/hidraw/*)
    [ ${#nodes[@]} -ge "$1" ] && return 0
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.2
  done
}

# The program's lines go to a file; its last lines are shown.
run_program() {
  local out="$1"
  shift
  timeout 150 "$bin/kavrin-console" "$@" </dev/null >"$out" 2>&1
  local status=$?
  tail -n 12 "$out" | sed 's/^/  | /'
  return $status
}

check_list_and_program() {
  begin "list and program: one uhid unit, hidapi's hidraw back end"
  start_server --units 1 --check-flash
  if ! wait_for_hidraw 1; then
    failed list "no hidraw node appeared"
    stop_server >/dev/null
    return
  fi
  for n in /sys/class/hidraw/*; do
    note "$(basename "$n"): $(grep -E '^HID_(ID|NAME|UNIQ)=' "$n/device/uevent" | tr '\n' ' ')"
  done
  "$bin/kavrin-console" list </dev/null >list.txt 2>&1
  show list.txt
  if grep -Eq '^bridge +KV000001 +KV000001 +no +/dev/hidraw[0-9]+$' list.txt; then
    passed list
  else
    failed list "the unit KV000001 at /dev/hidrawN is not listed"
  fi

  check_started=$(date +%s)
  run_program program.txt program
  local status=$?
  stop_server
  local server_status=$?
  if [ $status -ne 0 ]; then
    failed program "kavrin-console program ended with status $status"
  elif [ $server_status -ne 0 ]; then
    failed program "the unit's flash does not hold the image (server status $server_status)"
  else
    passed program
  fi
}

check_program_all() {
  begin "program --all: two uhid units"
  start_server --units 2 --check-flash
  if ! wait_for_hidraw 2; then
    failed all "two hidraw nodes did not appear"
    stop_server >/dev/null
    return
  fi
  "$bin/kavrin-console" list </dev/null >list2.txt 2>&1
  show list2.txt
  run_program all.txt program --all
  local status=$?
  stop_server
  local server_status=$?
  if [ $status -ne 0 ]; then
    failed all "kavrin-console program --all ended with status $status"
  elif [ $server_status -ne 0 ]; then
    failed all "a unit's flash does not hold the image (server status $server_status)"
  elif [ "$(grep -c 'flash holds the image' server.log)" -ne 2 ]; then
    failed all "not both units hold the image"
  else
    passed all
  fi
}

check_unplug() {
  begin "unplug: the cable comes out during the fifth write request"
  start_server --units 1 --unplug-write 5
  if ! wait_for_hidraw 1; then
    failed unplug "no hidraw node appeared"
    stop_server >/dev/null
    return
  fi
  run_program unplug.txt program
  local status=$?
  stop_server
  if [ $status -ne 9 ]; then
    failed unplug "kavrin-console program ended with status $status, not 9 (unplugged)"
  elif ! grep -q 'the cable came out' server.log; then
    failed unplug "the server did not pull the device"
  else
    passed unplug
  fi
}

check_web() {
  begin "web: the page in headless Chromium, its WebHID layer, a managed policy"
  # Under software emulation the browser takes hundreds of milliseconds from
  # an input report to the page's answer, far beyond the bootloader's strict
  # moment for the unlock reply (right after its announcement); the unit takes
  # the reply anywhere in its announcement period, as the wall-clock terminal
  # checks of the suite do. The check is of the page's way to the unit
  # (Chromium's WebHID over the kernel's hidraw), not of the line's timing.
  KAVRIN_WORLD=unlock_anywhere start_server --units 1 --check-flash
  if ! wait_for_hidraw 1; then
    failed web "no hidraw node appeared"
    stop_server >/dev/null
    return
  fi
  # No udev runs to tell the browser of a device that comes later: the
  # unit is there before the browser starts.
  # What memory the guest has left, every 10 s, while the browser runs.
  (while sleep 10; do
     m=""; while read -r k v _; do case $k in MemAvailable:|Cached:) m="$m $k $((v / 1024)) MB";; esac; done </proc/meminfo
     note "memory:$m"
   done) &
  local monitor=$!
  timeout 220 node "$(dirname "$0")/web_check.mjs" "$KAVRIN_SITE" /etc/chromium/policies/managed </dev/null
  local status=$?
  kill $monitor
  stop_server
  local server_status=$?
  if [ $status -ne 0 ]; then
    failed web "the page did not reach its Success box (status $status)"
  elif [ $server_status -ne 0 ]; then
    failed web "the unit's flash does not hold the image (server status $server_status)"
  else
    passed web
  fi
}

note "kernel $(uname -r); hidraw: $(ls /sys/class/hidraw 2>/dev/null | wc -l) nodes before the checks"
for check in ${KAVRIN_CHECKS//,/ }; do
  case "$check" in
    list | program) [ -z "${did_program:-}" ] && { check_list_and_program; did_program=1; } ;;
    all) check_program_all ;;
    unplug) check_unplug ;;
    web) check_web ;;
    *) failed "$check" "no such check" ;;
  esac
done
note "$failures check(s) failed"
exit $((failures > 89 ? 89 : failures))  # 90 and up: the init's own failures
