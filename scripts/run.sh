#!/usr/bin/env bash
# Builds the application and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh release
if [[ -x build/release/shell/parlavox ]]; then
  exec build/release/shell/parlavox "$@"
fi
exec build/release/sidecar/cmd/quorvin/quorvin "$@"
