#!/usr/bin/env bash
# Measures a trained data set with both tracking paths on held-out clips.
#
#   scripts/evaluate-data.sh OUT     (OUT/bdts holds the data set)
#
# Writes OUT/classical.cfg and OUT/neural.cfg (the shipped configuration with
# each path, pointing at OUT/bdts), renders the held-out clips into OUT/clips
# (once; seeds that training never uses) and writes OUT/evaluation.txt (every
# figure) and OUT/summary.txt (one line per clip and path, with the hidden
# faces left out of its shares).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$(cd "$1" && pwd)"
threads="$(nproc)"
build="$root/build/trainers"
if [ ! -x "$build/tools/Evaluate/kelvane-evaluate" ] || [ ! -x "$build/tools/FaceWorld/kelvane-faceworld" ]; then
  "$root/scripts/setup.sh"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELVANE_BUILD_TESTS=OFF -DKELVANE_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j"$threads" --target kelvane-evaluate kelvane-faceworld >/dev/null

# Both paths' configurations, with the face models, pointing at the new data:
# the shipped classical (use_onn 0) and default, neural (use_onn 2) ones.
cfgs="$root/Samples/data/Facial Features Tracker"
if [ ! -f "$cfgs - Classical.cfg" ] || [ ! -f "$cfgs - Ultra.cfg" ]; then
  echo "no sample configurations at $cfgs - *.cfg: training done, evaluation skipped"
  exit 0
fi
for path in classical:Classical:0 neural:Ultra:2; do
  IFS=: read -r name file onn <<< "$path"
  sed -e 's/^bdts_data_path .*/bdts_data_path bdts/' -e "s/^use_onn .*/use_onn $onn/" "$cfgs - $file.cfg" \
      > "$out/$name.cfg"
done
cp "$root/Samples/data/NeuralNet.cfg" "$out/" 2>/dev/null || true
mkdir -p "$out/models" "$out/clips"
cp "$root"/Samples/data/models/* "$out/models/"

# Held-out clips, from seeds that training never uses, of every kind: wild
# (faces at least 90 pixels wide), driver, two faces, and unusual face shapes
# (shape units drawn with a spread of 1.0, the world's 0.55); none of them is
# a kind the classical trainers see (single faces in stills, the world's
# spread). Then the default video.
faceworld="$build/tools/FaceWorld/kelvane-faceworld"
render() {  # name frames options...
  local name="$1" frames="$2"
  shift 2
  [ -f "$out/clips/$name.csv" ] && [ -f "$out/clips/$name.mp4" ] && return
  # Rendered aside and moved in whole, so that a run stopped part way
  # renders the clip again next time instead of scoring half of it.
  rm -rf "$out/clips/partial"
  mkdir -p "$out/clips/partial"
  "$faceworld" video "$out/clips/partial/$name.mp4" --frames "$frames" --threads "$threads" "$@" >/dev/null
  mv "$out/clips/partial/$name.mp4" "$out/clips/$name.mp4"
  mv "$out/clips/partial/$name.csv" "$out/clips/$name.csv"
  rmdir "$out/clips/partial"
}
render wild 500 --seed 9001 --min-face 90
render driver 500 --preset driver --seed 9002
render two 500 --second-face --seed 9003 --min-face 90
for seed in 9011 9012 9013 9014 9015 9016 9017; do render "x$seed" 300 --seed "$seed" --min-face 90; done
for seed in 9021 9022 9023 9024; do render "x$seed" 300 --preset driver --seed "$seed"; done
for seed in 9033 9034 9035 9036; do render "t$seed" 300 --second-face --seed "$seed" --min-face 90; done
for seed in 9041 9042 9043 9044 9045; do render "u$seed" 300 --seed "$seed" --min-face 90 --identity-spread 1.0; done
cp "$root/Samples/Tavrenix/data/videos/driver_monitoring_1.mp4" "$out/clips/default.mp4"
cp "$root/Samples/Tavrenix/data/videos/driver_monitoring_1.csv" "$out/clips/default.csv"

# Every clip with both paths: the whole output in evaluation.txt, and one line
# per clip and path in summary.txt (shares of labelled face-frames, errors over
# the aligned ones).
clips="wild x9011 x9012 x9013 x9014 x9015 x9016 x9017 driver x9021 x9022 x9023 x9024 two t9033 t9034 t9035 t9036"
clips="$clips u9041 u9042 u9043 u9044 u9045 default"
: > "$out/evaluation.txt"
printf '%-8s %-9s %8s %8s %8s %7s %10s %10s %9s %9s %9s %9s\n' clip path aligned falseOK missed hidden "err mean" \
    "err 90th" "ear err" pose closure "track ms" \
    > "$out/summary.txt"
for path in classical neural; do
  for clip in $clips; do
    faces=1
    case "$clip" in two | t*) faces=2 ;; esac
    result="$("$build/tools/Evaluate/kelvane-evaluate" --config "$out/$path.cfg" --video "$out/clips/$clip.mp4" \
        --labels "$out/clips/$clip.csv" --faces "$faces")"
    printf '== %s, %s (%s face(s) tracked)\n%s\n' "$path" "$clip" "$faces" "$result" >> "$out/evaluation.txt"
    echo "$result" | awk -v clip="$clip" -v path="$path" '
      /^aligned:/ { aligned = $2 }
      /^false OK:/ { falseok = $3 }
      /^missed:/ { missed = $2 }
      /^hidden faces/ { hidden = $5 }
      /^point error/ { mean = $8; sub(/,/, "", mean); p90 = $11 }
      /^ear point error/ { ear = $9 }
      /^head pose error/ { pose = $6 }
      /^eye closure error/ { closure = $NF }
      /^track ms per frame/ { ms = $8; sub(/,/, "", ms) }
      END {
        printf "%-8s %-9s %8s %8s %8s %7s %10s %10s %9s %9s %9s %9s\n", clip, path, aligned, falseok, missed, hidden,
               mean, p90, ear, pose, closure, ms
      }' \
      >> "$out/summary.txt"
  done
done
cat "$out/summary.txt"
