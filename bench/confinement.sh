#!/usr/bin/env bash
# What the run's confinement costs: picratio built as it ships (the decoder in a confined
# child) and with PICRATIO_CONFINE=OFF (one process, no box), timed with the benchmark's
# timeit on a 640 x 480 picture at 0.25 and a 6000 x 4000 one at 0.5 (a new output each run),
# and on the usage run, which only asks the kernel what it confines; every run on the
# processors BENCH_CPUS (3 if unset), with taskset. The two builds take turns run by run,
# ROUNDS x RUNS runs each (BENCH_CONFINEMENT_ROUNDS, 7 if unset; BENCH_RUNS, 100; BENCH_BIG_RUNS,
# 5, for the big picture), so that a change in the machine's load falls on both alike; the
# figure is each build's median. Then
# the peak memory of one run of each build at 6000 x 4000 at 0.5 and at 2, as /usr/bin/time
# gives it (the larger process's). Prints Markdown tables on standard output, progress on
# standard error.
#
#   bench/confinement.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
rounds=${BENCH_CONFINEMENT_ROUNDS:-7}
runs=${BENCH_RUNS:-100}
big_runs=${BENCH_BIG_RUNS:-5}
cpus=${BENCH_CPUS:-3}
work=$(mktemp -d "${TMPDIR:-/tmp}/picratio-confinement.XXXXXX")
trap 'rm -rf "$work"' EXIT
export MAGICK_TMPDIR=$work
say() { echo "confinement bench: $*" >&2; }

for tool in python3 taskset /usr/bin/time; do
  command -v "$tool" >/dev/null || { say "needs $tool (apt-get install python3 util-linux time)"; exit 1; }
done

declare -A program
for build in confined unconfined; do
  tree=$top/build-bench-$build
  confine=$([ "$build" = confined ] && echo ON || echo OFF)
  say "building $build in $tree"
  cmake -S "$top" -B "$tree" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DPICRATIO_BENCH=ON -DPICRATIO_CONFINE="$confine" >/dev/null
  cmake --build "$tree" -j"${BENCH_JOBS:-4}" --target picratio make_picture timeit >/dev/null
  program[$build]=$tree/picratio
done
say "${program[confined]}: $("${program[confined]}" 2>&1 | tail -1 || true)"

"$top/build-bench-confined/bench/make_picture" 640 480 "$work/photo.jpg"
"$top/build-bench-confined/bench/make_picture" 6000 4000 "$work/big.jpg"

timeit=$top/build-bench-confined/bench/timeit

echo "| run | unconfined | confined | cost per run |"
echo "|---|---:|---:|---:|"
for case in "640 x 480 at 0.25:$runs:photo.jpg copy.jpg 0.25" "6000 x 4000 at 0.5:$big_runs:big.jpg copy.jpg 0.5" \
  "usage:$runs:"; do
  label=${case%%:*}
  rest=${case#*:}
  count=${rest%%:*}
  arguments=${rest#*:}
  say "timing $label, $rounds rounds of $count runs of each build, the builds taking turns run by run"
  : >"$work/times"
  for ((i = 0; i < rounds * count; i++)); do
    order=$([ $((i % 2)) -eq 0 ] && echo "confined unconfined" || echo "unconfined confined")
    for build in $order; do
      # shellcheck disable=SC2086
      read -r seconds _ < <(cd "$work" && taskset -c "$cpus" "$timeit" --remove copy.jpg "${program[$build]}" $arguments)
      echo "$build $seconds" >>"$work/times"
    done
  done
  python3 - "$work/times" "$label" <<'EOF'
import statistics, sys
times = {}
for line in open(sys.argv[1]):
    build, value = line.split()
    times.setdefault(build, []).append(float(value) * 1000)
free, boxed = statistics.median(times["unconfined"]), statistics.median(times["confined"])
print(f"| {sys.argv[2]} | {free:.3f} ms | {boxed:.3f} ms | {boxed - free:+.3f} ms |")
EOF
done

echo
echo "| peak memory, 6000 x 4000 | unconfined | confined | confined / unconfined |"
echo "|---|---:|---:|---:|"
declare -A peak
for ratio in 0.5 2; do
  say "peak memory at $ratio"
  for build in unconfined confined; do
    rm -f "$work/copy.jpg"
    (cd "$work" && taskset -c "$cpus" /usr/bin/time -f %M -o "$work/peak" "${program[$build]}" big.jpg copy.jpg "$ratio")
    peak[$build]=$(cat "$work/peak")
  done
  python3 -c 'import sys; free, boxed = int(sys.argv[2]), int(sys.argv[3]); print(f"| at {sys.argv[1]} | {free / 1024:.1f} MiB | {boxed / 1024:.1f} MiB | {boxed / free:.3f} |")' \
    "$ratio" "${peak[unconfined]}" "${peak[confined]}"
done
