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
# The page policy is the one the shell sends: printed by the build's
# vdm_page_policy (VDM_PAGE_POLICY names it; ctest does), never a copy.
policy_tool="${VDM_PAGE_POLICY:-../../build/tests/vdm_page_policy}"
if [ -z "${VDM_PAGE_CSP:-}" ]; then
  if [ ! -x "$policy_tool" ]; then
    echo "tests/web: $policy_tool is missing; build the project first (or set VDM_PAGE_POLICY)" >&2
    exit 1
  fi
  VDM_PAGE_CSP="$("$policy_tool")"
  export VDM_PAGE_CSP
fi
exec node browser-server.js "$@"
