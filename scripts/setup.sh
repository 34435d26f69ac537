#!/usr/bin/env bash
# Installs what Marvok needs on a fresh Debian machine: SWI-Prolog and
# GoogleTest from Debian, a virtual environment in .venv with the package
# built from this checkout. Safe to run again: it only adds what is missing.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

missing=()
for pkg in swi-prolog-nox libgtest-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

[ -x .venv/bin/python ] || python3 -m venv .venv
.venv/bin/python -m pip install -q --disable-pip-version-check cmake ninja pytest
.venv/bin/python -m pip install -q --disable-pip-version-check ".[test]"
