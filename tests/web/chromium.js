// The system's Chromium, headless and quiet, for the page tests: launch()
// starts it with a new empty profile, mapping each host name of `rules` (a
// list of "MAP <name> <address>") so that a LAN name can lead to this
// machine; run() ends the process with 0 when `main` resolves and prints the
// error and ends with 1 when it throws.
'use strict';
const path = require('path');
const { chromium } = require(path.resolve(__dirname, '../../node_modules/playwright-core'));

function launch(limit, rules = []) {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync',
           '--disable-dev-shm-usage',  // a small /dev/shm on CI machines
           ...(rules.length ? [`--host-resolver-rules=${rules.join(', ')}`] : [])],
    timeout: limit,
  });
}

function run(main) {
  main().then(() => process.exit(0), (e) => {
    console.log('error: ' + (e && e.stack ? e.stack : e));
    process.exit(1);
  });
}

module.exports = { launch, run };
