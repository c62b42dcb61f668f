#!/usr/bin/env bash
# Configures and builds one CMake preset: scripts/build.sh [debug|release|asan|tsan]
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-release}

# Beast/Asio translation units need several GB each under the sanitizers: cap the jobs by memory.
mem_gb=$(awk '/MemAvailable/ {print int($2 / 1048576)}' /proc/meminfo)
per_job=2
[[ $preset == asan || $preset == tsan ]] && per_job=4
jobs=$(( mem_gb / per_job ))
(( jobs < 1 )) && jobs=1
(( jobs > $(nproc) )) && jobs=$(nproc)

if [[ -d page && -f page/package.json ]]; then
  scripts/page.sh build
fi
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
