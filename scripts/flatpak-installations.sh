#!/usr/bin/env bash
# Which Flatpak installations the helper serves, shown by a user who is not root (as root every
# file is root's, so the two kinds cannot be told apart): the same application, velmora signed
# by the team, run by that user
#   - from a system-wide installation (its files root's, as under /var/lib/flatpak): served;
#   - from the user's own installation (the user's files, which any process of the user may
#     change, and so put its own code into the libraries the signed program loads): refused.
# Run as root, against a build; it makes the user "velmora-flatpak" when there is none. Every
# check is shown; exits with status 1 when one did not hold.
#
#   bash scripts/flatpak-installations.sh --build DIR
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${1:-}" = --build ] || { echo "usage: flatpak-installations.sh --build DIR" >&2; exit 2; }
build=$(cd "${2:?--build needs a folder}" && pwd)
# 77: skipped (as ctest counts it).
[ "$(id -u)" = 0 ] || { echo "flatpak-installations.sh: skipped: it runs as root" >&2; exit 77; }
user=velmora-flatpak
id "$user" >/dev/null 2>&1 || useradd --no-create-home --home-dir /nonexistent --shell /bin/sh "$user"
uid=$(id -u "$user")

work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-installations-XXXXXX")
chmod 755 "$work"
bus_pid=""
stop_all() {
  trap - EXIT
    # What the user's bus started got its runtime folder, which no other process can name.
  local pid
  for pid in $(grep -slzxF "XDG_RUNTIME_DIR=$work/run" /proc/[0-9]*/environ |
    sed -n 's#^/proc/\([0-9]*\)/environ$#\1#p'); do
    kill -KILL "$pid" 2>/dev/null || true
  done
  if [ -n "$bus_pid" ]; then kill "$bus_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  chmod -R u+w "$work" 2>/dev/null || true
  rm -rf "$work"
}
trap stop_all EXIT

as_user() { runuser -u "$user" -- env -i PATH=/usr/bin:/bin HOME="$work/home" "$@"; }

# The build, installed by root; the repository, made by root.
"${CMAKE:-cmake}" --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }
settings=$work/prefix/include/VelmoraOutside/BuildSettings.h
app_id=$(sed -n 's/.*appBundleID = "\(.*\)";/\1/p' "$settings")
runtime_id=${app_id%.*}.Platform
scripts/flatpak-repo.sh "$work/prefix/bin/velmora" "$app_id" "$work/flatpak" >"$work/repo.log" 2>&1 ||
  { cat "$work/repo.log"; exit 1; }
chmod -R a+rX "$work/flatpak/repo"

# System-wide: installed by root into a system installation of this check's own.
system=$work/system
mkdir -p "$system"
{
  FLATPAK_SYSTEM_DIR=$system flatpak --system remote-add --no-gpg-verify velmora "$work/flatpak/repo"
  FLATPAK_SYSTEM_DIR=$system flatpak --system install -y --noninteractive velmora \
    "$runtime_id//1" "$app_id//1"
} >"$work/system.log" 2>&1 || { cat "$work/system.log"; exit 1; }

# The user's home, runtime folder, own installation and session bus.
mkdir -p "$work/home" "$work/run"
chown "$user:" "$work/home" "$work/run"
chmod 700 "$work/run"
cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$work/run/bus</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$work/prefix/share/dbus-1/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
as_user XDG_RUNTIME_DIR="$work/run" dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile \
  </dev/null >"$work/bus.log" 2>&1 &
bus_pid=$!
for _ in $(seq 200); do [ -S "$work/run/bus" ] && break; sleep 0.05; done
bus=unix:path=$work/run/bus

failed=0
# check WHAT INSTALLATION EXPECTED VELMORA_ARGUMENTS...: velmora, from flatpak run as the user,
# printed EXPECTED, or one of its lines when it has several (any one of them will do).
check() {
  local what=$1 installation=$2 expected=$3 out code=0
  shift 3
  out=$(as_user XDG_RUNTIME_DIR="$work/run" DBUS_SESSION_BUS_ADDRESS="$bus" \
    FLATPAK_USER_DIR="$work/home/flatpak" FLATPAK_SYSTEM_DIR="$system" \
    flatpak run "--$installation" "$app_id" "$@" 2>&1) || code=$?
  printf '$ flatpak run --%s %s %s   (as %s)\n' "$installation" "$app_id" "$*" "$user"
  printf '%s\n[exit status %s]\n' "$out" "$code" | sed 's/^/    /'
  if grep -qF -- "$expected" <<<"$out"; then
    printf '  ok: %s\n' "$what"
  else
    printf '  NOT AS EXPECTED: %s\n' "$what"
    failed=1
  fi
}
echo "The application $app_id, signed by the team, run by $user (uid $uid):"
owner() { stat -c %U "$(find "$1" -name 'libc.so.6' -print -quit)"; }
echo "  installed system-wide: the runtime's C library is owned by $(owner "$system")"
check "from the system-wide installation: served (the bus starts the helper)" system \
  "$(/usr/bin/yt-dlp --version)" run -- yt-dlp --version
check "from the system-wide installation: served" system '{"version":"' send '{"hello":{}}'
# The user's own installation, made only now: flatpak takes a runtime from the user's
# installation before the system's. The bus stands in for the system bus, which flatpak asks
# about parental controls when a user who is not root installs an application.
{
  as_user FLATPAK_USER_DIR="$work/home/flatpak" DBUS_SYSTEM_BUS_ADDRESS="$bus" flatpak --user remote-add --no-gpg-verify velmora \
    "$work/flatpak/repo"
  as_user FLATPAK_USER_DIR="$work/home/flatpak" DBUS_SYSTEM_BUS_ADDRESS="$bus" flatpak --user install -y --noninteractive velmora \
    "$runtime_id//1" "$app_id//1"
} >"$work/user.log" 2>&1 || { cat "$work/user.log"; exit 1; }

echo "  installed by the user: the runtime's C library is owned by $(owner "$work/home/flatpak")"
# The helper refuses a peer by closing the connection without reading: velmora reports either,
# by whether its request was written before the helper closed.
check "from the user's own installation: refused" user "no reply came
the request could not be written" send '{"hello":{}}'
exit "$failed"
