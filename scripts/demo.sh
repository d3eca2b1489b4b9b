#!/usr/bin/env bash
# The demo: builds Velmora, starts the helper for a temporary real home (a fake user database
# entry, so nothing of this machine's own home is touched), asks it for `hello` and for the
# facts of one file the way the sandboxed application would, prints both replies, then stops
# the helper and removes everything it made.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh release >/dev/null
build=$PWD/build/release

app_id=$(sed -n 's/.*appBundleID = "\(.*\)";/\1/p' "$build/VelmoraOutside/generated/VelmoraOutside/BuildSettings.h")
work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-demo-XXXXXX")
helper_pid=""
cleanup() {
  if [ -n "$helper_pid" ]; then kill "$helper_pid" 2>/dev/null || true; wait "$helper_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

home=$work/home
container=$home/Library/Containers/$app_id/Data
mkdir -p "$container"
printf 'Notes kept in the real home folder.\n' >"$home/notes.txt"
echo "velmora:x:$(id -u):$(id -g):Velmora demo:$home:/bin/sh" >"$work/passwd"
echo "velmora:x:$(id -g):" >"$work/group"

echo "Real home:       $home"
echo "Container data:  $container"
LD_PRELOAD=$(find /usr/lib -name libnss_wrapper.so -print -quit) \
  NSS_WRAPPER_PASSWD=$work/passwd NSS_WRAPPER_GROUP=$work/group \
  "$build/VelmoraHelper.app/Contents/MacOS/velmora-helper" &
helper_pid=$!
for _ in $(seq 100); do [ -S "$container/.velmora-helper.sock" ] && break; sleep 0.05; done

# The application's side runs in a real sandbox (bubblewrap): its home is the container data
# folder and the real home is out of its sight.
sandboxed() {
  bwrap --die-with-parent --unshare-all --new-session \
    --ro-bind /usr /usr --symlink usr/bin /bin --symlink usr/lib /lib --symlink usr/lib64 /lib64 \
    --proc /proc --dev /dev --tmpfs /tmp --ro-bind "$build/bin" "$build/bin" \
    --bind "$container" "$container" --chdir "$container" --clearenv \
    --setenv HOME "$container" --setenv APP_SANDBOX_CONTAINER_ID "$app_id" --setenv PATH /usr/bin \
    "$@"
}
ask() {
  echo
  echo "request: $1"
  printf 'reply:   '
  sandboxed "$build/bin/velmora" send "$1"
}
echo
printf 'Inside the sandbox, reading %s directly: ' "$home/notes.txt"
sandboxed cat "$home/notes.txt" 2>/dev/null || echo "not possible (as it should be)"
ask '{"hello":{}}'
ask "{\"stat\":{\"path\":\"$home/notes.txt\"}}"
echo
echo "Stopping the helper and cleaning up."
