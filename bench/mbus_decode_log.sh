#!/usr/bin/env bash
# mbus-decode over a log of hex lines of about 1 GB, timed against wc -l on the same file in the
# same run. The log is made in a temporary folder from the meter answers of bench/data/meters
# (as the log window dumps them) and deleted afterwards.
#   bench/mbus_decode_log.sh [BUILD_DIR] [MEGABYTES]
# MBUS_DECODE_OLD=path also times another mbus-decode binary on the same file, for comparison.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
megabytes=${2:-1024}
tool=$build/bin/mbus-decode
[ -x "$tool" ] || { echo "$tool: not built" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/mbus-decode-log.XXXXXX")
trap 'rm -rf "$work"' EXIT
log=$work/log.txt

# One block of about 1 MiB of whole lines, repeated.
block=$work/block.txt
lines=$(cat "$root"/bench/data/meters/*.hex | grep -v '^#')
while [ "$(stat -c %s "$block" 2>/dev/null || echo 0)" -lt 1048576 ]; do
  printf '%s\n' "$lines" >> "$block"
done
for ((i = 0; i < megabytes; i++)); do cat "$block"; done > "$log"
bytes=$(stat -c %s "$log")
cat "$log" > /dev/null # into the page cache, for every contender alike

# Runs a command with the log on standard input and output to /dev/null; prints the seconds,
# the text rate and the peak resident memory.
measure() {
  local label=$1
  shift
  local seconds kilobytes status=0
  /usr/bin/time -o "$work/time" -f '%e %M' "$@" < "$log" > /dev/null || status=$?
  [ "$status" -eq 0 ] || echo "$label: exit status $status" >&2
  read -r seconds kilobytes < "$work/time"
  awk -v l="$label" -v s="$seconds" -v b="$bytes" -v k="$kilobytes" \
    'BEGIN { printf "%-28s %7.2f s %9.1f MB/s   peak RSS %6.1f MiB\n", l, s, b / 1e6 / s, k / 1024 }'
}

echo "log: $bytes bytes, $(wc -l < "$log") lines"
measure "wc -l" wc -l
measure "mbus-decode (listing)" "$tool"
measure "mbus-decode --json" "$tool" --json
if [ -n "${MBUS_DECODE_OLD:-}" ]; then
  measure "old mbus-decode (listing)" "$MBUS_DECODE_OLD"
  measure "old mbus-decode --json" "$MBUS_DECODE_OLD" --json
fi
