'use strict';
// Starts one headless Chromium for the whole run and the test files beside it:
//   node browser-server.js [node --test arguments...]
// Every test file connects to this browser (VDM_BROWSER_WS) instead of
// starting its own, and the files run in parallel; each test still gets a
// fresh context of its own (harness.js). Exits with the test run's status.

const { spawn } = require('node:child_process');
const os = require('node:os');
const { chromium } = require('playwright-core');
const { BROWSER_OPTIONS } = require('./harness');

async function main() {
  const server = await chromium.launchServer(BROWSER_OPTIONS);
  // The work is in the browser's processes, which wait on each other as
  // much as they compute: two files at least, even on one core.
  const files = Math.max(2, os.availableParallelism());
  const args = ['--test', `--test-concurrency=${files}`, ...process.argv.slice(2)];
  const child = spawn(process.execPath, args, {
    stdio: 'inherit',
    env: { ...process.env, VDM_BROWSER_WS: server.wsEndpoint() },
  });
  const code = await new Promise((resolve) => {
    child.on('exit', (c, signal) => resolve(signal ? 1 : c));
  });
  await server.close();
  process.exit(code);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
