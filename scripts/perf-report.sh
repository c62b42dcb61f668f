#!/usr/bin/env bash
# Prints this machine's performance figures in one run (release build): the relay latency next to
# the raw loopback round trip, question end -> first suggestion, the engine's memory and CPU, the
# page's sizes and, when the shell is built, its start until "● Live" and its processes' memory.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/page.sh build >/dev/null
cmake --preset release >/dev/null
targets=(quorvin perf_probe)
have_shell=0
if [[ -f shell/src/main.cpp ]]; then
  targets+=(parlavox shell_probe)
  have_shell=1
fi
cmake --build --preset release -j4 --target "${targets[@]}" >/dev/null

echo "Parlavox performance report: $(git rev-parse --short HEAD 2>/dev/null || echo '?'), $(date -u '+%F %T') UTC"
echo "Machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GB", $2 / 1048576}' /proc/meminfo), load average $(cut -d' ' -f1-3 /proc/loadavg)"
build/release/testsupport/perf/perf_probe build/release/sidecar/cmd/quorvin/quorvin
echo "Page (page/dist; brotli quality 11, window 22)"
node page/bench/size.mjs page/dist | sed -n '1,5p' | sed 's/^/  /'
if ((have_shell)); then
  build/release/testsupport/perf/shell_probe build/release/shell/parlavox
else
  echo "Shell: not measured (no shell in this tree)"
fi
