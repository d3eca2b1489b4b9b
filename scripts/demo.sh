#!/usr/bin/env bash
# The demo: builds Velmora, starts the helper for a temporary real home (a fake user database
# entry, so nothing of this machine's own home is touched) and, from a real sandbox the way the
# sandboxed application would, asks it for `hello`, a file's facts and tail, the home's entries,
# a file under ~/.ssh (refused), a run of yt-dlp and of a program that is not a tool (refused).
# Prints every reply, then stops the helper and removes everything it made.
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
mkdir -p "$home/.ssh" && printf 'secret\n' >"$home/.ssh/id_demo"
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
  local reply data
  reply=$(sandboxed "$build/bin/velmora" send "$1")
  echo "reply:   $reply"
  # Bytes travel as Base64 ("/" escaped as "\/"): show them as text too.
  data=$(printf '%s' "$reply" | sed -n 's/.*"data":"\([^"]*\)".*/\1/p')
  if [ -n "$data" ]; then
    printf '         (data as text: %s)\n' "$(printf '%s' "$data" | sed 's#\\/#/#g' | base64 -d | tr '\n' ' ')"
  fi
}
echo
printf 'Inside the sandbox, reading %s directly: ' "$home/notes.txt"
sandboxed cat "$home/notes.txt" 2>/dev/null || echo "not possible (as it should be)"
ask '{"hello":{}}'
ask "{\"stat\":{\"path\":\"$home/notes.txt\"}}"
ask "{\"read\":{\"path\":\"$home/notes.txt\",\"limit\":8,\"tail\":true}}"
ask "{\"list\":{\"path\":\"$home\"}}"
ask "{\"read\":{\"path\":\"$home/.ssh/id_demo\",\"limit\":100,\"tail\":false}}"
ask '{"run":{"_0":{"id":"demo-1","executable":"/usr/bin/yt-dlp","arguments":["--version"],"timeout":30}}}'
ask '{"run":{"_0":{"id":"demo-2","executable":"/usr/bin/python3","arguments":["-c","print(1)"],"timeout":30}}}'
echo
echo "Stopping the helper and cleaning up."
