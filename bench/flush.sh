#!/usr/bin/env bash
# What flushing each output to the disk costs a batch: new 640 x 480 copies at 0.25 written
# into an empty folder through xargs -P1 and -P"$(nproc)", by the command as it is and by the
# same command with fsync and fdatasync made to do nothing (a small library preloaded into
# it, built here with cc). The two take turns, RUNS times each (BENCH_FLUSH_RUNS: 7, or 3 in
# the quick setting), on BENCH_BATCH files (300, or 100 quick); every run starts from an empty
# folder with the disk synced, untimed. Prints a Markdown table on standard output, progress
# on standard error. Run by bench/run.sh as one of its parts, or on its own:
#
#   bench/flush.sh
#
# The folder written is under $TMPDIR (or /tmp): on tmpfs nothing is flushed, so the script
# says which file system it measured.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
quick=${BENCH_QUICK:-0}
runs=${BENCH_FLUSH_RUNS:-$([ "$quick" = 1 ] && echo 3 || echo 7)}
files=${BENCH_BATCH:-$([ "$quick" = 1 ] && echo 100 || echo 300)}
processors=$(nproc)
say() { echo "flush bench: $*" >&2; }

own_work=
if [ -z "${BENCH_WORK:-}" ]; then
  own_work=$(mktemp -d "${TMPDIR:-/tmp}/picratio-flush.XXXXXX")
  BENCH_WORK=$own_work
fi
trap '[ -z "$own_work" ] || rm -rf "$own_work"' EXIT
work=$BENCH_WORK
if [ -z "${BENCH_PICRATIO:-}" ]; then
  build=$top/build-bench
  say "building in $build"
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DPICRATIO_BENCH=ON >/dev/null
  cmake --build "$build" -j"${BENCH_JOBS:-4}" --target picratio make_picture timeit >/dev/null
  BENCH_PICRATIO=$build/picratio BENCH_TIMEIT=$build/bench/timeit
  picture_maker=$build/bench/make_picture
fi

# fsync and fdatasync that flush nothing.
cat >"$work/no_flush.c" <<'C'
int fsync(int fd) { (void)fd; return 0; }
int fdatasync(int fd) { (void)fd; return 0; }
C
cc -shared -fPIC -O2 -o "$work/no_flush.so" "$work/no_flush.c"

mkdir -p "$work/in"
picture=${BENCH_CACHE:+$BENCH_CACHE/photo-0.3mp.jpg}
if [ -z "$picture" ] || [ ! -f "$picture" ]; then
  picture=$work/photo.jpg
  "${picture_maker:-$(dirname "$BENCH_TIMEIT")/make_picture}" 640 480 "$picture"
fi
for i in $(seq -w 1 "$files"); do cp "$picture" "$work/in/$i.jpg"; done
(cd "$work/in" && printf '%s\0' *.jpg) >"$work/list"
filesystem=$(findmnt -no FSTYPE -T "$work" 2>/dev/null || stat -f -c %T "$work")
say "$files files, $runs runs of each, on $filesystem"

# One timed batch: "jobs preload" -> seconds.
batch() {
  local jobs=$1 preload=$2
  rm -rf "$work/out" && mkdir "$work/out" && sync
  env ${preload:+LD_PRELOAD=$preload} "$BENCH_TIMEIT" xargs -0 -a "$work/list" -P "$jobs" -I{} \
    "$BENCH_PICRATIO" "$work/in/{}" "$work/out/{}" 0.25 | awk '{ print $1 }'
}

: >"$work/times"
for jobs in 1 "$processors"; do
  for ((i = 0; i < runs; i++)); do
    for way in $([ $((i % 2)) -eq 0 ] && echo "flushed unflushed" || echo "unflushed flushed"); do
      preload=$([ "$way" = unflushed ] && echo "$work/no_flush.so" || true)
      echo "$jobs $way $(batch "$jobs" "$preload")" >>"$work/times"
    done
  done
done

echo "What flushing costs: $files new files of 640 × 480 at 0.25 into an empty folder on $filesystem,"
echo "through xargs, the median of $runs runs each, taking turns with fsync and fdatasync made to do nothing:"
echo
echo "| xargs -P | flushed (s) | not flushed (s) | files per second, flushed | not flushed | × not flushed | cost per file (ms) |"
echo "|---|---:|---:|---:|---:|---:|---:|"
python3 - "$work/times" "$files" <<'PY'
import statistics, sys
times = {}
for line in open(sys.argv[1]):
    jobs, way, seconds = line.split()
    times.setdefault(int(jobs), {}).setdefault(way, []).append(float(seconds))
files = int(sys.argv[2])
for jobs in sorted(times):
    flushed = statistics.median(times[jobs]["flushed"])
    unflushed = statistics.median(times[jobs]["unflushed"])
    print(f"| -P{jobs} | {flushed:.3f} | {unflushed:.3f} | {files / flushed:.0f} | {files / unflushed:.0f} | "
          f"{flushed / unflushed:.2f} | {1000 * (flushed - unflushed) / files:+.3f} |")
PY
