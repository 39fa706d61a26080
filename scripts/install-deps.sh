#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test.
# Idempotent: when everything is already there it prints nothing and calls no network.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config
  libfftw3-dev
  libsndfile1-dev libmpg123-dev libtag1-dev
  libavformat-dev libavcodec-dev libavutil-dev
  libuchardet-dev
  qt6-base-dev qt6-base-dev-tools libgl-dev
  qt6-l10n-tools qt6-translations-l10n
  libgtest-dev libgmock-dev libbenchmark-dev
  ffmpeg
  fonts-noto-cjk fonts-noto-color-emoji
  clang libclang-rt-14-dev libomp-14-dev valgrind
  xvfb xauth
  python3
  python3-mutagen desktop-file-utils
  man-db groff-base zsh bash-completion
)
# Only the coefficient design scripts need these; set TOLVANE_DESIGN_DEPS=1 to add them.
if [ "${TOLVANE_DESIGN_DEPS:-0}" = 1 ]; then
  PACKAGES+=(python3-numpy python3-scipy python3-matplotlib)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
