#!/usr/bin/env bash
# Runs the page's browser tests (headless Chromium through playwright-core):
# one browser for the whole run, the test files in parallel against it.
# Usable from any working directory; exits non-zero when a test fails.
# scripts/setup installs playwright-core; this script only runs the tests.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
if [ ! -d node_modules/playwright-core ]; then
  echo "tests/web: playwright-core is not installed; run scripts/setup" >&2
  exit 1
fi
exec node browser-server.js "$@"
