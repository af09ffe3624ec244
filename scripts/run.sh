#!/usr/bin/env bash
# Sets up and builds the engine, then runs the console engine. Without arguments it builds the
# default image (the kernel plus tools/imagebuilder/programs/default.st) and runs that; otherwise
# the arguments go to the engine (an image file, options, -? for the help).
set -euo pipefail
# Files named by the arguments, as absolute paths (the script works from the project's root).
args=()
for a in "$@"; do
  if [ -e "$a" ]; then args+=("$(realpath "$a")"); else args+=("$a"); fi
done
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD_TARGETS="qrntoec qrntoe stimage" source scripts/configure.sh
source scripts/wine-env.sh
trap harness_stop EXIT
wine_start
program=tools/imagebuilder/programs/default.st
if [ ${#args[@]} -eq 0 ]; then
  wine "$BUILD_DIR/bin/stimage.exe" -o "$BUILD_DIR/default.im" --run 'DefaultProgram class>>run' "$program"
  args=("$BUILD_DIR/default.im")
fi
# Files are handed over by their Wine names.
for i in "${!args[@]}"; do
  if [ -e "${args[$i]}" ]; then args[$i]=$(winepath -w "${args[$i]}"); fi
done
# Wine hands Linux only the low 8 bits of an exit status; cmd reads the whole of it.
set +e
output=$(wine cmd /c "$(winepath -w "$BUILD_DIR/bin/qrntoec.exe") ${args[*]} & echo exit status %errorlevel%" </dev/null | tr -d '\r')
set -e
status=$(printf '%s\n' "$output" | sed -n 's/^exit status //p' | tail -1)
printf '%s\n' "$output" | grep -v '^exit status ' || true
echo "engine exit status: $status"
if [ ${#args[@]} -eq 1 ] && [ "${args[0]}" = "$(winepath -w "$BUILD_DIR/default.im")" ]; then
  echo "the image computed $status: $(head -1 "$program" | tr -d '"' | sed 's/^The default program: //')"
fi
