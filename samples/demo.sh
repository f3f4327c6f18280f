#!/usr/bin/env bash
# The demo: start the program on the sample database.
set -euo pipefail
build=${1:-build}
"$build/purgix" /?
