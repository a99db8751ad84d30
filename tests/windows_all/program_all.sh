#!/usr/bin/env bash
# program_all.sh WINE_RUN KAVRIN_CONSOLE_EXE CRASH_PROBE_EXE
# Runs `program --all --simulate 3 --record F --json` under Wine
# (KAVRIN_ALL_RUNS times, once by default, on the virtual clock): every run
# ends with status 0, three record lines, three results and the end table,
# and no line of Wine's crash handler. First, a process that crashes in a
# thread must not end with status 0. Last, two such processes append to one
# record file at once: every line of both must be whole.
set -uo pipefail
wine_run=$(realpath "$1") console=$(realpath "$2") probe=$(realpath "$3")
runs=${KAVRIN_ALL_RUNS:-1}
export WINEDLLOVERRIDES="winemenubuilder.exe=d;${WINEDLLOVERRIDES:-mscoree,mshtml=}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

"$wine_run" "$probe" >"$work/probe.out" 2>"$work/probe.err" </dev/null
status=$?
[ "$status" -ne 0 ] || { cat "$work/probe.out" "$work/probe.err"; fail "a crashed process ended with status 0"; }
echo "a process that crashed in a thread ended with status $status"

for i in $(seq "$runs"); do
  rm -f "$work/record.jsonl"
  (cd "$work" && KAVRIN_VIRTUAL_TIME=1 "$wine_run" "$console" program --all --simulate 3 --record record.jsonl --json \
     </dev/null >"$work/events.jsonl" 2>"$work/console.txt")
  status=$?
  show() { tr -d '\r' <"$work/console.txt" | tail -40; tr -d '\r' <"$work/events.jsonl" | tail -5; }
  [ "$status" -eq 0 ] || { show; fail "run $i ended with status $status"; }
  ! grep -q '^wine: Unhandled' "$work/console.txt" || { show; fail "run $i crashed"; }
  results=$(tr -d '\r' <"$work/events.jsonl" | grep -c '"event":"result".*"result":"success"')
  [ "$results" -eq 3 ] || { show; fail "run $i: $results successful results, not 3"; }
  lines=$(grep -c '"result":"success"' "$work/record.jsonl")
  total=$(wc -l <"$work/record.jsonl")
  [ "$lines" -eq 3 ] && [ "$total" -eq 3 ] || { show; fail "run $i: $total record lines, $lines successful"; }
  tr -d '\r' <"$work/console.txt" | grep -q '^Unit  *Model  *Revision' || { show; fail "run $i: no end table"; }
done
echo "program --all --simulate 3: $runs runs, each status 0 with 3 results, 3 record lines and the end table"

rm -f "$work/shared.jsonl"
pids=()
for p in 1 2; do
  (cd "$work" && KAVRIN_VIRTUAL_TIME=1 "$wine_run" "$console" program --all --simulate 3 --record shared.jsonl \
     </dev/null >"$work/shared$p.txt" 2>&1) &
  pids+=($!)
done
for p in 0 1; do
  wait "${pids[$p]}"
  status=$?
  [ "$status" -eq 0 ] || { tr -d '\r' <"$work/shared$((p + 1)).txt" | tail -20; fail "process $((p + 1)) of two ended with status $status"; }
done
python3 - "$work/shared.jsonl" <<'PY' || fail "two processes appending to one record file"
import json, sys
lines = open(sys.argv[1], "rb").read().split(b"\n")
if lines[-1] != b"":
    sys.exit(f"the record does not end with a line end: {lines[-1][:80]!r}")
records = [json.loads(line) for line in lines[:-1]]
if len(records) != 6 or any(r["result"] != "success" for r in records):
    sys.exit(f"{len(records)} lines, results {[r['result'] for r in records]}")
PY
echo "two processes appending to one record at once: 6 whole lines"
