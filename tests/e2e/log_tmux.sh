#!/usr/bin/env bash
# End-to-end check of the logger in a real terminal (tmux):
#   kavrin-console log --simulate --log-to-file CSQ
# It names its two log files at start; a write key pressed before ! says
# that the bridge is not claimed; F7 is reported as an unmapped key; Alt+x
# is not taken for Esc (a lone Esc starts a new log); r restarts the unit of
# model 5047 through its bootloader and logging goes on at 115200; Ctrl-C
# ends the program with "Ctrl-C" and status 1, and the terminal's settings
# (stty -g) are the same before and after.
#
# Usage: log_tmux.sh [PATH/TO/kavrin-console]
# Exits 0 with a "skipped" line where tmux (or the program) is missing.
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
e2e_name=log_tmux
. "$here/tmux_session.sh" "${1:-}"

cat > "$work/run.sh" <<SCRIPT
cd "$work"
stty -g > before.txt
# The unit runs on the wall clock here: kind about the host's timing, so a
# loaded machine neither misses the unlock window nor loses the unit's bytes
# while the program's reader waits for its turn (what this checks is the
# terminal, not the line's timing).
export KAVRIN_WORLD=unlock_anywhere,repeating_announcement,transmitter_waits,unbounded_hid_input_buffer
"$console" log --simulate --log-to-file CSQ
echo \$? > status.txt
stty -g > after.txt
SCRIPT

start_in_terminal

wait_screen "+CSQ" 1 40 || fail "no debug lines from the unit"

# r restarts the unit through its bootloader; logging goes on at 115200.
tmux_ send-keys -t "$session" r
wait_screen "cmd_run_application" 1 60 || fail "r did not restart the unit: $(screen | grep -F 'Baudrate' | tail -3 | tr '\n' ' ')"
sleep 1
csq="$(count "+CSQ")"
wait_screen "+CSQ" $((csq + 2)) 30 || fail "no debug lines after r"
[ "$(count "connect_bootloader: ERROR")" -eq 0 ] || fail "r could not enter the bootloader"

wait_screen "Main log:        $work/kavrin-logs/" 1 1 || fail "the main log's path is not shown"
wait_screen "Signal-info log: $work/kavrin-logs/" 1 1 || fail "the signal-info log's path is not shown"

# A write key before ! says why the unit gets nothing.
tmux_ send-keys -t "$session" 1
wait_screen "press ! to enable writing" 1 5 || fail "no word that the bridge is not claimed"

# F7 is an unmapped function key (scan code 65).
tmux_ send-keys -t "$session" F7
wait_screen "Unkown key: 65" 1 5 || fail "F7 was dropped silently"

# Alt+x is no Esc; a lone Esc starts a new log (the link is opened anew).
setups="$(count "Setting up USB device...")"
tmux_ send-keys -t "$session" M-x
sleep 2
[ "$(count "Setting up USB device...")" -eq "$setups" ] || fail "Alt+x was taken for Esc"
tmux_ send-keys -t "$session" Escape
wait_screen "Setting up USB device..." $((setups + 1)) 10 || fail "a lone Esc did not start a new log"
wait_screen "+CSQ" $(($(count "+CSQ") + 1)) 20 || fail "no debug lines after Esc"

# Ctrl-C ends the program in order.
tmux_ send-keys -t "$session" C-c
for _ in $(seq 1 40); do
  [ -s "$work/after.txt" ] && break
  sleep 0.5
done
[ -s "$work/after.txt" ] || fail "the program did not end on Ctrl-C"
status="$(cat "$work/status.txt")"
[ "$status" = "1" ] || fail "exit status $status, not 1"
wait_screen "Ctrl-C" 1 1 || fail "no Ctrl-C line"
cmp -s "$work/before.txt" "$work/after.txt" || fail "terminal settings differ: $(cat "$work/before.txt") / $(cat "$work/after.txt")"

echo "log_tmux: passed (log files named, unclaimed key told, F7 reported, Alt+x no Esc, r restarted the unit, Ctrl-C gave status 1, terminal restored)"
exit 0
