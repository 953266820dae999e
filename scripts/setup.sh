#!/usr/bin/env bash
# Installs the Debian packages qvl needs and builds it into build/ (or
# QVL_BUILD_DIR), with the MCP client library of the tests, then runs the demo.
# Run it as yourself: it asks sudo for the packages only, and a build
# directory made under sudo belongs to root.
# QVL_SANITIZE=1 builds with AddressSanitizer and UndefinedBehaviorSanitizer;
# QVL_WERROR=1 makes compiler warnings errors (CI sets it).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${QVL_BUILD_DIR:-build}"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
  g++ cmake ninja-build pkg-config \
  libasio-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libcli11-dev \
  libcmark-gfm-dev libcmark-gfm-extensions-dev libgumbo-dev libgtest-dev libgmock-dev libicu-dev zlib1g-dev \
  age expect python3 python3-cryptography python3-pytest ca-certificates >/dev/null
# Node and npm run the MCP client of the end-to-end tests; an installed Node is kept.
if ! command -v npm >/dev/null; then
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi

sanitize=OFF
build_type=RelWithDebInfo
if [ "${QVL_SANITIZE:-0}" = "1" ]; then sanitize=ON; build_type=Debug; fi
werror=OFF
if [ "${QVL_WERROR:-0}" = "1" ]; then werror=ON; fi
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" -DQVL_SANITIZE="$sanitize" -DQVL_WERROR="$werror"
cmake --build "$build_dir"
bash scripts/install_mcp_client.sh "$build_dir"
# The break-glass path end to end, against the fake service on 127.0.0.1.
/usr/bin/python3 scripts/demo.py "$build_dir"
