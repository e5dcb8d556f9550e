#!/usr/bin/env bash
# Runs a command inside a private D-Bus session whose keyring daemon has an unlocked login keyring.
set -euo pipefail
for tool in dbus-run-session gnome-keyring-daemon; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed"; exit 77; }
done
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache"
unset XDG_RUNTIME_DIR
export QVR_TEST_SECRET_SERVICE=1
exec dbus-run-session -- bash -c '
  printf "test-keyring" | gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null
  exec "$@"' keyring "$@"
