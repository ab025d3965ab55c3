#!/bin/sh
# The shipped systemd units as an administrator gets them: installed into a scratch root, one user's
# configuration turned into the socket's address by the generator, `systemd-analyze verify` clean on
# each unit, and the service's exposure score 2.0 or lower. Exits 77 (skipped) without systemd-analyze.
# Usage: systemd_units_test.sh CMAKE BUILD-FOLDER
set -eu
cmake=$1
build=$2
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is not installed (Debian package systemd)"
  exit 77
fi
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

# verify resolves the units' dependencies (sysinit.target and the like): take this machine's.
mkdir -p "$root/usr/lib/systemd" "$root/etc/dirgate" "$root/etc/systemd/system"
cp -a /usr/lib/systemd/system "$root/usr/lib/systemd/"
DESTDIR=$root "$cmake" --install "$build" --prefix /usr >/dev/null

printf 'PORT=8080\nSERVICE_PROXY_CHILD_TOKEN=check\n' >"$root/etc/dirgate/alice.conf"
printf 'SERVICE_PROXY_CHILD_TOKEN=check\n' >"$root/etc/dirgate/bob.conf"
warnings=$(DIRGATE_CONFIG_DIR=$root/etc/dirgate \
  "$root/usr/lib/systemd/system-generators/dirgate-generator" "$root/etc/systemd/system" 2>&1)
if ! grep -qx 'ListenStream=127.0.0.1:8080' "$root/etc/systemd/system/dirgate@alice.socket.d/port.conf"; then
  echo "the generator gave dirgate@alice.socket no address 127.0.0.1:8080"
  exit 1
fi
if [ -e "$root/etc/systemd/system/dirgate@bob.socket.d" ] || ! echo "$warnings" | grep -q 'bob.conf has no line PORT='; then
  echo "the generator did not refuse a configuration without a port: $warnings"
  exit 1
fi

# Any message of verify is a finding; the manual page named in Documentation= must be found too.
if ! out=$(MANPATH=$root/usr/share/man systemd-analyze verify --root="$root" dirgate@alice.socket dirgate@alice.service 2>&1) ||
  [ -n "$out" ]; then
  echo "$out"
  echo "systemd-analyze verify failed"
  exit 1
fi

status=0
report=$(systemd-analyze security --offline=true --root="$root" --threshold=20 dirgate@alice.service 2>&1) || status=$?
echo "$report" | grep -v '^✓'
if [ "$status" != 0 ]; then
  echo "the exposure of dirgate@.service is above 2.0"
  exit 1
fi
