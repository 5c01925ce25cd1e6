// The worklist's entry forms and result table in a real browser (the
// system's Chromium, driven by playwright-core), as staff use them: edit an
// entry and save it untouched, add and edit entries with names beyond ASCII
// and beyond ISO 8859-1, page
// and search again with Enter, delete after the question, and read the
// table at 1280 px. Every step prints one line; the checks of the database
// are the caller's (BrowserTest.cpp).
//   node browser_entries.js <base url> <admin password> <screenshot folder>
'use strict';
const path = require('path');
const chromium = require('./chromium');

const [base, adminPassword, shots] = process.argv.slice(2);
const limit = 60000;  // generous: a shared machine may be slow

function check(condition, what) {
  if (!condition) throw new Error('failed: ' + what);
  console.log('ok: ' + what);
}

async function search(page, lastName, patientID) {
  await page.goto(base + '/worklist');
  await page.evaluate(() => {
    document.getElementById('DateFrom').value = '';
    document.getElementById('DateTo').value = '';
  });
  await page.fill('input[name=PatientID]', patientID || '');
  await page.click('#LastName');  // empties the preset
  await page.click('#FirstName');
  await page.fill('#LastName', lastName);
  await chromium.search(page, 'result_wlquery', 'input[name=Query]');
}

// Ticks the row of an accession number and opens its edit form.
async function openEdit(page, accession, lastName) {
  await search(page, lastName, '');
  await page.waitForSelector('#result_wlquery >> text=Page 1/');
  const keys = await page.$$eval('#result_wlquery input[name=AccessionNumber]',
                                 (l) => l.map((e) => e.value));
  const row = keys.indexOf(accession);
  if (row < 0) throw new Error('no row ' + accession + ' among ' + keys.join(','));
  await page.check('#result_wlquery input[name=CHECK] >> nth=' + row);
  await Promise.all([page.waitForNavigation(), page.click('#result_wlquery input[name=Edit]')]);
}

async function submitAdd(page) {
  const [response] = await Promise.all([page.waitForNavigation(),
                                        page.click('input[name=Submit]')]);
  return { status: response.status(), text: await page.textContent('body') };
}

async function main() {
  const browser = await chromium.launch(limit);
  try {
    const context = await browser.newContext({
      httpCredentials: { username: 'admin', password: adminPassword },
      viewport: { width: 1280, height: 900 },
    });
    context.setDefaultTimeout(limit);
    const page = await context.newPage();
    const dialogs = [];
    let answer = false;
    page.on('dialog', async (d) => {
      dialogs.push(d.type() + ': ' + d.message());
      if (answer) await d.accept(); else await d.dismiss();
    });

    // An entry at 00:30 with values the form's lists lack, saved untouched
    // after clicks into the name boxes.
    await openEdit(page, 'KEEP1', 'KEEP');
    check((await page.title()) === 'Edit WLQuery', 'edit form of KEEP1');
    check((await page.inputValue('select[name=HOUR]')) === '00' &&
          (await page.inputValue('select[name=MINUTES]')) === '30', 'the form shows 00:30');
    check((await page.inputValue('select[name=ReferringPhysician]')) === 'DR^OUTSIDE',
          'the form shows the referring physician the list lacks');
    check((await page.inputValue('#PatientBD')) === '1970-01-02', 'the birth date shows');
    await page.click('#LastName');
    await page.click('#FirstName');
    check((await page.inputValue('#LastName')) === 'KEEP' &&
          (await page.inputValue('#FirstName')) === 'ME^TOO', 'a click keeps the name');
    await page.screenshot({ path: path.join(shots, 'edit.png'), fullPage: true });
    await Promise.all([page.waitForNavigation(), page.click('input[name=Save]')]);
    check(await page.isVisible('text=Nothing changed in the Worklist entry'), 'saved untouched');

    // A row of an older version whose name and description hold control
    // characters shows them as U+FFFD, and saving it untouched changes
    // nothing (its row also came along with KEEP1's edit above).
    await openEdit(page, 'KEEP3', 'KEEP');
    check((await page.inputValue('#FirstName')) === 'TAB\uFFFDBED', 'a TAB shows as U+FFFD');
    await Promise.all([page.waitForNavigation(), page.click('input[name=Save]')]);
    check(await page.isVisible('text=Nothing changed in the Worklist entry'),
          'KEEP3 saved untouched');

    // A field the user changes is stored as typed, an emptied one empty.
    await openEdit(page, 'KEEP2', 'KEEP');
    await page.fill('#FirstName', 'François');
    await page.selectOption('select[name=ReferringPhysician]', '');
    await Promise.all([page.waitForNavigation(), page.click('input[name=Save]')]);
    check(await page.isVisible('text=Updated entry in Worklist'), 'KEEP2 changed');

    // The add form: its presets are hints, never data.
    await page.goto(base + '/add2wl');
    check((await page.inputValue('#PatientBD')) === '', 'no birth date preset');
    check((await page.inputValue('select[name=PatientSex]')) === '', 'no sex preset');
    await page.click('#LastName');
    check((await page.inputValue('#LastName')) === '', 'a click empties the preset');
    const add = async (fields) => {
      await page.goto(base + '/add2wl');
      await page.fill('input[name=PatientID]', fields.id);
      if (fields.last !== undefined) {
        await page.fill('#LastName', fields.last);
        await page.fill('#FirstName', fields.first);
      }
      if (fields.born) await page.fill('#PatientBD', fields.born);
      if (fields.sex) await page.selectOption('select[name=PatientSex]', fields.sex);
      return submitAdd(page);
    };
    let added = await add({ id: 'ADD1' });
    check(added.status === 400 && added.text.includes('ERROR, Patient Name is empty'),
          'a Patient ID alone is refused for its empty name');
    added = await add({ id: 'ADD1', last: 'Müller', first: 'Jörg' });
    check(added.status === 400 && added.text.includes('ERROR, Patient BirthDate is empty'),
          'an untouched birth date is no birth date');
    added = await add({ id: 'ADD1', last: 'Müller', first: 'Jörg', born: '1960-07-08' });
    check(added.status === 400 && added.text.includes('ERROR, Patient Sex is empty'),
          'an untouched sex is no sex');
    added = await add({ id: 'ADD1', last: 'Müller', first: 'Jörg', born: '1960-07-08', sex: 'F' });
    check(added.status === 200 && added.text.includes('Added Worklist entry for Patient=Müller^Jörg'),
          'added Müller^Jörg');
    // A name beyond the pages' ISO 8859-1: the browser sends its characters
    // as references, the pages show them back, an untouched save keeps them.
    added = await add({ id: 'ADD2', last: '山田', first: 'Øyvind', born: '1960-07-08', sex: 'M' });
    check(added.status === 200 && added.text.includes('Added Worklist entry for Patient=山田^Øyvind'),
          'added 山田^Øyvind');
    const editFound = async (lastName) => {
      await search(page, lastName);
      await page.waitForSelector('#result_wlquery >> text=Page 1/1');
      const shown = await page.$$eval('#result_wlquery input[name=PatientName]',
                                      (l) => l.map((e) => e.value));
      await page.check('#result_wlquery input[name=CHECK] >> nth=0');
      await Promise.all([page.waitForNavigation(),
                         page.click('#result_wlquery input[name=Edit]')]);
      return shown;
    };
    let shown = await editFound('山田');
    check(JSON.stringify(shown) === JSON.stringify(['山田^Øyvind']), 'the search finds ' + shown);
    check((await page.inputValue('#LastName')) === '山田' &&
          (await page.inputValue('#FirstName')) === 'Øyvind', 'the edit form shows 山田 Øyvind');
    await Promise.all([page.waitForNavigation(), page.click('input[name=Save]')]);
    check(await page.isVisible('text=Nothing changed in the Worklist entry'), '山田 saved untouched');
    await editFound('山田');
    await page.fill('#FirstName', 'Γιώργος');
    await Promise.all([page.waitForNavigation(), page.click('input[name=Save]')]);
    check(await page.isVisible('text=Updated entry in Worklist'), 'the first name is now Greek');
    shown = await editFound('山田');
    check(JSON.stringify(shown) === JSON.stringify(['山田^Γιώργος']), 'the list shows ' + shown);

    // The list and the name search show the names, also of an older row.
    await search(page, 'Müller');
    await page.waitForSelector('#result_wlquery >> text=Page 1/1');
    const names = await page.$$eval('#result_wlquery input[name=PatientName]',
                                    (l) => l.map((e) => e.value).sort());
    check(JSON.stringify(names) === JSON.stringify(['Müller^Jörg', 'Müller^Old']),
          'the search finds ' + names.join(', '));
    await search(page, 'KEEP');
    await page.waitForSelector('#result_wlquery >> text=Page 1/1');
    check((await page.$$eval('#result_wlquery input[name=PatientName]',
                             (l) => l.map((e) => e.value))).includes('KEEP^François'),
          'the edited name shows');

    // Paging, then a new search with Enter starts at its first page.
    await search(page, 'PAGE');
    await page.waitForSelector('#result_wlquery >> text=Page 1/3');
    await page.click('#result_wlquery td:has-text("Next")');
    await page.waitForSelector('#result_wlquery >> text=Page 2/3');
    await page.fill('#LastName', 'PAGE^P1');
    await page.press('#LastName', 'Enter');
    await page.waitForSelector('#result_wlquery >> text=Page 1/1');
    check((await page.$$('#result_wlquery input[name=CHECK]')).length === 10,
          'Enter after paging shows the first page of the new search');

    // The table fits a 1280 px window; a cut value shows whole on hover.
    await search(page, 'PAGE');
    await page.waitForSelector('#result_wlquery >> text=Page 1/3');
    const fit = await page.evaluate(() => {
      const frame = document.getElementById('result_wlquery');
      const table = frame.querySelector('table');
      const boxes = [...frame.querySelectorAll('input[type=text]')];
      return {
        frame: frame.getBoundingClientRect().right,
        table: table.getBoundingClientRect().right,
        scroll: frame.scrollWidth - frame.clientWidth,
        page: document.documentElement.scrollWidth,
        window: window.innerWidth,
        accessions: boxes.filter((b) => b.name === 'AccessionNumber')
                         .every((b) => b.scrollWidth <= b.clientWidth),
        titles: boxes.every((b) => b.title === b.value),
      };
    });
    console.log('table: ' + JSON.stringify(fit));
    check(fit.table <= fit.frame && fit.scroll === 0 && fit.page <= fit.window,
          'the table fits at 1280 px');
    check(fit.accessions, '16-digit accession numbers show whole');
    check(fit.titles, 'every box shows its whole value on hover');
    await page.screenshot({ path: path.join(shots, 'worklist-1280.png'), fullPage: true });

    // Delete asks once, naming how many; declined, nothing goes.
    await page.check('#result_wlquery input[name=CHECK] >> nth=0');
    await page.check('#result_wlquery input[name=CHECK] >> nth=1');
    const doomed = [
      await page.inputValue('#result_wlquery input[name=AccessionNumber] >> nth=0'),
      await page.inputValue('#result_wlquery input[name=AccessionNumber] >> nth=1')];
    await page.click('#result_wlquery input[name=Delete]');
    check(dialogs.length === 1 && dialogs[0] === 'confirm: Delete 2 entries?',
          'asked: ' + dialogs.join(' / '));
    check(await page.isVisible('#result_wlquery >> text=Page 1/3'), 'declined: still the table');
    answer = true;
    await Promise.all([page.waitForNavigation(), page.click('#result_wlquery input[name=Delete]')]);
    check(dialogs.length === 2 && (await page.textContent('body')).includes('Deleted entry ' + doomed[1]),
          'accepted: deleted');
    console.log('deleted: ' + doomed.join(' '));
    await context.close();
  } finally {
    await browser.close();
  }
}

chromium.run(main);
