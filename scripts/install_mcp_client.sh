#!/usr/bin/env bash
# Installs the MCP client library that the end-to-end tests drive `qvl mcp`
# with, exactly as pinned by tests/mcp_client/package-lock.json, into
# BUILD_DIR/mcp-client (default QVL_BUILD_DIR, else build/). Package scripts
# are not run.
set -euo pipefail
cd "$(dirname "$0")/.."
dest="${1:-${QVL_BUILD_DIR:-build}}/mcp-client"
mkdir -p "$dest"
exec 9>"$dest/.install.lock"
flock 9
if [ -d "$dest/node_modules" ] && cmp -s tests/mcp_client/package-lock.json "$dest/package-lock.json"; then
  exit 0
fi
cp tests/mcp_client/package.json tests/mcp_client/package-lock.json "$dest/"
npm ci --prefix "$dest" --no-audit --no-fund --ignore-scripts --loglevel=error
