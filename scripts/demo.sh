#!/usr/bin/env bash
# The main job on the sample kept in the repository: compile it with qxdk-cc.
set -euo pipefail
build="${1:-build}"
cd "$(dirname "$0")/.."
cc="$build/compiler/qxdk-cc"
echo "== $cc --version"
"$cc" --version
echo
echo "== $cc @samples/demo.args"
"$cc" @samples/demo.args
