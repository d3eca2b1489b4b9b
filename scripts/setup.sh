#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing Velmora need (only the missing ones,
# quietly) and builds one variant:
#   scripts/setup.sh [release|asan|tsan|fuzz]     -> build/<variant>
# tsan: ThreadSanitizer; fuzz: the fuzz targets alone, for libFuzzer with clang (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

variant=${1:-release}
targets=()
case "$variant" in
  release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan) flags=(-DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON) ;;
  tsan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_THREAD_SANITIZER=ON) ;;
  fuzz)
    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_FUZZ=ON -DBUILD_TESTING=OFF
           -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
    targets=(--target fuzzers)
    ;;
  *) echo "setup.sh: unknown variant '$variant' (release, asan, tsan or fuzz)" >&2; exit 2 ;;
esac

packages=(
  build-essential cmake ninja-build pkg-config git
  libasio-dev libsimdjson-dev libutf8proc-dev libplist-dev libglib2.0-dev libssl-dev openssl
  libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libnss-wrapper bubblewrap dbus-daemon systemd yt-dlp procps gdb flatpak ostree
  libgtk-4-dev xvfb xauth  # the GTK example, run under a virtual X server by the suite
  dpkg-dev file  # the helper's Debian package: its library dependencies (dpkg-shlibdeps)
  # the GObject library's introspection data, Vala bindings and reference, and the interpreters
  # its tests use
  gobject-introspection libgirepository1.0-dev valac gi-docgen gjs python3-gi
  qt6-base-dev fonts-dejavu-core  # the Qt adapter and its example, run offscreen by the suite
)
if [ "$variant" = fuzz ]; then
  packages+=(clang libclang-rt-14-dev)  # clang and its libFuzzer runtime
fi
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

cmake -S . -B "build/$variant" -G Ninja -DVELMORA_WERROR=ON "${flags[@]}" >/dev/null
cmake --build "build/$variant" "${targets[@]}" -- -j"$(nproc)"
