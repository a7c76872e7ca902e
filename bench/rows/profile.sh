#!/usr/bin/env bash
# Instructions per request of the rows page (bench/rows.sh's SQLite page: 50 of 10,000 rows through
# SQL2, a rowdest template and dbgate), counted by callgrind over the whole server: the program
# runs under valgrind, a warm-up fills its caches and pools, the counters are zeroed, N requests
# are sent one connection each, and the counts are dumped. Instruction counts repeat from run to
# run where timings on a shared machine do not.
# Usage: bench/rows/profile.sh BUILD_DIR [N] [OUT_FILE]   (N=200; OUT_FILE keeps the profile for
# callgrind_annotate; prints the total per request and the inclusive share of the main parts)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
n=${2:-200}
out=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../common.sh"
source "$here/table.sh"
command -v valgrind >/dev/null || { echo "profile.sh: valgrind missing" >&2; exit 1; }

work=$(mktemp -d)
chmod 755 "$work"
pid=""
cleanup() {
  [[ -n $pid ]] && { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

rows_table "$build" "$work"
mkdir -p "$work/web"
sed -e "s|%CONNECT%|sid:$work/rows.db|" -e "s|%COUNT%|50|" -e "s|%NAME%|name|" "$here/rows.thtml" > "$work/web/rows.thtml"
cp "$here/row.html" "$work/web/"

port=$(free_port)
printf '[Main]\ncbEnableLog_Checked=False\n' > "$work/tessera.ini"
XDG_RUNTIME_DIR="$work" XDG_CONFIG_HOME="$work/config" \
  valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" --dump-instr=no \
  "$build/tessera" --headless --ini "$work/tessera.ini" --root "$work" --port "$port" -multi \
  > "$work/tessera.out" 2>&1 &
pid=$!
for _ in $(seq 600); do (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null && break; sleep 0.1; done
url="http://127.0.0.1:$port/rows.thtml"
rows=$(curl -s "$url" | grep -c '<tr>' || true)
[[ $rows == 50 ]] || { echo "profile.sh: expected 50 rows, got $rows" >&2; exit 1; }
for _ in $(seq 20); do curl -s -o /dev/null "$url"; done
callgrind_control -z "$pid" >/dev/null
for _ in $(seq "$n"); do curl -s -o /dev/null -H 'Connection: close' "$url"; done
callgrind_control -d "$pid" >/dev/null
sleep 1
profile=$(ls -t "$work"/callgrind.out* | head -n 1)
[[ -n $out ]] && cp "$profile" "$out"
total=$(awk '/^summary:/ { print $2 }' "$profile")
echo "instructions per request: $(( total / n )) (over $n requests)"
# The inclusive cost of the parts of the request, per request.
callgrind_annotate --inclusive=yes --threshold=100 "$profile" 2>/dev/null |
  awk -v n="$n" '
    /^ *[0-9,]+ .*\(/ {
      c = $1; gsub(",", "", c)
      for (i = 1; i <= nparts; i++) if (!done[i] && index($0, pat[i])) { printf "  %-28s %10d\n", name[i], c / n; done[i] = 1 }
    }
    BEGIN {
      nparts = split("ProcessPage|ExpandTags|SqlTag(|InsertLibraryRows|getHtmlRows|BuildRows|FieldView|sqlite3_step|ReadPageFile|SubstitutePage|StripBlocks|TReplyGuard::Restore|TReplyGuard::MarkTemplate|AcquireSession|TSessionLease::~TSessionLease|ReadGateSettings", pat, "|")
      for (i = 1; i <= nparts; i++) name[i] = pat[i]
    }'
