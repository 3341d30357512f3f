# The release build that scripts/run starts, and the check that what it starts exists and
# opens its window. Sourced by scripts/run and scripts/test after deps.sh (ZERN_ROOT set).

zern_release_launcher() {
  echo "$ZERN_ROOT/build-release/src/shell/zern-launcher"
}

zern_build_release() {
  zern_configure "$ZERN_ROOT/build-release" -DCMAKE_BUILD_TYPE=Release -DZERN_TESTS=OFF
  cmake --build "$ZERN_ROOT/build-release" -j "$(nproc)" --target zern-launcher
}

# Builds the release as scripts/run does, then starts that very executable on a display and a
# D-Bus session of its own, with fresh home and data folders, waits until its window is on the
# screen, and closes it by its process id. Every process it starts is stopped by its id.
zern_check_release_start() (
  set -euo pipefail
  local started=$SECONDS
  zern_build_release
  local built=$SECONDS
  local launcher
  launcher="$(zern_release_launcher)"
  [ -x "$launcher" ] || { echo "scripts/run would start $launcher, which is not there"; exit 1; }

  local tmp xvfb_pid="" session_pid="" launcher_pid=""
  tmp="$(mktemp -d)"
  stop_all() {
    [ -n "$launcher_pid" ] && kill "$launcher_pid" 2>/dev/null
    [ -n "$session_pid" ] && { kill "$session_pid" 2>/dev/null; wait "$session_pid" 2>/dev/null; }
    [ -n "$xvfb_pid" ] && { kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; }
    rm -rf "$tmp"
  }
  trap stop_all EXIT
  mkdir -p "$tmp/home/.local/share" "$tmp/home/.config" "$tmp/home/.cache" "$tmp/runtime"
  chmod 700 "$tmp/runtime"

  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
  xvfb_pid=$!
  local display=""
  for _ in $(seq 300); do
    display="$(tr -d '\n' <"$tmp/display")"
    [ -n "$display" ] && break
    sleep 0.1
  done
  [ -n "$display" ] || { cat "$tmp/xvfb.log"; echo "Xvfb did not start"; exit 1; }
  display=":$display"

  # A proxy on a closed loopback port: nothing this start might ask of the network leaves
  # the machine.
  env -i PATH="$PATH" LANG=C.UTF-8 HOME="$tmp/home" XDG_DATA_HOME="$tmp/home/.local/share" \
    XDG_CONFIG_HOME="$tmp/home/.config" XDG_CACHE_HOME="$tmp/home/.cache" \
    XDG_RUNTIME_DIR="$tmp/runtime" DISPLAY="$display" GDK_BACKEND=x11 NO_AT_BRIDGE=1 \
    GTK_USE_PORTAL=0 http_proxy=http://127.0.0.1:9 https_proxy=http://127.0.0.1:9 \
    dbus-run-session -- sh -c 'echo $$ >"$0"; exec "$1"' "$tmp/launcher.pid" "$launcher" \
    >"$tmp/launcher.out" 2>&1 &
  session_pid=$!

  local window=""
  for _ in $(seq 600); do
    [ -z "$launcher_pid" ] && [ -s "$tmp/launcher.pid" ] && launcher_pid="$(cat "$tmp/launcher.pid")"
    if ! kill -0 "$session_pid" 2>/dev/null; then
      cat "$tmp/launcher.out"
      echo "the launcher ended before its window appeared"
      exit 1
    fi
    window="$(xwininfo -display "$display" -root -tree 2>/dev/null |
      awk '/"ZERN \xe2\x80\x94 /{print $1; exit}' || true)"
    if [ -n "$window" ] &&
      xwininfo -display "$display" -id "$window" 2>/dev/null | grep -q 'Map State: IsViewable'; then
      break
    fi
    window=""
    sleep 0.1
  done
  if [ -z "$window" ]; then
    cat "$tmp/launcher.out"
    echo "no launcher window within 60 s"
    exit 1
  fi
  local shown=$SECONDS

  launcher_pid="$(cat "$tmp/launcher.pid")"
  kill "$launcher_pid"
  for _ in $(seq 100); do
    kill -0 "$session_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$session_pid" 2>/dev/null; then
    echo "the launcher did not end within 10 s of being asked to"
    exit 1
  fi
  wait "$session_pid" 2>/dev/null || true
  session_pid=""
  launcher_pid=""
  echo "scripts/run start check: release build $((built - started)) s," \
    "window shown $((shown - built)) s after the start"
)
