#!/usr/bin/env bash
# Builds the tsan preset (ThreadSanitizer) and runs every C++ test in it:
# scripts/tsan.sh [more ctest arguments, e.g. -R Hub or -LE load]
# A reported race stops the process that has it (halt_on_error), so its test fails; races inside
# the desktop libraries, which are not instrumented, are suppressed (scripts/tsan.supp). Sanitizer
# builds take several GB per job: three jobs at most.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j3
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp ${TSAN_OPTIONS:-}"
# As in scripts/test.sh: the tests that drive displays, sound servers and the engine's fixed port run
# one at a time, after the rest.
heavy='e2e|x11|journey|load'
ctest --test-dir build/tsan --output-on-failure --timeout 600 -j3 -LE "$heavy" "$@"
ctest --test-dir build/tsan --output-on-failure --timeout 900 -j1 -L "$heavy" --repeat until-pass:2 "$@"
