#!/usr/bin/env bash
# What the run's confinement costs: picratio built as it ships (the decoder in a confined
# child) and with PICRATIO_CONFINE=OFF (one process, no box), timed with hyperfine on a
# 640 x 480 picture at 0.25 and a 6000 x 4000 one at 0.5 (a new output each run), and on the
# usage run, which only asks the kernel what it confines; every run on the processors
# BENCH_CPUS (3 if unset), with taskset. The two builds take turns, ROUNDS times
# (BENCH_CONFINEMENT_ROUNDS, 7 if unset), RUNS runs each (BENCH_RUNS, 100; BENCH_BIG_RUNS, 5,
# for the big picture); the figure is the median over the rounds of each round's median. Then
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

for tool in hyperfine python3 taskset /usr/bin/time; do
  command -v "$tool" >/dev/null || { say "needs $tool (apt-get install hyperfine python3 util-linux time)"; exit 1; }
done

declare -A program
for build in confined unconfined; do
  tree=$top/build-bench-$build
  confine=$([ "$build" = confined ] && echo ON || echo OFF)
  say "building $build in $tree"
  cmake -S "$top" -B "$tree" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DPICRATIO_BENCH=ON -DPICRATIO_CONFINE="$confine" >/dev/null
  cmake --build "$tree" -j"${BENCH_JOBS:-4}" --target picratio make_picture >/dev/null
  program[$build]=$tree/picratio
done
say "${program[confined]}: $("${program[confined]}" 2>&1 | tail -1 || true)"

"$top/build-bench-confined/bench/make_picture" 640 480 "$work/photo.jpg"
"$top/build-bench-confined/bench/make_picture" 6000 4000 "$work/big.jpg"

# One round: both builds, in the round's order, each round's median in ms on standard output
# as "build median".
round() {
  local name=$1 order=$2 count=$3 json=$work/round.json
  shift 3
  local commands=()
  for build in $order; do
    commands+=("${program[$build]} $*")
  done
  (cd "$work" && taskset -c "$cpus" hyperfine -N -i -w 2 -r "$count" --prepare 'rm -f copy.jpg' \
    --export-json "$json" "${commands[@]}" >/dev/null 2>&1)
  python3 - "$json" "$order" <<'EOF'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
for build, result in zip(sys.argv[2].split(), results):
    print(build, result["median"] * 1000)
EOF
}

echo "| run | unconfined | confined | cost per run |"
echo "|---|---:|---:|---:|"
for case in "640 x 480 at 0.25:$runs:photo.jpg copy.jpg 0.25" "6000 x 4000 at 0.5:$big_runs:big.jpg copy.jpg 0.5" \
  "usage:$runs:"; do
  label=${case%%:*}
  rest=${case#*:}
  count=${rest%%:*}
  arguments=${rest#*:}
  say "timing $label, $rounds rounds of $count runs each"
  : >"$work/medians"
  for ((i = 0; i < rounds; i++)); do
    order=$([ $((i % 2)) -eq 0 ] && echo "confined unconfined" || echo "unconfined confined")
    # shellcheck disable=SC2086
    round "$label" "$order" "$count" $arguments >>"$work/medians"
  done
  python3 - "$work/medians" "$label" <<'EOF'
import statistics, sys
medians = {}
for line in open(sys.argv[1]):
    build, value = line.split()
    medians.setdefault(build, []).append(float(value))
free, boxed = statistics.median(medians["unconfined"]), statistics.median(medians["confined"])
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
