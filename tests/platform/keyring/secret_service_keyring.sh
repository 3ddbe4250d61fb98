#!/usr/bin/env bash
# Runs the Secret Service checks in sessions of their own, never against the keyring of the
# user who runs the tests: a temporary home, a private session bus, a fresh gnome-keyring
# unlocked with a password on standard input.
set -euo pipefail
program=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME=$scratch/home XDG_DATA_HOME=$scratch/data XDG_CONFIG_HOME=$scratch/config
export XDG_CACHE_HOME=$scratch/cache XDG_RUNTIME_DIR=$scratch/runtime
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset GNOME_KEYRING_CONTROL

echo "== no session bus"
DBUS_SESSION_BUS_ADDRESS="unix:path=$scratch/no-bus" TEKAMO_KEYRING_TEST=none \
  "$program" --gtest_filter='NoSecretService.*'

echo "== a session bus whose keyring has no login keyring"
dbus-run-session -- env TEKAMO_KEYRING_TEST=none "$program" --gtest_filter='NoSecretService.*'

rm -rf "$XDG_DATA_HOME/keyrings"
echo "== a fresh unlocked keyring"
dbus-run-session -- bash -c '
  printf %s "keyring-test-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  TEKAMO_KEYRING_TEST=unlocked exec "$0" --gtest_filter="RealKeyring.*"' "$program"
