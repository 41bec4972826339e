#!/usr/bin/env bash
# Idle CPU of the booted device: boots zuvo-device in a fresh state directory,
# waits for "Startup complete", then reads the process's user and system time
# from /proc over a measuring window and prints the share of one core.
# Usage: tools/measure/idle_cpu.sh [path/to/zuvo-device] [seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
device=${1:-$root/build/bin/zuvo-device}
window=${2:-5}
[ -x "$device" ] || { echo "idle_cpu: $device is not built" >&2; exit 1; }

state=$(mktemp -d)
log=$state.log
cleanup() {
    [ -n "${pid:-}" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
    rm -rf "$state" "$log" "$state.before" "$state.after"
}
trap cleanup EXIT

"$device" --state "$state" >"$log" 2>&1 &
pid=$!

# Wait for the boot to finish (at most 60 s).
for _ in $(seq 600); do
    grep -q "Startup complete" "$log" && break
    kill -0 "$pid" 2>/dev/null || { echo "idle_cpu: the device ended during boot" >&2; cat "$log" >&2; exit 1; }
    sleep 0.1
done
grep -q "Startup complete" "$log" || { echo "idle_cpu: no \"Startup complete\" within 60 s" >&2; exit 1; }

# Fields 14 and 15 of /proc/PID/stat (after the parenthesised name): utime, stime.
cpu_ticks() {
    sed 's/^.*) //' "/proc/$pid/stat" | awk '{ print $12 + $13 }'
}
# Per thread: "tid<TAB>name<TAB>ticks" for every task of the process.
thread_ticks() {
    for stat in /proc/"$pid"/task/*/stat; do
        sed 's/^\([0-9]*\) (\(.*\)) [A-Z] /\1\t\2\t/' "$stat" 2>/dev/null |
            awk -F'\t' '{ split($3, f, " "); print $1 "\t" $2 "\t" f[11] + f[12] }'
    done
}
hz=$(getconf CLK_TCK)
threads=$(ls "/proc/$pid/task" | wc -l)
thread_ticks >"$state.before"
before=$(cpu_ticks)
start=$(date +%s.%N)
sleep "$window"
after=$(cpu_ticks)
end=$(date +%s.%N)
thread_ticks >"$state.after"

awk -v b="$before" -v a="$after" -v hz="$hz" -v s="$start" -v e="$end" -v t="$threads" 'BEGIN {
    seconds = e - s
    used = (a - b) / hz
    printf "idle CPU: %.3f s of CPU time in %.1f s = %.2f %% of one core (%d threads, clock %d Hz)\n", used, seconds, 100 * used / seconds, t, hz
}'

# The threads that used any CPU time in the window.
awk -F'\t' -v hz="$hz" 'NR == FNR { before[$1] = $3; next } { used = $3 - before[$1]; if(used > 0) printf "  %-16s %.2f s\n", $2, used / hz }' \
    "$state.before" "$state.after"
