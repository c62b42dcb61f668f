#!/usr/bin/env bash
# Builds and tests the overlay page.
#   scripts/page.sh build   installs the npm modules when needed, then builds page/dist
#   scripts/page.sh test    builds, runs the unit tests, then the browser tests in Chromium
#   scripts/page.sh dev     serves the page from source on http://localhost:1420/, which a
#                           development build of the shell (the debug preset) loads
set -euo pipefail
cd "$(dirname "$0")/../page"

ensure_modules() {
  # npm ci only when the modules are missing or the lock file changed since they were installed.
  local stamp=node_modules/.parlavox-lock.sha256
  local want
  want=$(sha256sum package-lock.json | cut -d' ' -f1)
  if [[ ! -f $stamp || $(cat "$stamp") != "$want" ]]; then
    npm ci --no-audit --no-fund
    echo "$want" >"$stamp"
  fi
}

ensure_chromium() {
  [[ -x /usr/bin/chromium ]] && return
  local sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends chromium
}

build() {
  ensure_modules
  npm run --silent build
}

case ${1:-} in
  build)
    build
    ;;
  test)
    build
    npx vitest run
    ensure_chromium
    npx vitest run --config e2e/vitest.config.ts
    ;;
  dev)
    ensure_modules
    exec node_modules/.bin/vite
    ;;
  *)
    echo "usage: scripts/page.sh build|test|dev" >&2
    exit 2
    ;;
esac
