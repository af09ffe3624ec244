# Sourced by the scripts: configures and builds into BUILD_DIR (default build/, the preset's);
# BUILD_TARGETS, when set, limits the build to those targets.
BUILD_DIR=${BUILD_DIR:-$PWD/build}
if [ "$BUILD_DIR" = "$PWD/build" ]; then
  cmake --preset default >/dev/null
else
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-i686.cmake" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD_DIR" ${BUILD_TARGETS:+--target $BUILD_TARGETS}
