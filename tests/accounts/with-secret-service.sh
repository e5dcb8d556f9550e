#!/usr/bin/env bash
# Runs a command inside a private D-Bus session whose keyring daemon has an unlocked login keyring.
# That session bus starts no services on demand, so the keyring can never put up a prompt that
# nothing under a test would answer (a request that needs one fails at once), and no second keyring
# daemon without the password can take the bus name. The command starts once the login keyring is
# the default collection and unlocked, waited for with a bound.
set -euo pipefail

secrets() {
  gdbus call --session --timeout 5 --dest org.freedesktop.secrets "$@" 2>/dev/null
}

keyringReady() {
  local collection
  collection="$(secrets --object-path /org/freedesktop/secrets --method org.freedesktop.Secret.Service.ReadAlias default)" ||
    return 1
  collection="$(sed -n "s/^(objectpath '\(.*\)',)$/\1/p" <<<"$collection")"
  [ -n "$collection" ] && [ "$collection" != / ] || return 1
  [ "$(secrets --object-path "$collection" --method org.freedesktop.DBus.Properties.Get \
    org.freedesktop.Secret.Collection Locked)" = "(<false>,)" ]
}

if [ "${1:-}" = --inside-session ]; then
  shift
  printf "test-keyring" | gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null
  for ((i = 0; i < 600; ++i)); do
    keyringReady && exec "$@"
    sleep 0.1
  done
  echo "the login keyring was not the unlocked default collection within 60 s" >&2
  exit 1
fi

for tool in dbus-run-session gnome-keyring-daemon gdbus; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed"; exit 77; }
done
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache"
unset XDG_RUNTIME_DIR
export QVR_TEST_SECRET_SERVICE=1
# A session bus without service folders: nothing is started on demand.
cat >"$home/session.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$home</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
# Not exec: the trap removes the folder afterwards.
dbus-run-session --config-file="$home/session.conf" -- "$0" --inside-session "$@"
