#!/usr/bin/env bash
# End-to-end check of the development loop in a real terminal (tmux) with a
# silent unit (its application writes nothing unasked):
#   kavrin-console devloop --simulate --sim-fault silent-application app.hex
# A changed HEX file is noticed all the same and programmed, the turn prints
# its time from the change to the started application; an image of another
# revision fails its turn in one line and the loop goes on; the next good
# change is programmed; q ends the program with status 1.
#
# Usage: devloop_silent_tmux.sh [PATH/TO/kavrin-console]
# Exits 0 with a "skipped" line where tmux (or the program) is missing.
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
e2e_name=devloop_silent_tmux
. "$here/tmux_session.sh" "${1:-}"

# The sample with its entry jump at 0x0600 (see devloop_tmux.sh).
{ head -n 1 "$root/firmware/app_5047.hex"; echo ":0406000047EF52F07E"; tail -n +2 "$root/firmware/app_5047.hex"; } > "$work/pristine.hex"
cp "$work/pristine.hex" "$work/app.hex"
cat > "$work/run.sh" <<EOF
cd "$work"
# Kind about the host's timing, as in devloop_tmux.sh: what this checks is
# the loop, not the line's timing.
export KAVRIN_WORLD=unlock_anywhere,repeating_announcement,transmitter_waits,unbounded_hid_input_buffer
"$console" devloop --simulate --sim-fault silent-application app.hex
echo \$? > status.txt
EOF

# Writes pristine.hex with the byte at `address` (hex digits, below 0x10000)
# set to `value` (two hex digits) to app.hex in one go (a rename), the
# record's checksum mended.
write_with_byte() {
  local address=$((16#$1)) value="$2" line body len at type sum i offset out=""
  while IFS= read -r line; do
    line="${line%$'\r'}"
    body="${line:1}"
    len=$((16#${body:0:2})); at=$((16#${body:2:4})); type="${body:6:2}"
    if [ "$type" = "00" ] && [ "$address" -ge "$at" ] && [ "$address" -lt $((at + len)) ]; then
      offset=$(( 8 + 2 * (address - at) ))
      body="${body:0:offset}${value}${body:offset+2}"
      body="${body:0:${#body}-2}"
      sum=0
      for ((i = 0; i < ${#body}; i += 2)); do sum=$((sum + 16#${body:i:2})); done
      line=":${body}$(printf '%02X' $(( (256 - sum % 256) % 256 )))"
    fi
    out+="$line"$'\n'
  done < "$work/pristine.hex"
  printf '%s' "$out" > "$work/app.hex.new" && mv "$work/app.hex.new" "$work/app.hex"
}

start_in_terminal

wait_screen "development_loop: Watching" 1 40 || fail "the loop did not start"
sleep 3
[ "$(screen | grep -cF -- "app: uptime")" -eq 0 ] || fail "the silent unit wrote debug lines"

# The silent unit: a changed file is programmed, and the turn says its time.
write_with_byte 3000 12
wait_screen "Master has changed. Reprogram" 1 20 || fail "the change was not noticed while the unit is silent"
wait_screen "; turn " 1 60 || fail "the silent unit was not programmed"

# Another revision: the turn fails in one line, the loop goes on.
write_with_byte 0605 09
wait_screen "development_loop: The turn failed: the image does not fit the unit's model or revision" 1 60 ||
  fail "the image of another revision did not fail its turn"

# The next good change is programmed.
write_with_byte 3000 34
wait_screen "; turn " 2 60 || fail "the next good change was not programmed"
turn="$(screen | grep -F "; turn " | tail -n 1)"

tmux_ send-keys -t "$session" q
for _ in $(seq 1 40); do
  [ -s "$work/status.txt" ] && break
  sleep 0.5
done
[ -s "$work/status.txt" ] || fail "the program did not end on q"
status="$(cat "$work/status.txt")"
[ "$status" = "1" ] || fail "exit status $status, not 1"

echo "devloop_silent_tmux: passed (silent unit reprogrammed, a failed turn and the next good change; last: ${turn##*development_loop: })"
exit 0
