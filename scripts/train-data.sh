#!/usr/bin/env bash
# Trains the shipped data set from the synthetic face world, the classical
# path's files and then the neural path's, and measures the tracker with each
# path on held-out rendered clips.
#
#   scripts/train-data.sh [OUT]     (default: build/trained)
#
# OUT/bdts receives the data files (FF/, NN/, LBF/, FF/onn/, NN/onn/);
# OUT/classical.cfg and OUT/neural.cfg are the shipped configurations of the
# two paths, pointing at them; OUT/clips holds the held-out clips (seeds that
# training never uses: three of 500 frames and twenty more of 300, and the
# default video), OUT/evaluation.txt the figures and OUT/summary.txt one line
# per clip and path.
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
# The classical path's files, from 8000 faces (the landmark regressions also
# start from the face finder's boxes, so the finder comes first).
OMP_WAIT_POLICY=PASSIVE "$train" cascade,shapes,face,ears,verifier,initshape,pupil --out "$out/bdts" --seed 1 \
    --threads "$threads" --count 8000 | tee "$out/training.txt"
OMP_WAIT_POLICY=PASSIVE "$train" finder --out "$out/bdts" --seed 1 --threads 4 --count 3000 \
    --heldout 300 | tee -a "$out/training.txt"
# A fifth of the alignment's faces are partly covered by a nearer head, whose
# points it learns to give no confidence, so that a face passing behind
# another is let go rather than followed onto the nearer one.
OMP_WAIT_POLICY=PASSIVE "$train" align --out "$out/bdts" --seed 1 --threads "$threads" --count 40000 \
    --heldout 300 --identity-spread 0.7 --covering-faces 0.2 --covered-confidence 0 | tee -a "$out/training.txt"

"$root/scripts/evaluate-data.sh" "$out"
