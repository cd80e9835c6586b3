#!/usr/bin/env bash
# Runs a command against a private Secret Service: its own D-Bus session bus and an unlocked
# gnome-keyring in a throw-away HOME, so the test never touches the user's own keyring.
# Skips (exit 0 with a note) when dbus-run-session or gnome-keyring-daemon is missing.
set -euo pipefail
if ! command -v dbus-run-session >/dev/null || ! command -v gnome-keyring-daemon >/dev/null; then
  echo "with-keyring: dbus-run-session or gnome-keyring-daemon missing; skipped"
  exit 0
fi
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache"
unset XDG_RUNTIME_DIR
exec dbus-run-session -- bash -c '
  eval "$(printf test | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
  export GNOME_KEYRING_CONTROL
  exec "$@"' bash "$@"
