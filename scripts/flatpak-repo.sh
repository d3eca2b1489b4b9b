#!/usr/bin/env bash
# Makes a local Flatpak repository from this machine's own files, for the demo and the checks:
# a runtime <app id's domain>.Platform holding the programs the demo shows inside (sh ls cat
# tail cut tr) and the libraries ldd lists for them and for VELMORA, and the application
# APP_ID holding VELMORA as /app/bin/velmora (its command) and an unsigned copy of it as
# /app/bin/velmora-unsigned. As in a real runtime, the runtime carries the loader's cache tool
# and configuration, so that flatpak starts the application with a library cache of its own
# (and LD_LIBRARY_PATH empty). The repository is bare-user-only, which a local install pulls
# fastest. Both refs are on branch 1.
#
#   scripts/flatpak-repo.sh VELMORA APP_ID FOLDER    -> FOLDER/repo (FOLDER/runtime, FOLDER/app)
set -euo pipefail
velmora=${1:?usage: flatpak-repo.sh VELMORA APP_ID FOLDER}
app_id=${2:?usage: flatpak-repo.sh VELMORA APP_ID FOLDER}
folder=${3:?usage: flatpak-repo.sh VELMORA APP_ID FOLDER}

arch=$(flatpak --default-arch)
runtime_id=${app_id%.*}.Platform
platform=$folder/runtime
app=$folder/app
mkdir -p "$platform/files" "$platform/usr/bin" "$platform/usr/etc" "$app/files/bin"
printf '[Runtime]\nname=%s\n' "$runtime_id" >"$platform/metadata"
for program in sh ls cat tail cut tr ldconfig; do
  cp -L "$(command -v "$program" || echo "/sbin/$program")" "$platform/usr/bin/"
done
for program in "$platform"/usr/bin/* "$velmora"; do
  for library in $(ldd "$program" 2>/dev/null | grep -o '/[^ ]*'); do
    target=$platform/usr${library#/usr}
    mkdir -p "$(dirname "$target")"
    [ -e "$target" ] || cp -L "$library" "$target"
  done
done
printf 'include /run/flatpak/ld.so.conf.d/app-*.conf\n/app/lib\n/usr/lib/%s\n/usr/lib\n' \
  "$(gcc -print-multiarch 2>/dev/null || echo x86_64-linux-gnu)" >"$platform/usr/etc/ld.so.conf"

cp "$velmora" "$app/files/bin/velmora"
# A signed program ends with its signature and a 24-byte trailer: the signature's length (4
# bytes, big-endian) and "~Velmora signature~\n". The unsigned copy keeps the bytes before both.
size=$(stat -c %s "$velmora")
length=$(tail -c 24 "$velmora" | head -c 4 | od -An -tu1 |
  awk '{ print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4 }')
head -c $((size - 24 - length)) "$velmora" >"$app/files/bin/velmora-unsigned"
chmod 755 "$app/files/bin/velmora-unsigned"
printf '[Application]\nname=%s\nruntime=%s/%s/1\ncommand=velmora\n' "$app_id" "$runtime_id" "$arch" \
  >"$app/metadata"

flatpak build-finish "$app" --command=velmora
ostree init --mode=bare-user-only --repo="$folder/repo"
flatpak build-export --runtime "$folder/repo" "$platform" 1
flatpak build-export "$folder/repo" "$app" 1
