#!/usr/bin/env bash
# Installs what is needed, builds, and starts the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
if [ -x build/bin/quillmere ]; then
  exec build/bin/quillmere
fi
echo "The desktop program is not part of this build yet; what exists is built in build/bin:"
ls build/bin
