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
if [ "${1:-}" = "--tests" ]; then
  packages+=(libgtest-dev)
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
# The build tools live in .venv and pip builds with them there
# (--no-build-isolation): a build in a new isolated environment each time
# would make scikit-build-core clear its build folder and compile the whole
# engine again. Keep them in step with [build-system] in pyproject.toml.
tools=("scikit-build-core>=0.8" "cmake>=3.20" ninja)
# One build folder serves .venv's module and, with --tests, the engine's
# C++ tests (CTest runs them from it), so that the test command after the
# main one compiles only what the tests add.
build=(--config-settings=build-dir=build/venv)
what="the engine and the module"
if [ "${1:-}" = "--tests" ]; then
  tools+=(pytest "clang-format==14.0.6")  # keep in step with scripts/format.sh
  build+=(--config-settings=cmake.define.MARVOK_BUILD_TESTS=ON)
  what="the engine, the module and the C++ tests"
fi
echo "Installing the build tools into .venv: ${tools[*]}..." >&2
.venv/bin/python -m pip install -q --disable-pip-version-check "${tools[@]}"
# pip -q prints nothing while the engine compiles: say so, and how long it
# takes, before it starts.
if [ ! -f build/venv/build.ninja ]; then
  took="about a minute on 8 cores the first time, two or three on 2"
elif [ "${1:-}" = "--tests" ] && [ ! -x build/venv/engine_tests ]; then
  took="the engine is built already: the C++ tests, about 20 seconds on 8 cores"
else
  took="a few seconds, more where sources changed"
fi
echo "Building $what into .venv (in build/venv), with nothing printed until it is done: $took..." >&2
# pandas is no dependency of the module: the main job's tabular road needs it.
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation \
  "${build[@]}" ".[test]" "pandas>=1.5"
