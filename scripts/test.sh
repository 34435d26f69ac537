#!/usr/bin/env bash
# Runs every test: the engine's C++ unit tests (CTest) and the Python tests.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh --tests
export PATH="$root/.venv/bin:$PATH"

cmake -S . -B build/ctest -G Ninja -DMARVOK_BUILD_MODULE=OFF -DMARVOK_BUILD_TESTS=ON >/dev/null
cmake --build build/ctest
ctest --test-dir build/ctest --output-on-failure

python -m pytest -q tests
