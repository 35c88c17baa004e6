#!/usr/bin/env bash
# Installs what the network trainers need on top of what scripts/setup.sh
# installs: the C++ frontend of libtorch. Only builds configured with
# -DKELVANE_BUILD_NETWORK_TRAINERS=ON use it.
set -euo pipefail
exec "$(dirname "$0")/setup.sh" libtorch-dev
