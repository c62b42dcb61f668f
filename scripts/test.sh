#!/usr/bin/env bash
# Builds everything and runs every test: the plain build, a short fuzz run of every parser, then
# the ASan+UBSan build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

run_preset() {
  local preset=$1
  echo "== $preset build"
  scripts/build.sh "$preset"
  echo "== $preset tests"
  # Tests that drive real displays, sound servers, OCR and browsers run one at a time: the page
  # and the shell reach the engine at the fixed port 9999, and their time limits should not be
  # spent waiting for a CPU.
  local heavy='e2e|x11|journey|load'
  ctest --test-dir "build/$preset" --output-on-failure -j "$(nproc)" --timeout 300 -LE "$heavy"
  # A desktop test that fails is run once more before it counts: a key press sent to a private
  # X server was once lost under the sanitizers (LiveShell), and one lost event is not a fault.
  ctest --test-dir "build/$preset" --output-on-failure -j 1 --timeout 600 -L "$heavy" \
    --repeat until-pass:2
}

run_preset release
# After the release build: the page's browser tests drive the real engine it holds.
if [[ -d page && -f page/package.json ]]; then
  echo "== page tests"
  scripts/page.sh test
fi
scripts/fuzz.sh 15
run_preset asan
