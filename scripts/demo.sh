#!/usr/bin/env bash
# The main job on the sample kept in the repository: qxdk-cc reads samples/demo_net.qxir through
# its whole command line, checks the model and compiles it as far as the toolchain goes today.
set -uo pipefail
build="${1:-build}"
cd "$(dirname "$0")/.."
cc="$build/compiler/qxdk-cc"

echo "== $cc --version"
"$cc" --version || exit $?

err=$(mktemp)
trap 'rm -f "$err"' EXIT

# Runs qxdk-cc on the sample with the extra arguments given. Status 0: compiled, or ended at a
# stage that is not built yet (its name is printed); otherwise the failure's own status.
run() {
  echo "== $cc @samples/demo.args $*   (arguments: $(tr '\n' ' ' < samples/demo.args))"
  # The subshell keeps the shell's own note of a program ended by a signal out of the output.
  ("$cc" @samples/demo.args "$@" 2>"$err"; exit $?) 2>/dev/null
  local status=$?
  if [ $status -eq 0 ]; then
    cat "$err"
    echo "== compiled: out/demo/demo_net.qxm"
    return 0
  fi
  # The one ending that is no failure: a stage not built yet, named by its one-line report.
  local line
  line=$(grep -m 1 -E '^not implemented: .*:[0-9]+: ' "$err")
  if [ -n "$line" ]; then
    sed -n "1,/^not implemented: /p" "$err" | head -n -1
    echo "== The road ends here today, at a stage not built yet: ${line##*: }"
    return 0
  fi
  cat "$err"
  echo "== qxdk-cc failed with status $status"
  return $status
}

run || exit $?
exit 0
