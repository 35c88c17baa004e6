#!/usr/bin/env bash
# Trains the shipped data set from the synthetic face world, the classical
# path's files and then the neural path's, and measures the tracker with each
# path on held-out rendered clips.
#
#   scripts/train-data.sh [OUT]     (default: build/trained)
#
# OUT/bdts receives the data files (FF/, NN/, LBF/, FF/onn/, NN/onn/);
# OUT/tracker.cfg and OUT/neural.cfg are the sample configurations of the two
# paths pointing at them; OUT/clips holds the held-out clips (seeds that
# training never uses: three of 500 frames and seven more of 300) and
# OUT/evaluation.txt the figures.
# Samples/data is not touched: copy OUT/bdts there to ship a new set.
#
# The classical parts are deterministic from the seed whatever the thread
# count. The neural parts train on 4 libtorch threads (the shipped set was
# made so; another count gives close results, not the same bytes) and take
# about two and a half hours on an 8-core machine with 16 GB of memory free.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$(mkdir -p "${1:-$root/build/trained}" && cd "${1:-$root/build/trained}" && pwd)"
threads="$(nproc)"

"$root/scripts/setup-trainers.sh"
build="$root/build/trainers"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELVANE_BUILD_TESTS=OFF -DKELVANE_BUILD_BENCH=OFF \
      -DKELVANE_BUILD_NETWORK_TRAINERS=ON >/dev/null
cmake --build "$build" -j"$threads" --target kelvane-train kelvane-evaluate kelvane-faceworld

train="$build/tools/Trainers/kelvane-train"
"$train" cascade,shapes,face,ears,verifier,initshape,pupil --out "$out/bdts" --seed 1 --threads "$threads" \
    | tee "$out/training.txt"
OMP_WAIT_POLICY=PASSIVE "$train" finder --out "$out/bdts" --seed 1 --threads 4 --count 3000 \
    --heldout 300 | tee -a "$out/training.txt"
OMP_WAIT_POLICY=PASSIVE "$train" align --out "$out/bdts" --seed 1 --threads "$threads" --count 40000 \
    --heldout 300 --identity-spread 0.7 | tee -a "$out/training.txt"

# The sample configuration, with its face models, pointing at the new data.
cfg="$root/Samples/data/Facial Features Tracker - Ultra.cfg"
if [ ! -f "$cfg" ]; then
  echo "no sample configuration at $cfg: training done, evaluation skipped"
  exit 0
fi
sed 's/^bdts_data_path .*/bdts_data_path bdts/' "$cfg" > "$out/tracker.cfg"
sed 's/^bdts_data_path .*/bdts_data_path bdts/' "$root/Samples/data/Facial Features Tracker - Neural.cfg" \
    > "$out/neural.cfg"
cp "$root/Samples/data/NeuralNet.cfg" "$out/" 2>/dev/null || true
mkdir -p "$out/models" "$out/clips"
cp "$root"/Samples/data/models/* "$out/models/"

faceworld="$build/tools/FaceWorld/kelvane-faceworld"
"$faceworld" video "$out/clips/wild.mp4" --frames 500 --seed 9001 --min-face 90 --threads "$threads"
"$faceworld" video "$out/clips/driver.mp4" --frames 500 --preset driver --seed 9002 --threads "$threads"
"$faceworld" video "$out/clips/two.mp4" --frames 500 --second-face --seed 9003 --min-face 90 --threads "$threads"
for seed in 9011 9012 9013 9014; do
  "$faceworld" video "$out/clips/x$seed.mp4" --frames 300 --seed "$seed" --min-face 90 --threads "$threads"
done
for seed in 9021 9022 9023; do
  "$faceworld" video "$out/clips/x$seed.mp4" --frames 300 --preset driver --seed "$seed" --threads "$threads"
done

{
  for config in tracker neural; do
    for clip in wild driver two x9011 x9012 x9013 x9014 x9021 x9022 x9023; do
      faces=1
      [ "$clip" = two ] && faces=2
      echo "== $config.cfg, $clip ($faces face(s) tracked)"
      "$build/tools/Evaluate/kelvane-evaluate" --config "$out/$config.cfg" --video "$out/clips/$clip.mp4" \
          --labels "$out/clips/$clip.csv" --faces "$faces"
    done
  done
} | tee "$out/evaluation.txt"
