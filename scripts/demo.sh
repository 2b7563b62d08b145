#!/usr/bin/env bash
# The main job on the sample kept in the repository: qxdk-cc reads samples/demo_net.qxir through
# its whole command line, shows what it read, and compiles it as far as the toolchain goes today.
set -uo pipefail
build="${1:-build}"
cd "$(dirname "$0")/.."
cc="$build/compiler/qxdk-cc"

echo "== $cc --version"
"$cc" --version || exit $?

echo "== $cc @samples/demo.args   (arguments: $(tr '\n' ' ' < samples/demo.args))"
err=$(mktemp)
trap 'rm -f "$err"' EXIT
"$cc" @samples/demo.args 2>"$err"
status=$?
last=$(tail -n 1 "$err")
if [ $status -eq 0 ]; then
  cat "$err"
  echo "== compiled: out/demo/demo_net.qxm"
  exit 0
fi
# The one ending that is no failure: the run reached the compile driver, which is not built yet.
if [ $status -eq 3 ] && [[ "$last" =~ ^not\ implemented:\ .*:\ RunCompileDriver$ ]]; then
  head -n -1 "$err"
  echo "== The road ends here today: the compile driver, which would go on to convert, check and compile the model into out/demo/demo_net.qxm, is not built yet."
  exit 0
fi
cat "$err"
echo "== qxdk-cc failed with status $status"
exit $status
