#!/usr/bin/env bash
# Builds Tolvane (installing what is missing) and starts the window in its
# per-user working folder, as the installed desktop entry does: the program
# reads FIRFilter.dat, IIRFilter.dat, NoiseShapingCoeff*.dat and
# directory.dat from its working directory, so with --user-folder it makes
# that folder, copies into it every file of coefficients/ it lacks (files
# already there, perhaps edited by the user, are left alone) and works
# there. Paths given to the script are added to the list as if dropped.
#
#   TOLVANE_WORK_DIR   working folder (default ${XDG_DATA_HOME:-~/.local/share}/tolvane)
#   TOLVANE_BUILD_DIR  build folder (default build/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TOLVANE_BUILD_DIR:-$root/build}
"$root/scripts/build.sh"

work=${TOLVANE_WORK_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/tolvane}

# A window needs a screen. Under Xvfb nobody could see or use it, so there
# is no silent fallback: say what to do instead.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "start.sh: no display (neither DISPLAY nor WAYLAND_DISPLAY is set)." >&2
  echo "  Run it in a desktop session, or log in with 'ssh -X'." >&2
  echo "  Without a display use the console program: $build/cli/tolvane-cli --help" >&2
  echo "  Working folder (coefficients, directory.dat): $work" >&2
  exit 1
fi

TOLVANE_WORK_DIR=$work exec "$build/ui/tolvane" --user-folder -- "$@"
