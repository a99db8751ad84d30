# What the real-terminal checks share, sourced by each *_tmux.sh after it
# set `here`, `root` and `e2e_name`:
#   . "$here/tmux_session.sh" "${1:-}"
# Skips (status 0 and a "skipped" line) where tmux or the program is
# missing; makes the work folder $work, removed at exit, and a tmux server of
# the check's own; offers screen, count, fail, wait_screen and
# start_in_terminal (runs $work/run.sh in a 160x50 terminal).
console="${1:-$root/build/bin/kavrin-console}"

if ! command -v tmux >/dev/null 2>&1; then
  echo "$e2e_name: skipped (tmux is not installed)"
  exit 0
fi
if [ ! -x "$console" ]; then
  echo "$e2e_name: skipped (no program at $console)"
  exit 0
fi
console="$(cd "$(dirname "$console")" && pwd)/$(basename "$console")"

work="$(mktemp -d)"
session="${e2e_name}_$$"
socket="$work/tmux.sock"
tmux_() { tmux -S "$socket" "$@"; }
cleanup() {
  tmux_ kill-server >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

# The whole scroll-back of the pane as text.
screen() { tmux_ capture-pane -p -J -t "$session" -S -50000 2>/dev/null; }
count() { screen | grep -cF -- "$1"; }

fail() {
  echo "$e2e_name: FAILED: $*"
  echo "---- screen ----"
  screen | grep -v "^$" | tail -40
  exit 1
}

# Waits until the fixed text `pattern` has appeared `times` times on the
# screen, at most `limit` seconds.
wait_screen() {
  local pattern="$1" times="$2" limit="$3" waited=0
  while [ "$(count "$pattern")" -lt "$times" ]; do
    sleep 0.5
    waited=$((waited + 1))
    [ "$waited" -ge $((limit * 2)) ] && return 1
  done
  return 0
}

start_in_terminal() {
  tmux_ new-session -d -s "$session" -x 160 -y 50 "bash --noprofile --norc" || fail "tmux did not start"
  tmux_ set-option -t "$session" history-limit 50000 >/dev/null
  tmux_ send-keys -t "$session" "bash $work/run.sh" Enter
}
