#!/usr/bin/env bash
# End-to-end check of the development loop in a real terminal (tmux):
#   kavrin-console devloop --simulate app_5047.hex
# shows the virtual unit's debug lines, a touched HEX file programs nothing
# while Esc reprograms the unit and logging goes on, a one-byte change to the file is programmed as a
# changed-blocks run that prints its turn's time, q ends the program with
# status 1, and the terminal's settings (stty -g) are the same before and
# after.
#
# Usage: devloop_tmux.sh [PATH/TO/kavrin-console [--serial]]
# (--serial: the virtual unit hangs on the FTDI adapter instead of the USB
# bridge.)
# Exits 0 with a "skipped" line where tmux (or the program) is missing.
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
transport="${2:-}"
case "$transport" in
  ""|--serial) ;;
  *) echo "devloop_tmux: unknown option '$transport'"; exit 2 ;;
esac
e2e_name=devloop_tmux
. "$here/tmux_session.sh" "${1:-}"

# The sample keeps its reset jump at 0x0000, which programming leaves out;
# a jump at 0x0600, where the bootloader starts the application, lets the
# virtual unit run the image after it was programmed.
{ head -n 1 "$root/firmware/app_5047.hex"; echo ":0406000047EF52F07E"; tail -n +2 "$root/firmware/app_5047.hex"; } > "$work/app.hex"
cat > "$work/run.sh" <<EOF
cd "$work"
stty -g > before.txt
# The unit runs on the wall clock here: kind about the host's timing, so a
# loaded machine neither misses the unlock window nor loses the unit's bytes
# while the program's reader waits for its turn (what this checks is the
# terminal, not the line's timing).
export KAVRIN_WORLD=unlock_anywhere,repeating_announcement,transmitter_waits,unbounded_hid_input_buffer
"$console" devloop --simulate $transport app.hex --log-to-file CSQ
echo \$? > status.txt
stty -g > after.txt
EOF

# Flips the lowest bit of the first data byte of the HEX record on line
# `number` of app.hex and mends the record's checksum.
flip_byte() {
  local number="$1" record body byte sum=0 i
  record="$(sed -n "${number}p" "$work/app.hex" | tr -d '\r')"
  body="${record:1:$((${#record} - 3))}"
  byte=$(( 16#${body:8:2} ^ 1 ))
  body="${body:0:8}$(printf '%02X' "$byte")${body:10}"
  for ((i = 0; i < ${#body}; i += 2)); do sum=$((sum + 16#${body:i:2})); done
  sed -i "${number}s/.*/:${body}$(printf '%02X' $(( (256 - sum % 256) % 256 )))/" "$work/app.hex"
}

start_in_terminal

# The unit's application writes debug lines; the first programming is not
# needed for that (the virtual unit starts with the application running).
wait_screen "+CSQ" 1 40 || fail "no debug lines from the unit"

# A touched image file is looked at, and its content is the same: nothing
# is programmed. Esc programs it all the same.
sleep 1.2
touch "$work/app.hex"
wait_screen "its content unchanged; nothing to program." 1 20 || fail "the touched file was not judged"
tmux_ send-keys -t "$session" Escape
wait_screen "Total programming time" 1 60 || fail "the unit was not programmed"
csq_before="$(screen | grep -cF -- "+CSQ")"
wait_screen "+CSQ" $((csq_before + 1)) 30 || fail "no debug lines after programming"

# One byte changed in the middle of the image: only its block (and the entry
# block) is written, and the turn says so with its time.
sleep 1.2
flip_byte 1500
wait_screen "development_loop: changed run, 1 of 48 blocks changed, 2 written; turn " 1 60 ||
  fail "the one-byte change was not programmed as a changed-blocks run"
csq_before="$(screen | grep -cF -- "+CSQ")"
wait_screen "+CSQ" $((csq_before + 1)) 30 || fail "no debug lines after the changed-blocks run"

# q ends the program with status 1 and puts the terminal back.
tmux_ send-keys -t "$session" q
for _ in $(seq 1 40); do
  [ -s "$work/after.txt" ] && break
  sleep 0.5
done
[ -s "$work/after.txt" ] || fail "the program did not end on q"
status="$(cat "$work/status.txt")"
[ "$status" = "1" ] || fail "exit status $status, not 1"
cmp -s "$work/before.txt" "$work/after.txt" || fail "terminal settings differ: $(cat "$work/before.txt") / $(cat "$work/after.txt")"
ls "$work"/kavrin-logs/*-5047-*log.txt >/dev/null 2>&1 || fail "no main log written"
ls "$work"/kavrin-logs/*-5047-*log-signal-info.txt >/dev/null 2>&1 || fail "no signal-info log written"

echo "devloop_tmux: passed (unit lines shown, a touch judged unchanged, reprogrammed on Esc, a one-byte change written as a changed-blocks run, q gave status 1, terminal restored)"
exit 0
