#!/usr/bin/env bash
# Start of the shell until its page shows "● Live", on a private X desktop, with the memory the
# shell and its web processes hold then. Needs the release build and port 9999 free:
#   shell/bench/start_to_live.sh [build/release] [runs]
set -euo pipefail
build=${1:-build/release}
runs=${2:-5}
cd "$(dirname "$0")/../.."
exe=$build/shell/parlavox
[[ -x $exe ]] || { echo "no $exe: build first" >&2; exit 1; }
if (exec 3<>/dev/tcp/127.0.0.1/9999) 2>/dev/null; then echo "port 9999 is taken" >&2; exit 1; fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

exec 4>"$work/display"
Xvfb -displayfd 4 -screen 0 1920x1080x24 -nolisten tcp 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.05; done
export DISPLAY=:$(head -1 "$work/display")
openbox >/dev/null 2>&1 & pids+=($!)
xcompmgr >/dev/null 2>&1 & pids+=($!)
sleep 1

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
ms() { date +%s%3N; }

for run in $(seq "$runs"); do
  mkdir -p "$work/home"
  t0=$(ms)
  HOME=$work/home "$exe" 2>/dev/null &
  shell=$!
  # "● Live" appears when the page's WebSocket to the engine opens.
  until ss -tnp 2>/dev/null | grep -q 'ESTAB.*127.0.0.1:9999 .*WebKitNetwork'; do
    sleep 0.01
    (( $(ms) - t0 > 30000 )) && { echo "run $run: no connection within 30 s" >&2; kill $shell; exit 1; }
  done
  t1=$(ms)
  # Then the status as drawn: screenshots read by tesseract until one says "Live" (each read
  # takes a few hundred milliseconds, so this time is an upper bound).
  window=$(xdotool search --onlyvisible --name '^Parlavox$' | head -1)
  seen=""
  until [[ $seen == *Live* ]]; do
    import -window "$window" -silent png:"$work/shot.png"
    convert "$work/shot.png" -background black -flatten -crop 160x36+0+0 +repage -resize 400% \
      -colorspace Gray -negate "$work/status.png"
    seen=$(tesseract "$work/status.png" - --psm 7 2>/dev/null | tr -d '\n')
    (( $(ms) - t0 > 30000 )) && break
  done
  t2=$(ms)
  web=$(pgrep -P $shell -f WebKitWebProcess | head -1 || true)
  net=$(pgrep -P $shell -f WebKitNetworkProcess | head -1 || true)
  printf 'run %d: start -> page connected %d ms, "%s" read on screen by %d ms; RSS shell %d MB, web %d MB, network %d MB\n' \
    "$run" $((t1 - t0)) "$seen" $((t2 - t0)) $(( $(rss_kb $shell) / 1024 )) \
    $(( $(rss_kb ${web:-0}) / 1024 )) $(( $(rss_kb ${net:-0}) / 1024 ))
  kill -TERM $shell
  wait $shell || true
  rm -rf "$work/home"
done
