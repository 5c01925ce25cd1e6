// A staff member's session in a real browser (the system's Chromium, driven
// by playwright-core): log in, search and page through the worklist, edit
// and delete an entry, add one, manage a user. A base URL with a host name
// reaches this machine under that name. Every step prints one line;
// the exit code is 0 only when all of them passed and no script of a value
// ever ran (no dialog opened).
//   node browser_session.js <base url> <admin password> <screenshot folder>
'use strict';
const path = require('path');
const fs = require('fs');
const chromium = require('./chromium');

const [base, adminPassword, shots] = process.argv.slice(2);
const evil = '<script>alert(1)</script>';
const limit = 60000;  // generous: a shared machine may be slow

function check(condition, what) {
  if (!condition) throw new Error('failed: ' + what);
  console.log('ok: ' + what);
}

async function query(page, lastName) {
  await page.goto(base + '/worklist');
  await page.evaluate(() => {
    document.getElementById('DateFrom').value = '';
    document.getElementById('DateTo').value = '';
  });
  await page.fill('#LastName', lastName);
  await page.fill('#FirstName', '');
  await chromium.search(page, 'result_wlquery', 'input[name=Query]');
}

async function main() {
  // A name of the hospital's network leads to this machine.
  const host = new URL(base).hostname;
  const browser =
      await chromium.launch(limit, /^[0-9.]+$/.test(host) ? [] : [`MAP ${host} 127.0.0.1`]);
  let dialogs = 0;
  try {
    const context = await browser.newContext({
      httpCredentials: { username: 'admin', password: adminPassword },
      viewport: { width: 1280, height: 900 },
    });
    context.setDefaultTimeout(limit);
    const page = await context.newPage();
    // Deleting asks first; any other dialog would be a script of a value.
    let confirmed = 0;
    page.on('dialog', async (d) => {
      if (d.type() === 'confirm' && /^Delete 1 entry\?$/.test(d.message())) {
        confirmed++;
        await d.accept();
        return;
      }
      dialogs++;
      await d.dismiss();
    });

    // Log in: the index page with the administrator's entries.
    await page.goto(base + '/');
    check((await page.title()) === 'WEB Server', 'index page after login');
    check(await page.isVisible('text=Manage Users'), 'administrator sees Manage Users');
    await page.click('text=Query Worklist');
    await page.waitForURL(base + '/worklist');
    check(await page.isVisible('#WLQuery'), 'worklist search form');

    // Search and page through 25 results.
    await query(page, 'PAGE');
    await page.waitForSelector('#result_wlquery >> text=Page 1/3');
    check((await page.$$('#result_wlquery input[name=CHECK]')).length === 10, 'first page has 10');
    await page.screenshot({ path: path.join(shots, 'worklist.png'), fullPage: true });
    await page.click('#result_wlquery td:has-text("Next")');
    await page.waitForSelector('#result_wlquery >> text=Page 2/3');
    await page.click('#result_wlquery td:has-text("Next")');
    await page.waitForSelector('#result_wlquery >> text=Page 3/3');
    check((await page.$$('#result_wlquery input[name=CHECK]')).length === 5, 'last page has 5');
    await page.click('#result_wlquery td:has-text("Previous")');
    await page.waitForSelector('#result_wlquery >> text=Page 2/3');
    check(true, 'paged forward and back');

    // Tick an entry and edit it.
    await page.check('#result_wlquery input[name=CHECK] >> nth=0');
    const accession = await page.inputValue('#result_wlquery input[name=AccessionNumber] >> nth=0');
    await Promise.all([page.waitForNavigation(), page.click('#result_wlquery input[name=Edit]')]);
    check((await page.title()) === 'Edit WLQuery', 'edit form of ' + accession);
    await page.fill('#FirstName', 'EDITED');
    await page.selectOption('select[name=Status]', 'COMPLETED');
    await Promise.all([page.waitForNavigation(), page.click('input[name=Save]')]);
    check(await page.isVisible('text=Updated entry in Worklist'), 'entry saved');

    // Delete another entry as the administrator.
    await query(page, 'PAGE');
    await page.waitForSelector('#result_wlquery >> text=Page 1/3');
    const doomed = await page.inputValue('#result_wlquery input[name=AccessionNumber] >> nth=1');
    await page.check('#result_wlquery input[name=CHECK] >> nth=1');
    await Promise.all([page.waitForNavigation(), page.click('#result_wlquery input[name=Delete]')]);
    check(await page.isVisible('text=from Worklist'), 'deleted ' + doomed);
    console.log('deleted: ' + doomed);
    console.log('edited: ' + accession);

    // Add an entry; changing the modality fetches its procedure descriptions.
    await page.goto(base + '/add2wl');
    await page.selectOption('select[name=Modality]', 'MR');
    await page.waitForSelector('#ProcDescription select option[value="MR Knee"]', { state: 'attached' });
    check(true, 'MR descriptions fetched');
    await page.fill('input[name=PatientID]', 'BROWSER1');
    await page.fill('#LastName', 'ADDED');
    await page.fill('#FirstName', 'BY BROWSER');
    await page.fill('#PatientBD', '1980-05-06');
    await page.selectOption('select[name=PatientSex]', 'F');
    await page.selectOption('select[name=ProcedureDescription]', 'MR Knee');
    await page.screenshot({ path: path.join(shots, 'add.png'), fullPage: true });
    await Promise.all([page.waitForNavigation(), page.click('input[name=Submit]')]);
    check(await page.isVisible('text=Added Worklist entry for Patient=ADDED^BY BROWSER'), 'added');

    // A name that arrived by HL7 is text, in the list and in the edit form.
    await query(page, '');
    await page.fill('input[name=PatientID]', 'XSS1');
    await chromium.search(page, 'result_wlquery', 'input[name=Query]');
    await page.waitForSelector('#result_wlquery >> text=Page 1/1');
    check((await page.inputValue('#result_wlquery input[name=PatientName]')) === evil,
          'HL7 name shown as text in the list');
    await page.check('#result_wlquery input[name=CHECK]');
    await Promise.all([page.waitForNavigation(), page.click('#result_wlquery input[name=Edit]')]);
    check((await page.inputValue('#LastName')) === evil, 'HL7 name shown as text in the form');
    await page.goto(base + '/add2wl');
    await page.fill('input[name=PatientID]', 'XSS2');
    await page.fill('#LastName', evil);
    await page.fill('#FirstName', evil);
    await page.fill('#PatientBD', '1980-05-06');
    await page.selectOption('select[name=PatientSex]', 'O');
    await Promise.all([page.waitForNavigation(), page.click('input[name=Submit]')]);
    check((await page.textContent('body')).includes('Patient=' + evil + '^' + evil),
          'typed name shown as text after adding');

    // Add, edit and delete a user.
    await page.goto(base + '/UserQuery');
    await page.fill('#frm_users input[name=UserName]', 'nurse');
    await page.fill('#frm_users input[name=PassWord]', 'first pw');
    await page.selectOption('#frm_users select[name=Rights]', '1');
    await chromium.search(page, 'result_users', 'input[name=AddNew]');
    await page.waitForSelector('#result_users >> text=Added new entry to users');
    check(true, 'user added');
    await chromium.search(page, 'result_users', 'input[name=Query]');
    await page.waitForSelector('#result_users >> text=Page 1/1');
    await page.fill('#frm_users input[name=UserName]', 'nurse');
    await chromium.search(page, 'result_users', 'input[name=Query]');
    await page.waitForFunction(
        () => document.querySelectorAll('#result_users input[name=CHECK]').length === 1);
    await page.check('#result_users input[name=CHECK]');
    await Promise.all([page.waitForNavigation(), page.click('#result_users input[name=Edit]')]);
    check((await page.title()) === 'Edit Users', 'user edit form');
    await page.fill('input[name=PassWord]', 'second pw');
    await page.selectOption('select[name=Rights]', '0');
    await Promise.all([page.waitForNavigation(), page.click('input[name=Save]')]);
    check(await page.isVisible('text=Updated entry in users'), 'user saved');

    const nurse = await browser.newContext({
      httpCredentials: { username: 'nurse', password: 'second pw' } });
    const nursePage = await nurse.newPage();
    nursePage.on('dialog', async (d) => { dialogs++; await d.dismiss(); });
    await nursePage.goto(base + '/');
    check((await nursePage.title()) === 'WEB Server' &&
          !(await nursePage.isVisible('text=Manage Users')), 'nurse logs in as a general user');
    await nurse.close();

    await page.goto(base + '/UserQuery');
    await page.fill('#frm_users input[name=UserName]', 'nurse');
    await chromium.search(page, 'result_users', 'input[name=Query]');
    await page.waitForSelector('#result_users input[name=CHECK]');
    await page.check('#result_users input[name=CHECK]');
    await Promise.all([page.waitForNavigation(), page.click('#result_users input[name=Delete]')]);
    check(await page.isVisible('text=from users'), 'user deleted');

    check(confirmed === 2, 'each delete asked once');
    check(dialogs === 0, 'no dialog opened');
    await context.close();
  } finally {
    await browser.close();
  }
}

chromium.run(main);
