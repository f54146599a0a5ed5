#!/usr/bin/env bash
# Times picratio, built from this tree, against the floor of its own fixed steps (bare.cpp),
# ImageMagick, GraphicsMagick, Pillow and libvips, each with this project's patch to libgd and
# with Debian's gd.c as it is, and prints Markdown tables on standard output (progress goes
# to standard error). bench/README.md says what is timed and how.
#
#   bench/run.sh             # the full setting
#   bench/run.sh --quick     # the quick one (or BENCH_QUICK=1 bench/run.sh)
#
# Narrowing it down or widening it:
#   BENCH_SIZES="0.3 2 24 100"  pictures by megapixels (0.3 is 640 x 480, 3 is 2000 x 1500,
#                               100 is 12240 x 8160)
#   BENCH_RATIOS="0.25 2"       ratios, each timed on each size
#   BENCH_CELLS="0.3:0.25 24:2" size:ratio pairs instead of the two lists above
#   BENCH_RUNS=N                timed runs of each program per picture (after one warm-up)
#   BENCH_BATCH=N               files in the batch
#
# Further parts: every other bench/*.sh is run after the single pictures, in name order, as
# `bash PART`, with BENCH_PICRATIO (the command), BENCH_TIMEIT (the timer), BENCH_WORK (a
# scratch folder, removed at the end), BENCH_CACHE (the drawn pictures) and BENCH_QUICK in its
# environment; what it prints on standard output joins the tables.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
build=$top/build-bench
shared_build=$top/build-bench-shared
debian_build=$top/build-bench-debian-gd
# valgrind can't run a confined command: the instruction counts come from builds without it.
counted_builds=$top/build-bench-unconfined
cache=$here/cache
quick=${BENCH_QUICK:-0}
[ "${1:-}" = --quick ] && quick=1
started=$(date +%s)
work=$(mktemp -d "${TMPDIR:-/tmp}/picratio-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
# ImageMagick's and GraphicsMagick's pixel caches, and libvips' temporary files, go to the
# benchmark's own folder, removed with it.
export MAGICK_TMPDIR=$work/tmp TMPDIR=$work/tmp
mkdir -p "$MAGICK_TMPDIR"
# The processors the benchmark may use (taskset's, if it is pinned), asked before
# OMP_NUM_THREADS is set, which nproc would report instead.
processors=$(nproc)
# picratio runs on one processor: so do the peers, for a fair comparison.
export MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1 VIPS_CONCURRENCY=1
say() { echo "bench: $*" >&2; }

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
missing=()
[ -x /usr/bin/time ] || missing+=(time)
[ -x /usr/bin/convert ] || missing+=(imagemagick)
[ -x /usr/bin/gm ] || missing+=(graphicsmagick)
[ -x /usr/bin/vipsthumbnail ] || missing+=(libvips-tools)
/usr/bin/python3 -c 'import PIL' 2>/dev/null || missing+=(python3-pil)
[ -x /usr/bin/file ] || missing+=(file)
[ -x /usr/bin/valgrind ] || missing+=(valgrind)
if [ ${#missing[@]} -gt 0 ]; then
  say "installing ${missing[*]}"
  as_root apt-get -o DPkg::Lock::Timeout=900 update -qq >&2
  as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq "${missing[@]}" >&2 \
    || say "could not install ${missing[*]}: their rows say so"
fi

# Debian's libgd code as it is: every patch of this project's over it off.
debian_gd_switches="-DPICRATIO_GD_RESAMPLE_PATCH=OFF -DPICRATIO_GD_ROWS_PATCH=OFF -DPICRATIO_GD_JPEG_READ_PATCH=OFF -DPICRATIO_GD_JPEG_WRITE_PATCH=OFF"
say "building in $build, $debian_build and $shared_build"
if ! { cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DPICRATIO_BENCH=ON >/dev/null &&
       cmake --build "$build" -j"$processors" --target picratio bare make_picture timeit >/dev/null &&
       cmake -S "$top" -B "$debian_build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DPICRATIO_BENCH=ON \
         $debian_gd_switches >/dev/null &&
       cmake --build "$debian_build" -j"$processors" --target picratio bare >/dev/null &&
       cmake -S "$top" -B "$shared_build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DPICRATIO_STATIC_CODECS=OFF >/dev/null &&
       cmake --build "$shared_build" -j"$processors" --target picratio >/dev/null; }; then
  say "the build failed"; exit 1
fi
# The same three builds without the confinement, for valgrind's instruction counts.
declare -A counted_options=([static]="" [shared]=-DPICRATIO_STATIC_CODECS=OFF [debian]=$debian_gd_switches)
if [ -x /usr/bin/valgrind ]; then
  say "building the unconfined builds for valgrind in $counted_builds-*"
  for kind in static shared debian; do
    cmake -S "$top" -B "$counted_builds-$kind" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DPICRATIO_CONFINE=OFF \
      ${counted_options[$kind]} >/dev/null && cmake --build "$counted_builds-$kind" -j"$processors" --target picratio >/dev/null ||
      { say "the build failed"; exit 1; }
  done
fi
# picratio without each of the patches over libgd's memory use and JPEG conversions in turn,
# and without all three (as it was before them), for the levers' table.
levers=(PICRATIO_GD_ROWS_PATCH PICRATIO_GD_JPEG_READ_PATCH PICRATIO_GD_JPEG_WRITE_PATCH all)
lever_labels=("c: rows in one block, populated" "a: loader straight into the rows"
              "b: writer straight from the rows" "a + b + c")
lever_programs=()
for lever in "${levers[@]}"; do
  lever_build=$top/build-bench-without-${lever,,}
  switches=("-D$lever=OFF")
  [ "$lever" = all ] && switches=(-DPICRATIO_GD_ROWS_PATCH=OFF -DPICRATIO_GD_JPEG_READ_PATCH=OFF
                                   -DPICRATIO_GD_JPEG_WRITE_PATCH=OFF)
  say "building in $lever_build"
  { cmake -S "$top" -B "$lever_build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "${switches[@]}" >/dev/null &&
    cmake --build "$lever_build" -j"$processors" --target picratio >/dev/null; } || { say "the build failed"; exit 1; }
  lever_programs+=("$lever_build/picratio")
done
static=$build/picratio
shared=$shared_build/picratio
bare=$build/bench/bare
debian=$debian_build/picratio
debian_bare=$debian_build/bench/bare
timeit=$build/bench/timeit

# The peers, at the command's settings: JPEG quality 75 and 4:2:0 chroma subsampling (2 x 2).
# An empty path is a tool that is not installed; its cells say so.
tool() { [ -x "$1" ] && echo "$1"; }
convert_tool=$(tool /usr/bin/convert)   # not a wrapper of the same name earlier on the PATH
gm_tool=$(tool /usr/bin/gm)
mogrify_tool=$(tool /usr/bin/mogrify)
vipsthumbnail_tool=$(tool /usr/bin/vipsthumbnail)
python_tool=$(/usr/bin/python3 -c 'import PIL' 2>/dev/null && echo /usr/bin/python3)
# Pillow's box filter (the area average, as libgd's), at quality 75 and 4:2:0.
pillow_script='import sys; from PIL import Image
Image.open(sys.argv[1]).resize((int(sys.argv[3]), int(sys.argv[4])), Image.Resampling.BOX).save(sys.argv[2], quality=75, subsampling=2)'
fair_magick=(-quality 75 -sampling-factor 2x2)
fair_vips='[Q=75,subsample-mode=on]'

if [ "$quick" = 1 ]; then
  default_cells="0.3:0.25 0.3:2 3:0.5 24:0.5"
  batch_files=${BENCH_BATCH:-100}; batch_runs=3; replace_runs=5; startup_runs=100
else
  default_cells="0.3:0.25 3:0.5 3:2 24:0.5 24:2"
  if [ -n "${BENCH_SIZES:-}${BENCH_RATIOS:-}" ]; then
    default_cells=""
    for size in ${BENCH_SIZES:-0.3 3 24}; do
      for ratio in ${BENCH_RATIOS:-0.25 0.5 2}; do default_cells+=" $size:$ratio"; done
    done
  fi
  batch_files=${BENCH_BATCH:-300}; batch_runs=5; replace_runs=10; startup_runs=300
fi
cells=${BENCH_CELLS:-$default_cells}

declare -A widths=([0.3]=640 [2]=1728 [3]=2000 [24]=6000 [100]=12240) heights=([0.3]=480 [2]=1152 [3]=1500 [24]=4000 [100]=8160)
mkdir -p "$cache"
for cell in $cells; do
  size=${cell%%:*}
  [ -n "${widths[$size]:-}" ] || { say "no picture of $size megapixels (0.3, 2, 3, 24 or 100)"; exit 2; }
  picture=$cache/photo-${size}mp.jpg
  [ -f "$picture" ] || "$build/bench/make_picture" "${widths[$size]}" "${heights[$size]}" "$picture" || exit 1
done

q() { printf '%q ' "$@"; }   # one command line, each argument quoted for eval

# Runs the commands in names[] / commands[] interleaved: each round runs every command once,
# each round starting one command further on, $2 warm-up rounds and then $1 timed ones.
# removes[i], where set, is a file that timeit removes, untimed and without a process of its
# own, before each run of command i; setups[i], where set, runs untimed (in the script, which
# may fork) before each run of command i. Each run's seconds go to
# $work/t.I; a run that exits non-zero marks the command failed[i] and it is not run again,
# unless keep_going is set (for commands that are meant to exit non-zero).
interleave() {
  local runs=$1 warmup=$2 n=${#names[@]} r k i t status
  failed=()
  for ((i = 0; i < n; i++)); do : >"$work/t.$i"; failed[i]=""; done
  for ((r = 0; r < warmup + runs; r++)); do
    for ((k = 0; k < n; k++)); do
      i=$(((k + r) % n))
      [ -z "${failed[i]}" ] || continue
      if [ -z "${commands[i]}" ]; then failed[i]="not installed"; continue; fi
      [ -z "${setups[i]:-}" ] || eval "${setups[i]}"
      read -r t status < <(eval "$(q "$timeit") ${removes[i]:+--remove $(q "${removes[i]}")} ${commands[i]}")
      if [ "${status:-127}" != 0 ] && [ -z "${keep_going:-}" ]; then
        failed[i]="failed (status ${status:-?})"; continue
      fi
      ((r < warmup)) || echo "$t" >>"$work/t.$i"
    done
  done
}
median_file() {  # the median of the numbers in file $1, one a line; nothing if it is empty
  sort -g "$1" | awk '{ v[NR] = $1 } END { if (NR) print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
median() { median_file "$work/t.$1"; }   # of command $1's runs
ms() { [ -n "$1" ] && awk -v s="$1" 'BEGIN { printf s < 0.01 ? "%.2f" : "%.1f", 1000 * s }'; }
over() { [ -n "$1" ] && [ -n "$2" ] && awk -v a="$1" -v b="$2" -v f="${3:-%.2f}" 'BEGIN { printf f, a / b }'; }
cell() { if [ -n "${failed[$1]}" ]; then echo "${failed[$1]}"; else "${@:2}"; fi; }   # a value, or why there is none
rest() { if [ -n "${failed[$1]}" ]; then echo "–"; else "${@:2}"; fi; }   # the row's further values
peak_mib() {  # the peak resident memory of one more run of command $1, in MiB
  eval "$(q /usr/bin/time -f %M -o "$work/peak") ${commands[$1]}" >/dev/null 2>&1 &&
    awk '{ printf "%.0f", $1 / 1024 }' "$work/peak"
}

# A size:ratio cell's size, ratio, picture, label and number of runs.
cell_setting() {
  size=${1%%:*}; ratio=${1#*:}
  picture=$cache/photo-${size}mp.jpg
  label="${widths[$size]} × ${heights[$size]}"
  case $size in 0.3) runs=30;; 2|3) runs=20;; 24) runs=10;; 100) runs=5;; esac
  [ "$quick" = 1 ] && runs=$((runs / 2))
  runs=${BENCH_RUNS:-$runs}
}

say "single pictures:$cells"
main_rows=(); floor_rows=(); peer_rows=()
for cell in $cells; do
  cell_setting "$cell"
  say "$label at $ratio, $runs runs"
  # The copy's size, for vipsthumbnail's box and Pillow.
  "$static" "$picture" "$work/out.jpg" "$ratio" 2>/dev/null
  box=$(file -b "$work/out.jpg" | grep -oE '[0-9]+x[0-9]+' | tail -n 1)
  percent=$(awk -v r="$ratio" 'BEGIN { printf "%g%%", r * 100 }')
  : >"$work/floor"; : >"$work/debian-floor"
  names=(picratio "picratio, Debian's gd.c" "floor" "floor, Debian's gd.c"
         "convert -scale" "gm convert -scale" "Pillow, BOX" "vipsthumbnail" "fresh-process floor")
  commands=("$(q "$static" "$picture" "$work/static.jpg" "$ratio")"
            "$(q "$debian" "$picture" "$work/debian.jpg" "$ratio")"
            "$(q "$bare" "$picture" "$work/bare.jpg" "$ratio" "$work/floor")"
            "$(q "$debian_bare" "$picture" "$work/debian-bare.jpg" "$ratio" "$work/debian-floor")"
            "${convert_tool:+$(q "$convert_tool" "$picture" -scale "$percent" "${fair_magick[@]}" "$work/convert.jpg")}"
            "${gm_tool:+$(q "$gm_tool" convert "$picture" -scale "$percent" "${fair_magick[@]}" "$work/gm.jpg")}"
            "${python_tool:+$(q "$python_tool" -c "$pillow_script" "$picture" "$work/pillow.jpg" "${box%x*}" "${box#*x}")}"
            "${vipsthumbnail_tool:+$(q "$vipsthumbnail_tool" "$picture" --size "$box" -o "$work/thumbnail.jpg$fair_vips")}"
            "$(q "$bare" "$picture" "$work/fresh.jpg" "$ratio")")
  # Every run writes a new file, as the peers' runs do: replacing one is the batch's business.
  removes=(); setups=()
  for output in static debian bare debian-bare convert gm pillow thumbnail fresh; do removes+=("$work/$output.jpg"); done
  interleave "$runs" 1
  base=$(median 0)
  for i in "${!names[@]}"; do
    [[ ${names[i]} == floor* ]] && continue   # their process times include the untimed pass
    m=$(median "$i")
    main_rows+=("| $label | $ratio | ${names[i]} | $(cell "$i" ms "$m") | $(rest "$i" over "$m" "$base") | $(rest "$i" peak_mib "$i") |")
  done
  # The floors, as timed inside the bare programs (their first line is the warm-up round's).
  floor_column() { tail -n +2 "$work/$1" | awk -v c="$2" '{ print $c }' >"$work/column"; median_file "$work/column"; }
  floor=$(floor_column floor 4); debian_floor=$(floor_column debian-floor 4); debian_time=$(median 1)
  fresh_floor=$(median 8)
  floor_rows+=("| $label | $ratio | $(cell 8 ms "$fresh_floor") | $(rest 8 over "$base" "$fresh_floor") | $(ms "$(floor_column floor 1)") | $(ms "$(floor_column floor 2)") | $(ms "$(floor_column floor 3)") | $(ms "$floor") | $(cell 0 ms "$base") | $(rest 0 over "$base" "$floor") | $(ms "$(floor_column debian-floor 2)") | $(ms "$debian_floor") | $(cell 1 ms "$debian_time") | $(rest 1 over "$debian_time" "$debian_floor") |")
  peer_rows+=("| $label, $ratio | $(cell 0 ms "$base") | $(cell 1 over "$debian_time" "$base") | $(cell 4 over "$(median 4)" "$base") | $(cell 5 over "$(median 5)" "$base") | $(cell 6 over "$(median 6)" "$base") | $(cell 7 over "$(median 7)" "$base") |")
done

echo "Single pictures: the median of each program's runs, interleaved run by run, and its time"
echo "as a multiple of picratio's; peak memory from one more run:"
echo
echo "| picture | ratio | program | median (ms) | × picratio | peak memory (MiB) |"
echo "|---|---|---|---:|---:|---:|"
printf '%s\n' "${main_rows[@]}"
echo
echo "Each program's time as a multiple of picratio's, from the same runs (above 1: picratio is faster):"
echo
echo "| picture, ratio | picratio | picratio, Debian's gd.c | \`convert -scale\` | \`gm convert -scale\` | Pillow, BOX | \`vipsthumbnail\` |"
echo "|---|---:|---:|---:|---:|---:|---:|"
printf '%s\n' "${peer_rows[@]}"
echo
echo "The floor: the command's fixed steps (bare.cpp: read, libjpeg's decode straight into fresh"
echo "rows, gdImageCopyResampled with blending off, libjpeg's encode straight from the rows, write),"
echo "first as a fresh process timed from outside as picratio is, with picratio's time over it;"
echo "then the warm phases in one process (every step run once untimed first), medians, and"
echo "picratio's time over their sum; with this project's patches to libgd, then with Debian's"
echo "libgd as it is:"
echo
echo "| picture | ratio | fresh-process floor (ms) | picratio ÷ it | warm: decode (ms) | resample (ms) | encode (ms) | floor (ms) | picratio (ms) | picratio ÷ warm floor | Debian's libgd: resample (ms) | floor (ms) | picratio (ms) | picratio ÷ floor |"
echo "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
printf '%s\n' "${floor_rows[@]}"

# The levers: picratio with all of its patches to libgd against the same without one of
# gd-rows-block, gd-jpeg-read and gd-jpeg-write, and without the three, interleaved with the
# fresh-process floor; peak memory from one more run of each.
say "levers:$cells"
lever_rows=()
for cell in $cells; do
  cell_setting "$cell"
  say "levers: $label at $ratio, $runs runs"
  names=(picratio "fresh-process floor" "${lever_labels[@]}")
  commands=("$(q "$static" "$picture" "$work/static.jpg" "$ratio")" "$(q "$bare" "$picture" "$work/fresh.jpg" "$ratio")")
  removes=("$work/static.jpg" "$work/fresh.jpg"); setups=()
  for i in "${!lever_programs[@]}"; do
    commands+=("$(q "${lever_programs[i]}" "$picture" "$work/lever$i.jpg" "$ratio")"); removes+=("$work/lever$i.jpg")
  done
  interleave "$runs" 1
  base=$(median 0); fresh_floor=$(median 1); base_peak=$(peak_mib 0)
  for i in "${!lever_labels[@]}"; do
    m=$(median $((i + 2)))
    lever_rows+=("| $label | $ratio | ${lever_labels[i]} | $(cell 0 ms "$base") | $(cell $((i + 2)) ms "$m") | $(rest $((i + 2)) awk -v a="$base" -v b="$m" 'BEGIN { printf "%+.1f %%", 100 * (a / b - 1) }') | $(rest 1 over "$base" "$fresh_floor") | $(rest $((i + 2)) over "$m" "$fresh_floor") | ${base_peak:-?} | $(rest $((i + 2)) peak_mib $((i + 2))) |")
  done
done
echo
echo "The levers: picratio with its patches to libgd (patched) against the same built with one of"
echo "them off, Debian's code as it is there (Debian's), and with all three off; medians of runs"
echo "interleaved with the fresh-process floor, each time over it, and peak memory from one more run:"
echo
echo "| picture | ratio | lever | patched (ms) | Debian's (ms) | change | patched ÷ floor | Debian's ÷ floor | patched peak (MiB) | Debian's peak (MiB) |"
echo "|---|---|---|---:|---:|---:|---:|---:|---:|---:|"
printf '%s\n' "${lever_rows[@]}"

# Further parts of the benchmark, each its own script beside this one.
export BENCH_PICRATIO=$static BENCH_TIMEIT=$timeit BENCH_WORK=$work/parts BENCH_CACHE=$cache BENCH_QUICK=$quick
for part in "$here"/*.sh; do
  [ "$part" = "$here/run.sh" ] && continue
  say "part $(basename "$part")"
  mkdir -p "$BENCH_WORK"
  echo
  bash "$part" || { status=$?; say "${part##*/} failed (status $status)"; }
  rm -rf "$BENCH_WORK"
done

say "start-up, $startup_runs runs"
names=(/bin/true "picratio (usage message)" "picratio, shared libraries (usage message)"
       "convert -version" "gm version" "vipsthumbnail --version")
commands=(/bin/true "$(q "$static")" "$(q "$shared")" "${convert_tool:+$(q "$convert_tool" -version)}"
          "${gm_tool:+$(q "$gm_tool" version)}" "${vipsthumbnail_tool:+$(q "$vipsthumbnail_tool" --version)}")
setups=(); removes=()
keep_going=1 interleave "$startup_runs" 10
echo
echo "Start-up: each program doing next to nothing, the median of $startup_runs runs, against /bin/true:"
echo
echo "| program | median (ms) | × /bin/true |"
echo "|---|---:|---:|"
base=$(median 0)
for i in "${!names[@]}"; do
  m=$(median "$i")
  echo "| ${names[i]} | $(cell "$i" awk -v m="$m" 'BEGIN { printf "%.3f", 1000 * m }') | $(rest "$i" over "$m" "$base") |"
done

# Batches: many small files, one process each, through xargs, one at a time and on every
# processor. Every run writes into an empty folder.
say "batch of $batch_files files, $batch_runs runs"
batch=$work/batch
mkdir -p "$batch/in"
for i in $(seq -w 1 "$batch_files"); do cp "$cache/photo-0.3mp.jpg" "$batch/in/$i.jpg" 2>/dev/null ||
  "$build/bench/make_picture" 640 480 "$batch/in/$i.jpg"; done
(cd "$batch/in" && printf '%s\0' *.jpg) >"$batch/list"
names=(); commands=(); setups=(); removes=()
for jobs in 1 "$processors"; do
  run=(xargs -0 -a "$batch/list" -P "$jobs" -I{})
  in=$batch/in/{} out=$batch/out/{}
  names+=("picratio, -P$jobs"); commands+=("$(q "${run[@]}" "$static" "$in" "$out" 0.25)")
  names+=("picratio shared, -P$jobs"); commands+=("$(q "${run[@]}" "$shared" "$in" "$out" 0.25)")
  names+=("convert -scale, -P$jobs"); commands+=("${convert_tool:+$(q "${run[@]}" "$convert_tool" "$in" -scale 25% "${fair_magick[@]}" "$out")}")
  names+=("gm convert -scale, -P$jobs"); commands+=("${gm_tool:+$(q "${run[@]}" "$gm_tool" convert "$in" -scale 25% "${fair_magick[@]}" "$out")}")
  names+=("vipsthumbnail, -P$jobs"); commands+=("${vipsthumbnail_tool:+$(q "${run[@]}" "$vipsthumbnail_tool" "$in" --size 160x120 -o "$out$fair_vips")}")
  # The tools that take a whole batch in one process: one of them, then one per processor,
  # each with its share of the files, run in the folder of the inputs (gm mogrify puts each
  # output at its input's path under its output folder).
  many=(env -C "$batch/in" xargs -0 -a "$batch/list" -P "$jobs" -n $(((batch_files + jobs - 1) / jobs)))
  mogrify_label=$([ "$jobs" = 1 ] && echo "one process" || echo "$jobs processes")
  names+=("mogrify -scale, $mogrify_label"); commands+=("${mogrify_tool:+$(q "${many[@]}" "$mogrify_tool" -path "$batch/out" -scale 25% "${fair_magick[@]}")}")
  names+=("gm mogrify -scale, $mogrify_label"); commands+=("${gm_tool:+$(q "${many[@]}" "$gm_tool" mogrify -output-directory "$batch/out" -scale 25% "${fair_magick[@]}")}")
done
for i in "${!names[@]}"; do setups[i]="rm -rf $(q "$batch/out") && mkdir $(q "$batch/out")"; done
interleave "$batch_runs" 1
echo
echo "Batch: $batch_files files of 640 × 480 at 0.25 into an empty folder, one process per file through"
echo "xargs ($processors processors), and the mogrify rows a process for all the files or one per processor"
echo "with its share of them, the median of $batch_runs runs:"
echo
echo "| program, processes | median (s) | files per second | × picratio |"
echo "|---|---:|---:|---:|"
for i in "${!names[@]}"; do
  m=$(median "$i")
  [[ ${names[i]} == "picratio, "* ]] && base=$m
  echo "| ${names[i]} | $(cell "$i" awk -v m="$m" 'BEGIN { printf "%.3f", m }') | $(rest "$i" awk -v m="$m" -v f="$batch_files" 'BEGIN { printf "%.0f", f / m }') | $(rest "$i" over "$m" "$base") |"
done

# Replacing files against writing new ones: each run on a fresh copy of the folder, either
# each file its own output or every output new in an empty folder.
say "in place and new files, $replace_runs runs"
names=(); commands=(); setups=(); removes=()
for jobs in 1 "$processors"; do
  run=(xargs -0 -a "$batch/list" -P "$jobs" -I{})
  names+=("in place (picratio f.jpg f.jpg 0.25), -P$jobs")
  commands+=("$(q "${run[@]}" "$static" "$batch/copy/{}" "$batch/copy/{}" 0.25)")
  setups+=("rm -rf $(q "$batch/copy") && cp -r $(q "$batch/in") $(q "$batch/copy")")
  names+=("new files in an empty folder, -P$jobs")
  commands+=("$(q "${run[@]}" "$static" "$batch/copy/{}" "$batch/out/{}" 0.25)")
  setups+=("rm -rf $(q "$batch/copy") $(q "$batch/out") && cp -r $(q "$batch/in") $(q "$batch/copy") && mkdir $(q "$batch/out")")
done
interleave "$replace_runs" 1
echo
echo "Replacing against creating: the same $batch_files files, each run on a fresh copy of the folder, the"
echo "median of $replace_runs runs:"
echo
echo "| picratio, xargs -P | median (s) | files per second | × new files |"
echo "|---|---:|---:|---:|"
for i in "${!names[@]}"; do
  m=$(median "$i"); new=$(median $((i | 1)))
  echo "| ${names[i]} | $(cell "$i" awk -v m="$m" 'BEGIN { printf "%.3f", m }') | $(rest "$i" awk -v m="$m" -v f="$batch_files" 'BEGIN { printf "%.0f", f / m }') | $(rest "$i" over "$m" "$new") |"
done

# Wall times on a shared machine wander by several per cent between identical programs;
# instruction counts don't. The command with the patch against Debian's gd.c, on 640 x 480.
echo
picture=$cache/photo-0.3mp.jpg
if [ -x /usr/bin/valgrind ]; then
  say "instruction counts"
  ratios=$(for cell in $cells; do echo "${cell#*:}"; done | sort -gu)
  echo "Instructions executed (valgrind callgrind, which can't run a confined command: builds with"
  echo "-DPICRATIO_CONFINE=OFF), 640 × 480:"
  echo
  echo "| ratio | picratio | picratio, shared libraries | picratio, Debian's gd.c | picratio ÷ Debian's gd.c |"
  echo "|---|---:|---:|---:|---:|"
  count() { /usr/bin/valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 | awk '/Collected/ { print $NF }'; }
  for ratio in $ratios; do
    c=$(count "$counted_builds-static/picratio" "$picture" "$work/static.jpg" "$ratio")
    s=$(count "$counted_builds-shared/picratio" "$picture" "$work/shared.jpg" "$ratio")
    d=$(count "$counted_builds-debian/picratio" "$picture" "$work/debian.jpg" "$ratio")
    echo "| $ratio | ${c:-failed} | ${s:-failed} | ${d:-failed} | $(over "$c" "$d" %.4f) |"
  done
else
  echo "Instructions executed: not counted, valgrind is not installed."
fi

elapsed=$(($(date +%s) - started))
echo
echo "$([ "$quick" = 1 ] && echo "Quick setting" || echo "Full setting"): $((elapsed / 60)) min $((elapsed % 60)) s, building included."
