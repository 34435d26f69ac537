#!/usr/bin/env bash
# Runs every test: the engine's C++ unit tests (CTest) and the Python tests.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
# Builds the module and the C++ tests in one build folder, build/venv.
bash scripts/setup.sh --tests
export PATH="$root/.venv/bin:$PATH"

echo "Running the engine's C++ tests (CTest, a line per test, about ten seconds)..." >&2
ctest --test-dir build/venv --output-on-failure

echo "Running the Python tests (pytest, a dot per test, about two minutes on 8 cores)..." >&2
python -m pytest -q tests
