#!/usr/bin/env bash
# Times picratio, in one run, against the bare program of the same libgd calls (the floor for
# its design), the JPEG codec alone (djpeg + cjpeg: the floor for any design) and, where
# installed, ImageMagick and libvips, on photo-like pictures of about 2, 24 and 100
# megapixels at ratios 0.5, 0.1 and 2. Prints Markdown tables on standard output.
#
#   bench/run.sh            # all pictures
#   BENCH_SIZES="2 24" bench/run.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
build=$top/build-bench
cache=$here/cache
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
missing=()
command -v hyperfine >/dev/null || missing+=(hyperfine)
[ -x /usr/bin/time ] || missing+=(time)
command -v djpeg >/dev/null && command -v cjpeg >/dev/null || missing+=(libjpeg-turbo-progs)
if [ ${#missing[@]} -gt 0 ]; then
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >&2
fi

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DPICRATIO_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target picratio bare make_picture >/dev/null

# Standard pictures, made once: name width height.
declare -A widths=([2]=1728 [24]=6000 [100]=12240) heights=([2]=1152 [24]=4000 [100]=8160)
sizes=${BENCH_SIZES:-2 24 100}
ratios=${BENCH_RATIOS:-0.5 0.1 2}
mkdir -p "$cache"
for size in $sizes; do
  picture=$cache/photo-${size}mp.jpg
  [ -f "$picture" ] || "$build/bench/make_picture" "${widths[$size]}" "${heights[$size]}" "$picture"
done

convert_tool=""
[ -x /usr/bin/convert ] && convert_tool=/usr/bin/convert
vips_tool=$(command -v vips || true)

peak_mib() {  # the peak resident memory of one run of a command, in MiB
  eval "/usr/bin/time -f %M -o $work/peak $1" >/dev/null 2>&1 || { echo "failed"; return; }
  awk '{ printf "%.0f", $1 / 1024 }' "$work/peak"
}

echo "| picture | ratio | program | median (s) | × picratio | peak memory (MiB) |"
echo "|---|---|---|---:|---:|---:|"
phases=()
for size in $sizes; do
  picture=$cache/photo-${size}mp.jpg
  runs=30; [ "$size" -ge 24 ] && runs=10; [ "$size" -ge 100 ] && runs=5
  for ratio in $ratios; do
    "$build/picratio" "$picture" "$work/out.jpg" "$ratio"
    djpeg -pnm "$work/out.jpg" > "$work/out.ppm"   # what the codec floor encodes
    names=(picratio bare "djpeg + cjpeg")
    commands=("$build/picratio $picture $work/picratio.jpg $ratio"
              "$build/bench/bare $picture $work/bare.jpg $ratio"
              "sh -c 'djpeg $picture > /dev/null && cjpeg -outfile $work/cjpeg.jpg $work/out.ppm'")
    percent=$(awk -v r="$ratio" 'BEGIN { printf "%g%%", r * 100 }')
    if [ -n "$convert_tool" ] && $convert_tool "$picture" -scale "$percent" "$work/convert.jpg" 2>/dev/null; then
      names+=("convert -scale"); commands+=("$convert_tool $picture -scale $percent $work/convert.jpg")
    fi
    if [ -n "$vips_tool" ] && $vips_tool resize "$picture" "$work/vips.jpg" "$ratio" 2>/dev/null; then
      names+=("vips resize"); commands+=("$vips_tool resize $picture $work/vips.jpg $ratio")
    fi
    arguments=()
    for i in "${!names[@]}"; do arguments+=(--command-name "${names[$i]}" "${commands[$i]}"); done
    hyperfine --shell=none --style none --warmup 2 --runs "$runs" --export-csv "$work/times.csv" "${arguments[@]}" >/dev/null
    base=$(awk -F, 'NR == 2 { print $4 }' "$work/times.csv")
    for i in "${!names[@]}"; do
      median=$(awk -F, -v row=$((i + 2)) 'NR == row { print $4 }' "$work/times.csv")
      echo "| ${size} MP | $ratio | ${names[$i]} | $(awk -v m="$median" 'BEGIN { printf "%.3f", m }') | $(awk -v m="$median" -v b="$base" 'BEGIN { printf "%.3f", m / b }') | $(peak_mib "${commands[$i]}") |"
    done
    read -r decode resample encode < <("$build/bench/bare" "$picture" "$work/bare.jpg" "$ratio" phases 2>&1 >/dev/null)
    phases+=("$(awk -v s="$size" -v r="$ratio" -v d="$decode" -v x="$resample" -v e="$encode" -v m="$base" -v p="${widths[$size]}" -v q="${heights[$size]}" \
      'BEGIN { t = d + x + e; printf "| %s MP | %s | %.0f %% | %.0f %% | %.0f %% | %.1f |", s, r, 100 * d / t, 100 * x / t, 100 * e / t, 1000 * m / (p * q / 1e6) }')")
  done
done
echo
echo "Where the time goes (one run of the same calls), and the command's median time per input megapixel:"
echo
echo "| picture | ratio | decoding | resampling | encoding | ms per input MP |"
echo "|---|---|---:|---:|---:|---:|"
printf '%s\n' "${phases[@]}"

# Wall times on a shared machine wander by several per cent between identical programs;
# instruction counts don't. The command against the bare calls, on the smallest picture.
if command -v valgrind >/dev/null; then
  picture=$cache/photo-$(set -- $sizes; echo "$1")mp.jpg
  echo
  echo "Instructions executed (valgrind callgrind), $(basename "$picture"):"
  echo
  echo "| ratio | picratio | bare | picratio / bare |"
  echo "|---|---:|---:|---:|"
  count() { valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 | awk '/Collected/ { print $NF }'; }
  for ratio in $ratios; do
    command_count=$(count "$build/picratio" "$picture" "$work/picratio.jpg" "$ratio")
    bare_count=$(count "$build/bench/bare" "$picture" "$work/bare.jpg" "$ratio")
    awk -v r="$ratio" -v c="$command_count" -v b="$bare_count" 'BEGIN { printf "| %s | %.0f | %.0f | %.4f |\n", r, c, b, c / b }'
  done
fi
