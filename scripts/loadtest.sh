#!/usr/bin/env bash
# The engine under load on loopback (release build): scripts/loadtest.sh [--long]
# Without a flag it is the run CTest makes (label "load"); --long connects 64 pages beside 8 that
# never read and 16 threads of malformed and slow clients, and publishes far more frames.
set -euo pipefail
cd "$(dirname "$0")/.."
args=(--pages 16 --bursts 5 --overload 500 --stalled 2 --churn 4 --churn-rounds 5 --seconds 120)
if [[ ${1:-} == --long ]]; then
  args=(--pages 64 --bursts 200 --overload 20000 --stalled 8 --churn 16 --churn-rounds 20
        --seconds 900)
elif [[ -n ${1:-} ]]; then
  echo "usage: $0 [--long]" >&2
  exit 2
fi
cmake --preset release >/dev/null
cmake --build --preset release -j4 --target loadtest
build/release/testsupport/loadtest/loadtest "${args[@]}"
