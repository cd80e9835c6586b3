#!/usr/bin/env bash
# Runs a command inside a throw-away desktop environment:
#   - a temporary HOME and XDG folders,
#   - an Xvfb display,
#   - a D-Bus session bus with gnome-keyring's secret service, unlocked,
#   - a PulseAudio server with a null sink (its monitor is the "system audio") and a virtual
#     microphone: whatever is played into the sink "tolvarin_mic_feed" comes out of the source
#     "tolvarin_mic" (for example `paplay -d tolvarin_mic_feed speech.wav`).
# Everything it starts it stops, also when the command fails. Exits with the command's status.
set -uo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
fi

root="$(mktemp -d "${TMPDIR:-/tmp}/tolvarin-env.XXXXXX")"
chmod 700 "$root"
pids=()

cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -n "${PULSE_PID:-}" ] && kill "$PULSE_PID" 2>/dev/null
  rm -rf "$root"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export HOME="$root/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
export XDG_STATE_HOME="$HOME/.local/state" XDG_RUNTIME_DIR="$root/run"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

# --- X display ---
if command -v Xvfb >/dev/null; then
  Xvfb -displayfd 1 -screen 0 1920x1080x24 -nolisten tcp -noreset >"$root/xvfb.out" 2>"$root/xvfb.log" &
  pids+=($!)
  for _ in $(seq 1 100); do
    [ -s "$root/xvfb.out" ] && break
    sleep 0.05
  done
  if [ -s "$root/xvfb.out" ]; then
    export DISPLAY=":$(head -n1 "$root/xvfb.out")"
  else
    echo "with-services: Xvfb did not start" >&2
    unset DISPLAY
  fi
fi

# --- D-Bus session and the keyring ---
if command -v dbus-daemon >/dev/null; then
  dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$root/dbus.addr" >/dev/null 2>"$root/dbus.log" &
  pids+=($!)
  for _ in $(seq 1 100); do
    [ -s "$root/dbus.addr" ] && break
    sleep 0.05
  done
  export DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$root/dbus.addr")"
  if command -v gnome-keyring-daemon >/dev/null; then
    # --unlock reads the login password from stdin and creates an unlocked login keyring.
    eval "$(printf 'tolvarin-test' | gnome-keyring-daemon --unlock --components=secrets 2>"$root/keyring.log")" || true
    [ -n "${GNOME_KEYRING_CONTROL:-}" ] && export GNOME_KEYRING_CONTROL
    # The keyring daemon serves this run's bus only; it ends when the bus goes away.
  fi
fi

# --- PulseAudio ---
if command -v pulseaudio >/dev/null; then
  export PULSE_RUNTIME_PATH="$XDG_RUNTIME_DIR/pulse"
  mkdir -p "$PULSE_RUNTIME_PATH"
  cat >"$root/pulse.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$PULSE_RUNTIME_PATH/native
load-module module-null-sink sink_name=tolvarin_speakers sink_properties=device.description=Speakers rate=48000 channels=2
load-module module-null-sink sink_name=tolvarin_mic_feed sink_properties=device.description=MicFeed rate=48000 channels=1
load-module module-remap-source master=tolvarin_mic_feed.monitor source_name=tolvarin_mic source_properties=device.description=Microphone
set-default-sink tolvarin_speakers
set-default-source tolvarin_mic
PA
  pulseaudio -n -F "$root/pulse.pa" --daemonize=no --exit-idle-time=-1 --disallow-exit \
    --use-pid-file=no --log-target=file:"$root/pulse.log" >/dev/null 2>&1 &
  PULSE_PID=$!
  pids+=("$PULSE_PID")
  export PULSE_SERVER="unix:$PULSE_RUNTIME_PATH/native"
  for _ in $(seq 1 100); do
    pactl info >/dev/null 2>&1 && break
    sleep 0.05
  done
  pactl info >/dev/null 2>&1 || echo "with-services: PulseAudio did not start" >&2
  # An idle null sink hands a new stream its first buffer only after about 2 s. A reader at low
  # latency on each sink's monitor keeps both rendering in small blocks for the whole run (never
  # one on tolvarin_mic: call detection watches who records it).
  if command -v parec >/dev/null; then
    for sink in tolvarin_speakers tolvarin_mic_feed; do
      parec -d "$sink.monitor" --latency-msec=10 --raw /dev/null >/dev/null 2>&1 &
      pids+=($!)
    done
  fi
  export TOLVARIN_TEST_MIC_FEED=tolvarin_mic_feed
fi

"$@"
status=$?
exit $status
