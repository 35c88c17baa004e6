#!/usr/bin/env bash
# Makes docs/kelvane-output.png, the README's picture of what Kelvane writes:
# renders a held-out face-world clip (a seed that training never uses), runs
# the Release Kelvane on it once with the default (neural) configuration and
# once with the classical one, and tiles a few frames of each run's
# output.avi, one row per configuration, labelled with its name.
#
#   scripts/make-output-picture.sh [OUT.png]     (default: docs/kelvane-output.png)
#
# Installs ffmpeg, which cuts and tiles the frames, when it is missing.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/docs/kelvane-output.png}"
seed=9031
frames=100
picks=(20 45 70 95)
configurations=(
  "Facial Features Tracker - Ultra.cfg"
  "Facial Features Tracker - Classical.cfg"
)

"$root/scripts/setup.sh" ffmpeg fonts-dejavu-core
build="$root/build/release"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELVANE_BUILD_TESTS=OFF -DKELVANE_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target Kelvane kelvane-faceworld

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$build/tools/FaceWorld/kelvane-faceworld" video "$work/clip.mp4" --frames "$frames" --seed "$seed" \
    --min-face 90 >/dev/null

# ffmpeg's frame choice: select='eq(n,20)+eq(n,45)+...'.
select=""
for n in "${picks[@]}"; do
  select+="${select:++}eq(n\\,$n)"
done
font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
rows=()
for i in "${!configurations[@]}"; do
  cfg="${configurations[$i]}"
  run="$work/run$i"
  mkdir -p "$run"
  # Kelvane writes ./output.avi in its working directory.
  (cd "$run" && "$build/Samples/Tavrenix/Kelvane/Kelvane" "$root/Samples/data/$cfg" "$work/clip.mp4" >status.txt)
  echo "$cfg: $(sed -n 's/.*Tracker status: \([A-Z]*\),.*/\1/p' "$run/status.txt" | sort | uniq -c | xargs)"
  label="$cfg"
  ffmpeg -v error -y -i "$run/output.avi" -vf \
    "select='$select',scale=320:-2,tile=${#picks[@]}x1,pad=iw:ih+28:0:28:white,drawtext=fontfile=$font:text='$label':x=8:y=6:fontsize=17:fontcolor=black" \
    -frames:v 1 -fps_mode vfr "$work/row$i.png"
  rows+=(-i "$work/row$i.png")
done
mkdir -p "$(dirname "$out")"
# A 256-colour palette keeps the file small; the drawing keeps its colours.
ffmpeg -v error -y "${rows[@]}" -filter_complex \
  "vstack=inputs=${#configurations[@]},split[a][b];[a]palettegen=stats_mode=full[p];[b][p]paletteuse=dither=none" \
  -frames:v 1 "$out"
echo "wrote $out (clip: kelvane-faceworld seed $seed, frames ${picks[*]})"
