#!/usr/bin/env bash
# Installs what the fuzz build needs on top of the usual packages: clang and
# its runtime libraries (libFuzzer, the sanitizers). Safe to run again.
set -euo pipefail
exec "$(dirname "$0")/setup.sh" clang libclang-rt-14-dev
