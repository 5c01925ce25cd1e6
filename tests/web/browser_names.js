// The worklist page in a real browser (the system's Chromium, driven by
// playwright-core), searched by family names in any script: for each name
// given, a search typed into the page, then one line per patient name the
// result table shows ("shows <searched>: <name>"), or "none <searched>".
//   node browser_names.js <base url> <admin password> <family name>...
'use strict';
const chromium = require('./chromium');

const [base, adminPassword, ...familyNames] = process.argv.slice(2);
const limit = 60000;  // generous: a shared machine may be slow

async function main() {
  const browser = await chromium.launch(limit);
  try {
    const context = await browser.newContext({
      httpCredentials: { username: 'admin', password: adminPassword },
    });
    context.setDefaultTimeout(limit);
    const page = await context.newPage();
    for (const family of familyNames) {
      await page.goto(base + '/worklist');
      await page.evaluate(() => {
        document.getElementById('DateFrom').value = '';
        document.getElementById('DateTo').value = '';
      });
      await page.click('#LastName');  // empties the preset
      await page.click('#FirstName');
      await page.fill('#LastName', family);
      await chromium.search(page, 'result_wlquery', 'input[name=Query]');
      const names = await page.$$eval('#result_wlquery input[name=PatientName]',
                                      (l) => l.map((e) => e.value));
      if (names.length === 0) console.log('none ' + family);
      for (const name of names) console.log('shows ' + family + ': ' + name);
    }
    await context.close();
  } finally {
    await browser.close();
  }
}

chromium.run(main);
