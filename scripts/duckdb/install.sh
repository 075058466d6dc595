#!/usr/bin/env bash
# Installs DuckDB's Node API, the version package.json pins, into
# scripts/duckdb/node_modules (git ignores it) from the registry npm is set
# up with. Does nothing when that version is there and loads; two runs at
# once take turns.
set -euo pipefail
cd "$(dirname "$0")"
exec 9<package.json
flock 9
want=$(node -p "require('./package.json').dependencies['@duckdb/node-api']")
loads() {
  node --input-type=module -e "
    import { readFileSync } from 'node:fs';
    const have = JSON.parse(readFileSync('node_modules/@duckdb/node-api/package.json', 'utf8')).version;
    if (have !== '$want') process.exit(1);
    await import('@duckdb/node-api');" 2>/dev/null
}
if loads; then exit 0; fi
echo "duckdb: installing @duckdb/node-api $want" >&2
npm install --no-package-lock --no-audit --no-fund --omit=dev --loglevel=error >&2
loads || { echo "duckdb: @duckdb/node-api $want does not load after npm install" >&2; exit 1; }
