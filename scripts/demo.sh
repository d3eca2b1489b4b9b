#!/usr/bin/env bash
# The demo: Velmora installed into a temporary prefix, a private session bus that knows the
# installed helper, a temporary real home (a fake user database entry, so nothing of this
# machine's own home is touched), and the installed `velmora` asking from inside a real sandbox
# the way the sandboxed application does: a real Flatpak (the application `velmora`, signed by
# the team, in a runtime made from this machine's own files, installed into a private
# installation), or with --bubblewrap a sandbox of the container kind made with bubblewrap. The
# first request makes the bus start the helper. Each step is shown with what it printed and its
# exit status, and checked: the demo exits with status 1 when any step did not show what it
# should.
#
#   bash scripts/demo.sh                 installs the packages, builds build/release, runs
#   bash scripts/demo.sh --build DIR     runs against the build in DIR as it is (the test suite)
#   ... --bubblewrap                     the container kind of sandbox instead of a Flatpak
#
# Everything it starts (the bus, the helper the bus starts, the tools the helper runs) is
# stopped and everything it makes is removed when it ends, also when it is interrupted.
set -euo pipefail
cd "$(dirname "$0")/.."

build=""
kind=flatpak
while (($#)); do
  case "$1" in
    --build) build=$(cd "${2:?--build needs a folder}" && pwd); shift 2 ;;
    --bubblewrap) kind=bubblewrap; shift ;;
    *) echo "usage: demo.sh [--build DIR] [--bubblewrap]" >&2; exit 2 ;;
  esac
done
if [ -z "$build" ]; then
  echo "Installing the packages Velmora needs and building (scripts/setup.sh release)..."
  scripts/setup.sh release >/dev/null
  build=$PWD/build/release
fi
cmake=${CMAKE:-cmake}
nss_wrapper=$(find /usr/lib -name libnss_wrapper.so -print -quit)

work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-demo-XXXXXX")
bus_pid=""
long_run_pid=""
portal_pid=""
# Whatever the bus starts gets the fake user database, so this entry of its environment marks
# exactly the processes this demo made the bus start (no other process can name this folder).
marker="NSS_WRAPPER_PASSWD=$work/passwd"

# Process ids of the processes whose environment holds the marker.
started_by_bus() {
  grep -slzxF "$marker" /proc/[0-9]*/environ | sed -n 's#^/proc/\([0-9]*\)/environ$#\1#p' || true
}

stop_all() {
  # Once, and to its end: a second interruption does not cut it short.
  trap - EXIT
  trap '' INT TERM
  local pid pids
  if [ -n "$long_run_pid" ]; then kill "$long_run_pid" 2>/dev/null || true; fi
  if [ -n "$portal_pid" ]; then kill "$portal_pid" 2>/dev/null || true; fi
  # The helper and what it runs: the helper has no orderly stop, it ends when it is killed.
  for _ in 1 2 3; do
    pids=$(started_by_bus)
    [ -z "$pids" ] && break
    for pid in $pids; do kill -KILL "$pid" 2>/dev/null || true; done
    sleep 0.1
  done
  if [ -n "$bus_pid" ]; then kill "$bus_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  # An installed Flatpak's files are read-only.
  chmod -R u+w "$work" 2>/dev/null || true
  rm -rf "$work"
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --- Showing and checking ------------------------------------------------------------------
failed=()
out=""
code=0
heading() { printf '\n== %s\n' "$*"; }
# Runs "$@", shows the command line given as $1 (the rest runs), what it printed (standard
# output and standard error together) and its exit status; keeps them in $out and $code.
show() {
  local shown=$1
  shift
  printf '$ %s\n' "$shown"
  code=0
  out=$("$@" 2>&1) || code=$?
  [ -n "$out" ] && printf '%s\n' "$out" | sed 's/^/    /'
  printf '    [exit status %s]\n' "$code"
}
check() {  # check DESCRIPTION COMMAND...: notes whether COMMAND succeeds
  local what=$1
  shift
  if "$@"; then
    printf '  ok: %s\n' "$what"
  else
    printf '  NOT AS EXPECTED: %s\n' "$what"
    failed+=("$what")
  fi
}
exit_is() { [ "$code" = "$1" ]; }
says() { [[ "$out" == *"$1"* ]]; }
never_says() { [[ "$out" != *"$1"* ]]; }

# --- Install -------------------------------------------------------------------------------
prefix=$work/prefix
heading "Installing into a temporary prefix: cmake --install $build --prefix $prefix"
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }
velmora=$prefix/bin/velmora
settings=$prefix/include/VelmoraOutside/BuildSettings.h
app_id=$(sed -n 's/.*appBundleID = "\(.*\)";/\1/p' "$settings")
helper_id=$(sed -n 's/.*helperBundleID = "\(.*\)";/\1/p' "$settings")
service_file=$prefix/share/dbus-1/services/$helper_id.service
echo "velmora:        $velmora"
echo "bus service:    $service_file"
sed 's/^/    /' "$service_file"

# --- The real home -------------------------------------------------------------------------
home=$work/home
container=$home/Library/Containers/$app_id/Data
mkdir -p "$home/Documents" "$home/bin" "$home/.ssh"
[ "$kind" = bubblewrap ] && mkdir -p "$container"
# The user's runtime folder ($XDG_RUNTIME_DIR), where flatpak makes app/<app id> for the
# application at each start, and where the helper meets it.
runtime=$work/run
mkdir -m 0700 "$runtime"
printf 'Shopping list\n- bread\n- olive oil\n- the last line of the notes\n' >"$home/notes.txt"
printf 'Report, first draft.\n' >"$home/Documents/report.txt"
printf -- '-----BEGIN OPENSSH PRIVATE KEY-----\nnot a real key\n' >"$home/.ssh/id_demo"
chmod 600 "$home/.ssh/id_demo"
# A stand-in for the codex tool (allowed by its name, as any tool is): it notes that it has
# started and then works for ten minutes, unless it is stopped.
cat >"$home/bin/codex" <<EOF
#!/bin/sh
echo "codex (stand-in): started"
: >"$work/codex-started"
exec sleep 600
EOF
chmod 755 "$home/bin/codex"
echo "velmora:x:$(id -u):$(id -g):Velmora demo:$home:/bin/sh" >"$work/passwd"
echo "velmora:x:$(id -g):" >"$work/group"
heading "A temporary real home: $home (the user database names it as this user's home)"
(cd "$home" && find . -path ./Library -prune -o -type f -print | sort | sed 's/^/    /')
if [ "$kind" = bubblewrap ]; then echo "    and the application's container: $container"; fi
echo "    the user's runtime folder (XDG_RUNTIME_DIR): $runtime"

# --- The session bus -----------------------------------------------------------------------
mkdir -p "$work/bus"
bus_socket=$work/bus/socket
cat >"$work/bus/session.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$bus_socket</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$prefix/share/dbus-1/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
XDG_RUNTIME_DIR=$runtime dbus-daemon --config-file="$work/bus/session.conf" --nofork --nopidfile \
  --print-address=3 3>"$work/bus/address" 2>"$work/bus/log" </dev/null &
bus_pid=$!
# The daemon prints its address once it listens.
for _ in $(seq 200); do [ -s "$work/bus/address" ] && break; sleep 0.05; done
[ -s "$work/bus/address" ] || { cat "$work/bus/log"; echo "demo: the bus did not start" >&2; exit 1; }
bus="unix:path=$bus_socket"
bus_call() {
  dbus-send --bus="$bus" --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    "org.freedesktop.DBus.$1" "${@:2}"
}
# What the bus gives the programs it starts: the fake user database (and the sanitizers'
# options, when a sanitizer build's test sets them).
activation="LD_PRELOAD,$nss_wrapper,NSS_WRAPPER_PASSWD,$work/passwd,NSS_WRAPPER_GROUP,$work/group"
activation+=",XDG_RUNTIME_DIR,$runtime"
for variable in ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS; do
  if [ -n "${!variable:-}" ]; then activation+=",$variable,${!variable}"; fi
done
bus_call UpdateActivationEnvironment "dict:string:string:$activation" >/dev/null
helper_pid() {
  bus_call GetConnectionUnixProcessID "string:$helper_id" 2>/dev/null | sed -n 's/.*uint32 //p'
}
helper_runs() { [ -n "$(helper_pid)" ]; }
helper_stopped() { ! helper_runs; }
heading "A private session bus: $bus"
echo "    its service folder is the prefix's: $prefix/share/dbus-1/services"
echo "    the programs it starts get LD_PRELOAD=nss_wrapper and the fake user database (set with"
echo "    the bus's UpdateActivationEnvironment; the bus itself runs without them), and"
echo "    XDG_RUNTIME_DIR=$runtime"

# A signed program ends with its signature and a 24-byte trailer: the signature's length (4
# bytes, big-endian) and "~Velmora signature~\n". The unsigned copy keeps the bytes before both.
make_unsigned_copy() {  # make_unsigned_copy SIGNED COPY
  local size length
  size=$(stat -c %s "$1")
  length=$(tail -c 24 "$1" | head -c 4 | od -An -tu1 |
    awk '{ print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4 }')
  head -c $((size - 24 - length)) "$1" >"$2"
  chmod 755 "$2"
}

if [ "$kind" = bubblewrap ]; then
# --- The sandbox ---------------------------------------------------------------------------
# The application's view: the system's programs read-only, the installed velmora, the container
# data folder as its only home (writable), a user database that names the real home, the bus
# socket, no network, and nothing else of the real home.
run_dir=/run/user/$(id -u)
# The ThreadSanitizer build's test hands its options on to the sandboxed programs too, with the
# files they name (suppressions to read, a folder for reports). AddressSanitizer's options are
# for the helper alone: velmora keeps its leak check.
sanitizer_openings=()
if [ -n "${TSAN_OPTIONS:-}" ]; then
  sanitizer_openings+=(--setenv TSAN_OPTIONS "$TSAN_OPTIONS")
  for option in $TSAN_OPTIONS; do
    case "$option" in
      suppressions=*) sanitizer_openings+=(--ro-bind "${option#*=}" "${option#*=}") ;;
      log_path=*) sanitizer_openings+=(--bind "$(dirname "${option#*=}")" "$(dirname "${option#*=}")") ;;
    esac
  done
fi
sandboxed() {
  bwrap --die-with-parent --unshare-all --unshare-net --new-session \
    --ro-bind /usr /usr --symlink usr/bin /bin --symlink usr/lib /lib --symlink usr/lib64 /lib64 \
    --proc /proc --dev /dev --tmpfs /tmp \
    --ro-bind "$work/passwd" /etc/passwd --ro-bind "$work/group" /etc/group \
    --ro-bind "$prefix/bin" "$prefix/bin" \
    --bind "$container" "$container" --chdir "$container" \
    --bind "$bus_socket" "$run_dir/bus" \
    --clearenv --setenv HOME "$container" --setenv APP_SANDBOX_CONTAINER_ID "$app_id" \
    --setenv PATH /usr/bin --setenv DBUS_SESSION_BUS_ADDRESS "unix:path=$run_dir/bus" \
    "${sanitizer_openings[@]}" "$@"
}
unsigned_copy=$container/velmora-unsigned
make_unsigned_copy "$velmora" "$unsigned_copy"
inside() {  # inside PROGRAM ARGUMENTS...: velmora, velmora-unsigned, or a program of the system
  local program=$1
  case "$program" in
    velmora) program=$velmora ;;
    velmora-unsigned) program=$container/velmora-unsigned ;;
  esac
  sandboxed "$program" "${@:2}"
}
heading "The sandbox (bubblewrap): what the application sees"
echo "    HOME=$container"
echo "    APP_SANDBOX_CONTAINER_ID=$app_id, no network, /etc/passwd naming the real home,"
echo "    DBUS_SESSION_BUS_ADDRESS=unix:path=$run_dir/bus (the bus socket bound in)"
show "ls -A \$HOME/.. (inside the sandbox)" sandboxed ls -A "$container/.."
check "the sandbox sees the container's Data folder and nothing beside it" [ "$out" = Data ]
else
# --- The sandbox: a Flatpak ----------------------------------------------------------------
# A runtime made from this machine's own files and an application holding the installed velmora
# (signed by the team) and an unsigned copy of it (scripts/flatpak-repo.sh), exported into a
# local repository and installed into a private installation.
flatpak_dir=$work/flatpak
export FLATPAK_USER_DIR=$flatpak_dir/installation FLATPAK_SYSTEM_DIR=$flatpak_dir/system
mkdir -p "$FLATPAK_SYSTEM_DIR"
runtime_id=${app_id%.*}.Platform
unsigned_copy=$flatpak_dir/app/files/bin/velmora-unsigned
heading "A Flatpak: the application $app_id in the runtime $runtime_id, made from this machine's files"
flatpak_log=$work/flatpak.log
{
  scripts/flatpak-repo.sh "$velmora" "$app_id" "$flatpak_dir" &&
    flatpak --user remote-add --no-gpg-verify velmora-demo "$flatpak_dir/repo" &&
    flatpak --user install -y --noninteractive velmora-demo "$runtime_id//1" "$app_id//1"
} >"$flatpak_log" 2>&1 || { cat "$flatpak_log"; echo "demo: the Flatpak was not installed" >&2; exit 1; }
echo "    the installation (FLATPAK_USER_DIR): $FLATPAK_USER_DIR"
flatpak --user list --columns=application,branch,installation | sed 's/^/    /'
# The ThreadSanitizer build's test hands its options on to the programs in the Flatpak too,
# with the files they name (suppressions to read, a folder for reports).
sanitizer_openings=()
if [ -n "${TSAN_OPTIONS:-}" ]; then
  sanitizer_openings+=("--env=TSAN_OPTIONS=$TSAN_OPTIONS")
  for option in $TSAN_OPTIONS; do
    case "$option" in
      suppressions=*) sanitizer_openings+=("--filesystem=${option#*=}:ro") ;;
      log_path=*) sanitizer_openings+=("--filesystem=$(dirname "${option#*=}")") ;;
    esac
  done
fi
# flatpak run, with the real home, the runtime folder and the bus it would have in a session.
sandboxed() {
  HOME=$home XDG_RUNTIME_DIR=$runtime DBUS_SESSION_BUS_ADDRESS=$bus \
    flatpak run --user "${sanitizer_openings[@]}" --command="$1" "$app_id" "${@:2}"
}
inside() { sandboxed "$@"; }  # inside PROGRAM ARGUMENTS...
heading "The sandbox (a Flatpak): what the application sees"
show "flatpak run --command=sh $app_id -c 'echo \$FLATPAK_ID \$HOME \$XDG_RUNTIME_DIR; ls /.flatpak-info'" \
  inside sh -c 'echo "$FLATPAK_ID $HOME $XDG_RUNTIME_DIR"; ls /.flatpak-info'
check "a Flatpak whose home is the real home's path" \
  [ "$out" = "$app_id $home /run/user/$(id -u)"$'\n'"/.flatpak-info" ]
show "ls -A \$HOME (inside the sandbox)" inside ls -A "$home"
check "of the real home, the sandbox sees only its own .var" [ "$out" = .var ]
show "ls -A \$XDG_RUNTIME_DIR/app (inside the sandbox)" inside ls -A "/run/user/$(id -u)/app"
check "flatpak made the application's folder, where the helper will meet it" [ "$out" = "$app_id" ]
check "the same folder on the host, made 0700 by flatpak" \
  [ "$(stat -c %a "$runtime/app/$app_id")" = 700 ]
fi
show "the network interfaces inside the sandbox (from /proc/net/dev)" \
  inside sh -c 'tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d " "'
check "no network but its own loopback" [ "$out" = lo ]

# --- The steps -----------------------------------------------------------------------------
heading "1. velmora status: the helper is installed (the bus can start it) but not running"
show "velmora status" inside velmora status
check "exit status 0" exit_is 0
check "sandboxed" says "sandboxed:         yes"
if [ "$kind" = flatpak ]; then
  check "recognised as a Flatpak" says "sandboxed:         yes (a Flatpak)"
  check "the socket in the application's folder of the runtime folder" \
    says "/run/user/$(id -u)/app/$app_id/.velmora-helper.sock"
fi
check "the real home from the sandbox's user database" says "real home:         $home"
check "the helper is installed" says "helper installed:  yes"
check "the helper is not running; the bus starts it on request" says "helper available:  on request"
check "asking for the status did not start the helper" helper_stopped

heading "2. velmora run -- yt-dlp --version: Debian's yt-dlp, run by the helper the bus starts"
expected_version=$(/usr/bin/yt-dlp --version)
show "velmora run --id demo-version -- yt-dlp --version" \
  inside velmora run --id demo-version -- yt-dlp --version
check "exit status 0" exit_is 0
check "the version yt-dlp gives outside ($expected_version)" [ "$out" = "$expected_version" ]
pid=$(helper_pid)
check "the helper now runs" [ -n "$pid" ]
if [ -n "$pid" ]; then
  parent=$(ps -o ppid= -p "$pid" | tr -d ' ')
  echo "    the helper: pid $pid, $(readlink "/proc/$pid/exe")"
  echo "    its parent: pid $parent ($(ps -o comm= -p "$parent")): the bus lets go of what it starts"
  check "the helper is the installed one" [ "$(readlink "/proc/$pid/exe")" = \
    "$prefix/lib/velmora/VelmoraHelper.app/Contents/MacOS/velmora-helper" ]
  check "started by the bus, not by this script" [ "$parent" != $$ ]
fi

heading "3. velmora ls: the real home, as the helper shows it (never ~/.ssh)"
show "velmora ls $home" inside velmora ls "$home"
check "exit status 0" exit_is 0
check "notes.txt is listed" says " notes.txt"
check "Documents/ is listed" says " Documents/"
check "bin/ is listed" says " bin/"
check ".ssh is not listed" never_says ".ssh"

heading "4. velmora read --tail: the end of a file in the real home"
show "velmora read --tail --limit 27 $home/notes.txt" \
  inside velmora read --tail --limit 27 "$home/notes.txt"
check "exit status 0" exit_is 0
check "the file's last 27 bytes: its last line" [ "$out" = "the last line of the notes" ]

heading "5. velmora stat: a tool outside the home (items named like a tool may be inspected anywhere)"
show "velmora stat /usr/bin/yt-dlp" inside velmora stat /usr/bin/yt-dlp
check "exit status 0" exit_is 0
check "an executable file" says "yt-dlp*"
show "velmora stat /usr/bin/python3 (not a tool, outside the home)" \
  inside velmora stat /usr/bin/python3
check "refused: exit status 126" exit_is 126

heading "6. ~/.ssh/id_demo: refused by the helper, and out of the sandbox's sight"
show "velmora read $home/.ssh/id_demo" inside velmora read "$home/.ssh/id_demo"
check "refused: exit status 126" exit_is 126
check "no byte of the key" never_says "PRIVATE KEY"
show "cat $home/.ssh/id_demo (directly, inside the sandbox)" inside cat "$home/.ssh/id_demo"
check "the sandbox cannot read it" [ "$code" != 0 ]
check "no byte of the key" never_says "PRIVATE KEY"

heading "7. A long run cancelled from a second velmora: the stand-in codex ($home/bin/codex)"
echo "    would work ten minutes; velmora cancel demo-long, in a second sandboxed velmora, stops"
echo "    it (the helper stops the tool's process group), and the first velmora ends at once"
echo "$ velmora run --id demo-long -- $home/bin/codex   (in the background)"
inside velmora run --id demo-long -- "$home/bin/codex" >"$work/long-run.out" 2>&1 &
long_run_pid=$!
started=no
for _ in $(seq 600); do
  [ -e "$work/codex-started" ] && { started=yes; break; }
  sleep 0.05
done
check "the stand-in codex started" [ "$started" = yes ]
begun=$(date +%s%N)
show "velmora cancel demo-long" inside velmora cancel demo-long
check "exit status 0" exit_is 0
code=0
wait "$long_run_pid" || code=$?
long_run_pid=""
milliseconds=$((($(date +%s%N) - begun) / 1000000))
out=$(cat "$work/long-run.out")
echo "    the first velmora ended ${milliseconds} ms after the cancel was asked for; it printed:"
printf '%s\n' "$out" | sed 's/^/    /'
printf '    [exit status %s]\n' "$code"
check "stopped by the cancel: exit status 122" exit_is 122
check "the tool's output up to then" says "codex (stand-in): started"
check "nothing of the run is left: the helper is all the bus started that still runs" \
  [ "$(started_by_bus)" = "$(helper_pid)" ]

heading "8. An unsigned copy of velmora: the helper serves only programs signed by the team"
show "velmora-codesign verify velmora-unsigned" \
  "$prefix/bin/velmora-codesign" verify "$unsigned_copy"
check "the copy carries no signature: exit status 1" exit_is 1
show "velmora-unsigned send '{\"hello\":{}}'   (the copy, inside the sandbox)" \
  inside velmora-unsigned send '{"hello":{}}'
check "no reply: exit status 120" exit_is 120
check "it says why" says "it serves only programs signed by the team, and this velmora is not"
show "velmora send '{\"hello\":{}}'   (the signed one, for comparison)" \
  inside velmora send '{"hello":{}}'
check "answered: exit status 0" exit_is 0
check "the helper's version" says '{"version":"'

heading "9. velmora grant-home: the home folder, chosen in the desktop's folder chooser"
portal=$build/tests/velmora_fake_portal
if [ -x "$portal" ]; then
  # The stand-in for xdg-desktop-portal answers as the real one does for an application that
  # cannot see the folder chosen: with a path of the document portal, whose host path it tells.
  documents=$work/doc
  mkdir -p "$documents/by-app/$app_id"
  choice="file://$documents/D1/$(basename "$home")"
  echo "    a stand-in portal ($portal): the user chooses $home, given to the application as"
  echo "    $choice (a path of the document portal, host path $home)"
  DBUS_SESSION_BUS_ADDRESS=$bus "$portal" --uri "$choice" --documents "$documents" D1 "$home" \
    >"$work/portal.log" 2>&1 &
  portal_pid=$!
  for _ in $(seq 200); do
    bus_call NameHasOwner string:org.freedesktop.portal.Desktop 2>/dev/null | grep -q true && break
    sleep 0.05
  done
  show "velmora grant-home" inside velmora grant-home
  check "granted: exit status 0" exit_is 0
  show "velmora status (the grant, restored at the next start)" inside velmora status
  check "home access granted" says "home access:       granted"
  kill "$portal_pid" 2>/dev/null || true
  wait "$portal_pid" 2>/dev/null || true
  portal_pid=""
else
  echo "    (skipped: this build has no stand-in portal, $portal)"
fi

heading "10. A conversation: the stand-in claude reads its turns while it runs ($home/bin/claude)"
echo "    velmora run hands the tool its own standard input and output (pipes here): the user's"
echo "    turns and a permission answer, written while the tool runs, reach it line by line, and"
echo "    what it answers reaches cat straight from the tool"
# A stand-in for claude -p --input-format stream-json --output-format stream-json --verbose: it
# answers each user turn with a line, asks once for permission, and ends with its input.
cat >"$home/bin/claude" <<'EOF2'
#!/bin/sh
echo '{"type":"system","subtype":"init"}'
turns=0
while IFS= read -r line; do
  case "$line" in
    *'"type":"user"'*)
      turns=$((turns + 1))
      echo "{\"type\":\"assistant\",\"turn\":$turns}"
      [ "$turns" = 2 ] && echo '{"type":"permission_request","tool":"Write"}' ;;
    *'"behavior":"allow"'*) echo '{"type":"assistant","permission":"granted"}' ;;
  esac
done
echo "{\"type\":\"result\",\"turns\":$turns}"
EOF2
chmod 755 "$home/bin/claude"
converse() {  # the application's side: turns written one by one while the tool runs
  printf '%s\n' '{"type":"user","message":{"role":"user","content":"hello"}}'
  sleep 0.3
  printf '%s\n' '{"type":"user","message":{"role":"user","content":"write notes.txt"}}'
  sleep 0.3
  printf '%s\n' '{"type":"permission_answer","behavior":"allow"}'
  sleep 0.3
}
conversation() { converse | inside velmora run --id demo-chat -- "$home/bin/claude" | cat; }
show "(turns written while it runs) | velmora run -- $home/bin/claude | cat" conversation
check "exit status 0" exit_is 0
check "the tool answered both turns, asked for permission and was granted it, in order" \
  [ "$out" = '{"type":"system","subtype":"init"}
{"type":"assistant","turn":1}
{"type":"assistant","turn":2}
{"type":"permission_request","tool":"Write"}
{"type":"assistant","permission":"granted"}
{"type":"result","turns":2}' ]

heading "11. A terminal program, run from a terminal inside the sandbox"
terminal_tool=$build/tests/velmora_terminal_tool
if [ -x "$terminal_tool" ] && command -v script >/dev/null; then
  # A stand-in for a tool with a terminal interface: it refuses to start without a terminal,
  # switches it to raw mode, prints its size and each key, and ends on "q".
  mkdir -p "$home/terminal"
  cp "$terminal_tool" "$home/terminal/codex"
  echo "    velmora makes the tool a terminal of its own and relays it, as ssh -t does; the keys"
  echo "    \"a\" and \"q\" are typed into the terminal velmora runs on (made by script(1))"
  typed() { sleep 4; printf a; sleep 1; printf q; sleep 2; }
  declare -f inside sandboxed >"$work/terminal-step.sh"
  {
    for name in home runtime bus bus_socket app_id work container prefix velmora run_dir \
      sanitizer_openings; do
      declare -p "$name" 2>/dev/null || true
    done
    echo "stty rows 24 cols 80"  # the terminal's size, which the relay gives the tool's
    echo "inside velmora run --id demo-terminal -- \"$home/terminal/codex\""
  } >>"$work/terminal-step.sh"
  at_a_terminal() { typed | script -qfec "bash $work/terminal-step.sh" /dev/null; }
  show "velmora run -- $home/terminal/codex   (at a terminal; typed: a, q)" at_a_terminal
  check "exit status 0" exit_is 0
  check "the tool had a terminal and set it to raw mode" says "raw mode"
  check "its terminal has the size of the one velmora runs on" says "size 24x80"
  check "it saw the key typed" says "key 97"
  check "it ended on q" says "bye"
else
  echo "    (skipped: this build has no stand-in terminal program, or script(1) is missing)"
fi

heading "Stopping the helper and the bus, removing $work"
if ((${#failed[@]})); then
  printf '\ndemo: %d check(s) did not hold:\n' "${#failed[@]}" >&2
  printf '  %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "Every step showed what it should."
