// The system's Chromium, headless and quiet, for the page tests: launch()
// starts it with a new empty profile, mapping each host name of `rules` (a
// list of "MAP <name> <address>") so that a LAN name can lead to this
// machine; run() ends the process with 0 when `main` resolves and prints the
// error and ends with 1 when it throws. search() sends a page's search form
// with one of its buttons and waits for that answer in the result box, so a
// test never reads (or ticks) the rows of an earlier answer.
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

async function search(page, resultId, button) {
  await page.evaluate((id) => { document.getElementById(id).innerHTML = ''; }, resultId);
  await page.click(button);
  await page.waitForFunction((id) => document.getElementById(id).innerHTML !== '', resultId);
}

module.exports = { launch, run, search };
