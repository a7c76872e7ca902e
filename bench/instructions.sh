#!/usr/bin/env bash
# Instructions the server runs per request, counted by callgrind (repeatable on a busy machine,
# unlike timings): for each case, Tessera runs under callgrind twice, once with 50 warm-up
# requests and once with N more, and the difference of the totals is divided by N. The kernel's
# share (system calls, TCP) is not in these counts.
# Usage: bench/instructions.sh BUILD_DIR OUT_DIR "extra settings lines" CASE...
#   a CASE is path:mode[:header], mode close or keep-alive, e.g. /1k.html:keep-alive or
#   "/1k.html:keep-alive:Authorization: Basic YW5uOmFscGhh" (ann:alpha, which the site's
#   authentication page accepts; the login requests go before the warm-up). N=2000 by default.
set -euo pipefail
build=$(cd "$1" && pwd); out=$2; extra=$3; shift 3
here=$(cd "$(dirname "$0")" && pwd)

source "$here/common.sh"
need_tools valgrind python3
work=$(mktemp -d); mkdir -p "$work/web" "$out"
head -c 1024 < <(yes 'abcdefghijklmnopqrstuvwxyz 0123456789') > "$work/web/1k.html"
head -c 102400 < <(yes 'abcdefghijklmnopqrstuvwxyz 0123456789') > "$work/web/100k.html"
printf '<SETVAR params="who=wrk">\n<html><body><h1>Hello @who</h1><if flag="@who" value="wrk"><p>shown</p></if></body></html>\n' > "$work/web/page.thtml"
mkdir -p "$work/auth"; printf '<if flag="@LOGON_PASSWORD" value="alpha">ok</if>' > "$work/auth/index.thtml"
# The rows benchmark's page (/rows.thtml: 50 rows through dbgate), when dbgate is built.
if [[ -x "$build/dbgate/dbgate_make_database" ]]; then
  source "$here/rows/table.sh"; rows_table "$build" "$work"
  rows_page "$here/rows/rows.thtml" sqlite template 50 "$work/web/rows.thtml"; cp "$here/rows/row.html" "$work/web/"
fi
N=${N:-2000}
run() {  # case count -> total instructions
  local c=$1 n=$2 path mode header port vpid
  IFS=: read -r path mode header <<<"$c"
  local hdr=(); [[ -n $header ]] && hdr=("$header")
  port=$(free_port)
  printf '[Main]\ncbEnableLog_Checked=False\n%s\n' "$extra" > "$work/t.ini"
  local tag; tag=$(echo "$c-$n" | tr '/: ' '___')
  XDG_RUNTIME_DIR="$work" XDG_CONFIG_HOME="$work/config" valgrind --tool=callgrind --callgrind-out-file="$out/cg.$tag" \
    "$build/tessera" --headless --ini "$work/t.ini" --root "$work" --port "$port" -multi > "$work/out" 2>&1 &
  vpid=$!
  for _ in $(seq 600); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.2; done
  if [[ -n $header ]]; then  # the login: first request refused, second runs the page
    python3 "$here/request_loop.py" "$port" 2 "$path" "$mode" "${hdr[@]}" >&2
  fi
  python3 "$here/request_loop.py" "$port" 50 "$path" "$mode" "${hdr[@]}" >/dev/null
  [[ $n -gt 0 ]] && python3 "$here/request_loop.py" "$port" "$n" "$path" "$mode" "${hdr[@]}" >&2
  kill "$vpid"; wait "$vpid" 2>/dev/null || true
  grep -h '^totals:\|^summary:' "$out/cg.$tag" | head -1 | awk '{print $2}'
}
for c in "$@"; do
  a=$(run "$c" 0); b=$(run "$c" "$N")
  echo "$c instructions/request $(( (b - a) / N ))"
done
rm -rf "$work"
