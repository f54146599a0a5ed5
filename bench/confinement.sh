#!/usr/bin/env bash
# What the run's confinement costs: picratio built as it ships and with PICRATIO_CONFINE=OFF,
# timed with hyperfine on a 640 x 480 picture at 0.25 (a new output each run) and on the usage
# run, which only asks the kernel what it confines. The two builds take turns, ROUNDS times
# (BENCH_CONFINEMENT_ROUNDS, 7 if unset), RUNS runs each (BENCH_RUNS, 100); the figure is the
# median over the rounds of each round's median. Prints a Markdown table on standard output,
# progress on standard error.
#
#   bench/confinement.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
rounds=${BENCH_CONFINEMENT_ROUNDS:-7}
runs=${BENCH_RUNS:-100}
work=$(mktemp -d "${TMPDIR:-/tmp}/picratio-confinement.XXXXXX")
trap 'rm -rf "$work"' EXIT
export MAGICK_TMPDIR=$work
say() { echo "confinement bench: $*" >&2; }

for tool in hyperfine convert python3; do
  command -v "$tool" >/dev/null || { say "needs $tool (apt-get install hyperfine imagemagick python3)"; exit 1; }
done

declare -A program
for build in confined unconfined; do
  tree=$top/build-bench-$build
  confine=$([ "$build" = confined ] && echo ON || echo OFF)
  say "building $build in $tree"
  cmake -S "$top" -B "$tree" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DPICRATIO_CONFINE="$confine" >/dev/null
  cmake --build "$tree" -j"${BENCH_JOBS:-4}" --target picratio >/dev/null
  program[$build]=$tree/picratio
done
say "${program[confined]}: $("${program[confined]}" 2>&1 | tail -1 || true)"

convert -size 640x480 plasma:fractal -seed 1 -quality 90 "$work/photo.jpg"

# One round: both builds, in the round's order, each round's median in ms on standard output
# as "build median".
round() {
  local name=$1 order=$2 json=$work/round.json
  shift 2
  local commands=()
  for build in $order; do
    commands+=("${program[$build]} $*")
  done
  (cd "$work" && hyperfine -N -i -w 10 -r "$runs" --prepare 'rm -f copy.jpg' --export-json "$json" \
    "${commands[@]}" >/dev/null 2>&1)
  python3 - "$json" "$order" <<'EOF'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
for build, result in zip(sys.argv[2].split(), results):
    print(build, result["median"] * 1000)
EOF
}

echo "| run | unconfined | confined | cost per run |"
echo "|---|---:|---:|---:|"
for case in "640 x 480 at 0.25:photo.jpg copy.jpg 0.25" "usage:"; do
  label=${case%%:*}
  arguments=${case#*:}
  say "timing $label, $rounds rounds of $runs runs each"
  : >"$work/medians"
  for ((i = 0; i < rounds; i++)); do
    order=$([ $((i % 2)) -eq 0 ] && echo "confined unconfined" || echo "unconfined confined")
    # shellcheck disable=SC2086
    round "$label" "$order" $arguments >>"$work/medians"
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
