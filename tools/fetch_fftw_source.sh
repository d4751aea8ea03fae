#!/usr/bin/env bash
# Puts FFTW's source release into DEST_DIR from Debian's source packages
# (fftw3_3.3.10.orig.tar.gz is the upstream release, byte for byte: build_fftw.sh
# checks its SHA-256) and prints the tarball's path. apt-get reads a sources
# list of its own under DEST_DIR, so the system's apt configuration is left
# alone and no deb-src line is needed. On a system without apt-get it prints
# nothing: build_fftw.sh then downloads the release itself.
#
# Usage: tools/fetch_fftw_source.sh DEST_DIR
set -euo pipefail
dest="$(mkdir -p "$1" && cd "$1" && pwd)"
tarball="$dest/fftw3_3.3.10.orig.tar.gz"
if [ -f "$tarball" ]; then
    echo "$tarball"
    exit 0
fi
if ! command -v apt-get >/dev/null || [ ! -r /etc/os-release ]; then
    exit 0
fi
release="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
[ -n "$release" ] || exit 0
apt="$dest/apt"
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial"
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg]" \
    "http://deb.debian.org/debian $release main" > "$apt/sources.list"
options=(-o "Dir::Etc::SourceList=$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
         -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache"
         -o Debug::NoLocking=1 -o APT::Sandbox::User=root -qq)
apt-get "${options[@]}" update >&2
(cd "$dest" && apt-get "${options[@]}" source --download-only fftw3 >&2)
rm -rf "$apt" "$dest"/fftw3_*.dsc "$dest"/fftw3_*.debian.tar.*
if [ -f "$tarball" ]; then echo "$tarball"; fi
