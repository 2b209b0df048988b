#!/usr/bin/env bash
# Runs the page's browser tests (headless Chromium through playwright-core).
# Usable from any working directory; exits non-zero when a test fails.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
if [ ! -d node_modules/playwright-core ]; then
  npm ci --no-audit --no-fund
fi
exec node --test "$@"
