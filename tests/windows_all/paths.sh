#!/usr/bin/env bash
# paths.sh WINE_RUN KAVRIN_CONSOLE_EXE KAVRIN_MERGE_EXE BOOT_HEX APP_HEX
# File names beyond ASCII under Wine, in a Latin, a Cyrillic and a CJK
# folder of C:\temp: kavrin-merge joins two HEX files there (reading and
# replacing by wide names), `program FILE.hex --simulate --record` programs
# the merged file and appends its record line there, and a
# record file in a folder that is missing is refused with the folder's name
# and the system's reason in UTF-8.
set -uo pipefail
wine_run=$(realpath "$1") console=$(realpath "$2") merge=$(realpath "$3") boot=$(realpath "$4") app=$(realpath "$5")
export WINEDLLOVERRIDES="winemenubuilder.exe=d;${WINEDLLOVERRIDES:-mscoree,mshtml=}"
prefix=${KAVRIN_WINEPREFIX:-$(sed -n 's/^WINEPREFIX="\${KAVRIN_WINEPREFIX:-\(.*\)}"$/\1/p' "$wine_run")}
[ -d "$prefix/drive_c" ] || "$wine_run" cmd /c exit 0 >/dev/null 2>&1
[ -d "$prefix/drive_c" ] || { echo "FAIL: no Wine prefix at $prefix"; exit 1; }
fail() { echo "FAIL: $*"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"; for n in "${names[@]}"; do rm -rf "$prefix/drive_c/temp/$n"; done' EXIT

names=("prüfung-$$" "тест-$$" "测试-$$")
for name in "${names[@]}"; do
  folder="$prefix/drive_c/temp/$name"
  win="C:\\temp\\$name"
  rm -rf "$folder" && mkdir -p "$folder"
  cp "$boot" "$folder/boot.hex" && cp "$app" "$folder/app.hex"

  "$wine_run" "$merge" "$win\\boot.hex" "$win\\app.hex" "$win\\merged.hex" </dev/null >"$work/merge.txt" 2>&1 ||
    { cat "$work/merge.txt"; fail "kavrin-merge in $win"; }
  [ -s "$folder/merged.hex" ] || { cat "$work/merge.txt"; fail "kavrin-merge wrote no $win\\merged.hex"; }

  (cd "$work" && KAVRIN_VIRTUAL_TIME=1 "$wine_run" "$console" program "$win\\merged.hex" --simulate \
     --record "$win\\r.jsonl" </dev/null >"$work/program.txt" 2>&1)
  status=$?
  [ "$status" -eq 0 ] || { tr -d '\r' <"$work/program.txt" | tail -20; fail "program in $win: status $status"; }
  grep -q '"result":"success"' "$folder/r.jsonl" 2>/dev/null ||
    { tr -d '\r' <"$work/program.txt" | tail -20; fail "no successful record line in $win\\r.jsonl"; }

  (cd "$work" && "$wine_run" "$console" program --simulate --record "$win\\missing\\r.jsonl" \
     </dev/null >"$work/refused.txt" 2>&1)
  status=$?
  [ "$status" -ne 0 ] || fail "a record file in a missing folder was taken"
  tr -d '\r' <"$work/refused.txt" | grep -qF "Cannot open the record file $win\\missing\\r.jsonl" ||
    { tr -d '\r' <"$work/refused.txt"; fail "the refusal does not name $win\\missing\\r.jsonl in UTF-8"; }
  echo "$win: merge, program FILE.hex --record, a missing folder refused (status $status): $(tr -d '\r' <"$work/refused.txt" | grep -o 'for appending: [^;]*' | head -1)"
done
