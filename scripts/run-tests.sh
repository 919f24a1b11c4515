#!/usr/bin/env bash
# Runs every test suite. The C++ tests run inside a private D-Bus session with an unlocked
# keyring of their own, under a throw-away HOME, so they never see the user's secrets or files.
set -euo pipefail
build_dir="${1:-build}"
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" XDG_DATA_HOME="$scratch/home/.local/share"
export XDG_CACHE_HOME="$scratch/home/.cache" XDG_RUNTIME_DIR="$scratch/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

# A test's own bound; a sanitized build runs several times slower and sets a longer one.
ctest_cmd="ctest --test-dir '$build_dir' --output-on-failure -j $(nproc) --timeout ${VARNEL_TEST_TIMEOUT:-300}"
# A keyring started with a display and no unlocked collection waits for ever on a dialog.
env -u DISPLAY -u WAYLAND_DISPLAY timeout 1800 dbus-run-session -- sh -c \
  "echo -n pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null; $ctest_cmd"

if [ -n "${VARNEL_CPP_ONLY:-}" ]; then exit 0; fi

if [ -f ui/package.json ]; then
  (cd ui && npm test --silent)
  if grep -q '"test:e2e"' ui/package.json; then
    (cd ui && VARNEL_BINARY="$here/$build_dir/varnelai" npm run --silent test:e2e)
  fi
fi
if [ -f tests/clients/package.json ]; then
  (cd tests/clients && VARNEL_BUILD_DIR="$here/$build_dir" npm test --silent)
fi
