#!/usr/bin/env bash
# Times picratio, in one run, as it is built by default (libgd and libjpeg linked in from
# their static archives) and linked with the shared libraries, against the bare program of
# the same libgd calls (the floor for its design), the JPEG codec alone (djpeg + cjpeg: the
# floor for any design), ImageMagick's and GraphicsMagick's `convert -scale` and libvips'
# `vipsthumbnail` and `vips resize`, on photo-like pictures of 640 x 480 and about 2, 24 and
# 100 megapixels at ratios 0.25, 0.5, 0.1 and 2. Then the cost of starting: each program
# doing nothing (picratio printing its usage message) beside /bin/true; and a batch: many
# 640 x 480 files at 0.25 through `xargs -P1` and `xargs -P"$(nproc)"`, in files per second.
# Prints Markdown tables on standard output.
#
#   bench/run.sh            # everything
#   BENCH_SIZES="0.3 2" BENCH_RATIOS=0.25 BENCH_BATCH=100 bench/run.sh
#
# BENCH_SIZES picks pictures by megapixels (0.3 is 640 x 480), BENCH_RATIOS the ratios,
# BENCH_BATCH the number of files in the batch (300).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
build=$top/build-bench
shared_build=$top/build-bench-shared
cache=$here/cache
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
missing=()
command -v hyperfine >/dev/null || missing+=(hyperfine)
[ -x /usr/bin/time ] || missing+=(time)
command -v djpeg >/dev/null && command -v cjpeg >/dev/null || missing+=(libjpeg-turbo-progs)
[ -x /usr/bin/convert ] || missing+=(imagemagick)
[ -x /usr/bin/gm ] || missing+=(graphicsmagick)
[ -x /usr/bin/vipsthumbnail ] || missing+=(libvips-tools)
command -v file >/dev/null || missing+=(file)
if [ ${#missing[@]} -gt 0 ]; then
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >&2
fi

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DPICRATIO_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target picratio bare make_picture >/dev/null
cmake -S "$top" -B "$shared_build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DPICRATIO_STATIC_CODECS=OFF >/dev/null
cmake --build "$shared_build" -j"$(nproc)" --target picratio >/dev/null
static=$build/picratio
shared=$shared_build/picratio

# Standard pictures, made once, by megapixels.
declare -A widths=([0.3]=640 [2]=1728 [24]=6000 [100]=12240) heights=([0.3]=480 [2]=1152 [24]=4000 [100]=8160)
sizes=${BENCH_SIZES:-0.3 2 24 100}
ratios=${BENCH_RATIOS:-0.25 0.5 0.1 2}
batch_files=${BENCH_BATCH:-300}
mkdir -p "$cache"
for size in $sizes; do
  picture=$cache/photo-${size}mp.jpg
  [ -f "$picture" ] || "$build/bench/make_picture" "${widths[$size]}" "${heights[$size]}" "$picture"
done

convert_tool=/usr/bin/convert   # not a wrapper of the same name earlier on the PATH
[ -x "$convert_tool" ] || convert_tool=""
gm_tool=$(command -v gm || true)
vipsthumbnail_tool=$(command -v vipsthumbnail || true)
vips_tool=$(command -v vips || true)

peak_mib() {  # the peak resident memory of one run of a command, in MiB
  eval "/usr/bin/time -f %M -o $work/peak $1" >/dev/null 2>&1 || { echo "failed"; return; }
  awk '{ printf "%.0f", $1 / 1024 }' "$work/peak"
}
median() {  # the median of row $1 (0 is the first command) of hyperfine's CSV, counted from
  # the right, since a command's name may hold commas
  awk -F, -v row=$(($1 + 2)) 'NR == row { print $(NF - 4) }' "$work/times.csv"
}
at_least() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a >= b) }'; }
time_them() {  # hyperfine over names[] and commands[], with any extra options first
  local arguments=()
  for i in "${!names[@]}"; do arguments+=(--command-name "${names[$i]}" "${commands[$i]}"); done
  hyperfine --shell=none --style none "$@" --export-csv "$work/times.csv" "${arguments[@]}" >/dev/null
}

echo "| picture | ratio | program | median (s) | × picratio | peak memory (MiB) |"
echo "|---|---|---|---:|---:|---:|"
phases=()
for size in $sizes; do
  picture=$cache/photo-${size}mp.jpg
  label="${widths[$size]} × ${heights[$size]}"
  runs=30; at_least "$size" 24 && runs=10; at_least "$size" 100 && runs=5
  for ratio in $ratios; do
    "$static" "$picture" "$work/out.jpg" "$ratio"
    djpeg -pnm "$work/out.jpg" > "$work/out.ppm"   # what the codec floor encodes
    box=$(file -b "$work/out.jpg" | grep -oE '[0-9]+x[0-9]+' | tail -n 1)  # the copy's size
    names=(picratio "picratio, shared libraries" bare "djpeg + cjpeg")
    commands=("$static $picture $work/static.jpg $ratio"
              "$shared $picture $work/shared.jpg $ratio"
              "$build/bench/bare $picture $work/bare.jpg $ratio"
              "sh -c 'djpeg $picture > /dev/null && cjpeg -outfile $work/cjpeg.jpg $work/out.ppm'")
    percent=$(awk -v r="$ratio" 'BEGIN { printf "%g%%", r * 100 }')
    if [ -n "$convert_tool" ] && $convert_tool "$picture" -scale "$percent" "$work/convert.jpg" 2>/dev/null; then
      names+=("convert -scale"); commands+=("$convert_tool $picture -scale $percent $work/convert.jpg")
    fi
    if [ -n "$gm_tool" ] && $gm_tool convert "$picture" -scale "$percent" "$work/gm.jpg" 2>/dev/null; then
      names+=("gm convert -scale"); commands+=("$gm_tool convert $picture -scale $percent $work/gm.jpg")
    fi
    if [ -n "$vipsthumbnail_tool" ] && $vipsthumbnail_tool "$picture" --size "$box" -o "$work/thumbnail.jpg" 2>/dev/null; then
      names+=("vipsthumbnail"); commands+=("$vipsthumbnail_tool $picture --size $box -o $work/thumbnail.jpg")
    fi
    if [ -n "$vips_tool" ] && $vips_tool resize "$picture" "$work/vips.jpg" "$ratio" 2>/dev/null; then
      names+=("vips resize"); commands+=("$vips_tool resize $picture $work/vips.jpg $ratio")
    fi
    time_them --warmup 2 --runs "$runs"
    base=$(median 0)
    for i in "${!names[@]}"; do
      m=$(median "$i")
      echo "| $label | $ratio | ${names[$i]} | $(awk -v m="$m" 'BEGIN { printf "%.4f", m }') | $(awk -v m="$m" -v b="$base" 'BEGIN { printf "%.2f", m / b }') | $(peak_mib "${commands[$i]}") |"
    done
    read -r decode resample encode < <("$build/bench/bare" "$picture" "$work/bare.jpg" "$ratio" phases 2>&1 >/dev/null)
    phases+=("$(awk -v s="$label" -v r="$ratio" -v d="$decode" -v x="$resample" -v e="$encode" -v m="$base" -v p="${widths[$size]}" -v q="${heights[$size]}" \
      'BEGIN { t = d + x + e; printf "| %s | %s | %.1f | %.0f %% | %.0f %% | %.0f %% | %.1f |", s, r, 1000 * t, 100 * d / t, 100 * x / t, 100 * e / t, 1000 * m / (p * q / 1e6) }')")
  done
done
echo
echo "Where the time goes: one run of the same calls inside the bare program (no start-up),"
echo "and the command's median time per input megapixel:"
echo
echo "| picture | ratio | work (ms) | decoding | resampling | encoding | ms per input MP |"
echo "|---|---|---:|---:|---:|---:|---:|"
printf '%s\n' "${phases[@]}"

# Starting and stopping: each program doing next to nothing.
names=(/bin/true "picratio (usage message)" "picratio, shared libraries (usage message)")
commands=(/bin/true "$static" "$shared")
[ -n "$convert_tool" ] && { names+=("convert -version"); commands+=("$convert_tool -version"); }
[ -n "$gm_tool" ] && { names+=("gm version"); commands+=("$gm_tool version"); }
[ -n "$vipsthumbnail_tool" ] && { names+=("vipsthumbnail --version"); commands+=("$vipsthumbnail_tool --version"); }
time_them --ignore-failure --warmup 20 --runs 300
echo
echo "Start-up: the median of 300 runs, against /bin/true:"
echo
echo "| program | median (ms) | × /bin/true |"
echo "|---|---:|---:|"
base=$(median 0)
for i in "${!names[@]}"; do
  m=$(median "$i")
  awk -v n="${names[$i]}" -v m="$m" -v b="$base" 'BEGIN { printf "| %s | %.3f | %.2f |\n", n, 1000 * m, m / b }'
done

# A batch: many small files, one process each, one at a time and on every processor.
small=$cache/photo-0.3mp.jpg
[ -f "$small" ] || "$build/bench/make_picture" 640 480 "$small"
mkdir -p "$work/batch"
for i in $(seq -w 1 "$batch_files"); do cp "$small" "$work/batch/$i.jpg"; done
printf '%s\0' "$work"/batch/*.jpg > "$work/batch.list"
names=(); commands=()
for jobs in 1 "$(nproc)"; do
  run="xargs -0 -a $work/batch.list -P $jobs -I{}"
  names+=("picratio, -P$jobs"); commands+=("$run $static {} {}.out.jpg 0.25")
  names+=("picratio shared, -P$jobs"); commands+=("$run $shared {} {}.out.jpg 0.25")
  [ -n "$convert_tool" ] && { names+=("convert -scale, -P$jobs"); commands+=("$run $convert_tool {} -scale 25% {}.out.jpg"); }
  [ -n "$gm_tool" ] && { names+=("gm convert -scale, -P$jobs"); commands+=("$run $gm_tool convert {} -scale 25% {}.out.jpg"); }
  [ -n "$vipsthumbnail_tool" ] && { names+=("vipsthumbnail, -P$jobs"); commands+=("$run $vipsthumbnail_tool {} --size 160x120 -o {}.out.jpg"); }
done
time_them --warmup 1 --runs 5
echo
echo "Batch: $batch_files files of 640 × 480 at 0.25, one process per file through xargs ($(nproc) processors):"
echo
echo "| program, xargs -P | median (s) | files per second | × picratio |"
echo "|---|---:|---:|---:|"
for i in "${!names[@]}"; do
  m=$(median "$i")
  [[ ${names[$i]} == "picratio, "* ]] && base=$m
  awk -v n="${names[$i]}" -v m="$m" -v b="$base" -v f="$batch_files" 'BEGIN { printf "| %s | %.3f | %.0f | %.2f |\n", n, m, f / m, m / b }'
done

# Wall times on a shared machine wander by several per cent between identical programs;
# instruction counts don't. The command against the bare calls, on the smallest picture.
if command -v valgrind >/dev/null; then
  picture=$cache/photo-$(set -- $sizes; echo "$1")mp.jpg
  echo
  echo "Instructions executed (valgrind callgrind), $(basename "$picture"):"
  echo
  echo "| ratio | picratio | picratio, shared libraries | bare | picratio / bare |"
  echo "|---|---:|---:|---:|---:|"
  count() { valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 | awk '/Collected/ { print $NF }'; }
  for ratio in $ratios; do
    static_count=$(count "$static" "$picture" "$work/static.jpg" "$ratio")
    shared_count=$(count "$shared" "$picture" "$work/shared.jpg" "$ratio")
    bare_count=$(count "$build/bench/bare" "$picture" "$work/bare.jpg" "$ratio")
    awk -v r="$ratio" -v c="$static_count" -v s="$shared_count" -v b="$bare_count" 'BEGIN { printf "| %s | %.0f | %.0f | %.0f | %.4f |\n", r, c, s, b, c / b }'
  done
fi
