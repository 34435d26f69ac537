#!/usr/bin/env bash
# Installs what Marvok needs on a fresh Debian machine and builds the
# package into a virtual environment in .venv. Safe to run again: it only
# adds what is missing.
#
#   bash scripts/setup.sh           what the module needs to build and run
#   bash scripts/setup.sh --tests   the same, plus what the tests need
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

# Debian packages: SWI-Prolog (run time), header-only Boost and xxHash
# (build time); GoogleTest only for the engine's tests.
packages=(swi-prolog-nox libboost1.81-dev libxxhash-dev)
extras=()
if [ "${1:-}" = "--tests" ]; then
  packages+=(libgtest-dev)
  extras=(cmake ninja pytest "clang-format==14.0.6")  # keep in step with scripts/format.sh
fi

missing=()
for pkg in "${packages[@]}"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    sudo=()
  elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    sudo=(sudo)
  else
    echo "Marvok needs these Debian packages, which are not installed: ${missing[*]}" >&2
    echo "Install them as root, then run this command again:" >&2
    echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  echo "Installing the Debian packages ${missing[*]} with apt-get..." >&2
  if ! { "${sudo[@]}" apt-get update -qq &&
         DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null; }; then
    echo "Installing ${missing[*]} with apt-get failed; install them by hand and run this command again." >&2
    exit 1
  fi
fi

[ -x .venv/bin/python ] || python3 -m venv .venv
if [ ${#extras[@]} -gt 0 ]; then
  echo "Installing the test tools into .venv: ${extras[*]}..." >&2
  .venv/bin/python -m pip install -q --disable-pip-version-check "${extras[@]}"
fi
# pip -q prints nothing while the engine compiles: say so before it starts.
echo "Building Marvok into .venv: about a minute, or more on few cores, with nothing printed until it is done..." >&2
# pandas is no dependency of the module: the main job's tabular road needs it.
.venv/bin/python -m pip install -q --disable-pip-version-check ".[test]" "pandas>=1.5"
