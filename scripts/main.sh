#!/usr/bin/env bash
# The main job: a real run of Marvok on data the project ships.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh
.venv/bin/python scripts/main_job.py "$@"
