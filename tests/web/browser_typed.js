// What staff type into the pages' forms in a real browser (the system's
// Chromium, driven by playwright-core), as they type it: names in the add
// form, one box of a name in the edit form, passwords on the user pages, a
// pasted control character. The job (a JSON file, see BrowserTest.cpp)
// lists them; every step prints one line, and the checks of the database
// and of the modality are the caller's.
//   node browser_typed.js <base url> <admin password> <job file>
'use strict';
const fs = require('fs');
const chromium = require('./chromium');

const [base, adminPassword, jobFile] = process.argv.slice(2);
const job = JSON.parse(fs.readFileSync(jobFile, 'utf8'));
const limit = 60000;  // generous: a shared machine may be slow

// Clicks into a box (which empties a preset) and types the text.
async function type(page, selector, text) {
  await page.click(selector);
  await page.fill(selector, '');
  await page.keyboard.type(text);
}

// Submits the page's form with a button and answers the status and what the
// next page says.
async function submit(page, button) {
  const [response] = await Promise.all([page.waitForNavigation(), page.click(button)]);
  const menu = await page.isVisible('td.header >> text=Query Worklist');
  return `${response.status()} title=${await page.title()} menu=${menu} ` +
      JSON.stringify((await page.textContent('body')).replace(/\s+/g, ' ').trim());
}

async function add(page, entry) {
  await page.goto(base + '/add2wl');
  await page.fill('input[name=PatientID]', entry.id);
  if (entry.paste) {
    await page.click('#LastName');
    await page.fill('#LastName', entry.last);
    await page.click('#FirstName');
    await page.fill('#FirstName', entry.first);
  } else {
    await type(page, '#LastName', entry.last);
    await type(page, '#FirstName', entry.first);
  }
  await page.fill('#PatientBD', '1970-01-01');
  await page.selectOption('select[name=PatientSex]', 'M');
  return submit(page, 'input[name=Submit]');
}

// Searches the worklist for a patient ID.
async function searchID(page, patientID) {
  await page.goto(base + '/worklist');
  await page.evaluate(() => {
    document.getElementById('DateFrom').value = '';
    document.getElementById('DateTo').value = '';
  });
  await page.fill('input[name=PatientID]', patientID);
  await chromium.search(page, 'result_wlquery', 'input[name=Query]');
}

// Types one box of the name (the first name, or the last name) and saves;
// then reads the name the list shows.
async function editName(page, edit) {
  await searchID(page, edit.patientID);
  await page.check('#result_wlquery input[name=CHECK] >> nth=0');
  await Promise.all([page.waitForNavigation(), page.click('#result_wlquery input[name=Edit]')]);
  console.log(
      'edit form ' + edit.patientID + ': ' + (await page.inputValue('#LastName')) + ' | ' +
      (await page.inputValue('#FirstName')));
  if (edit.first !== undefined) await type(page, '#FirstName', edit.first);
  if (edit.last !== undefined) await type(page, '#LastName', edit.last);
  const saved = await submit(page, 'input[name=Save]');
  await searchID(page, edit.patientID);
  console.log('list ' + edit.patientID + ': ' +
              (await page.inputValue('#result_wlquery input[name=PatientName] >> nth=0')));
  return saved;
}

async function setPassword(page, user) {
  await page.goto(base + '/UserQuery');
  await page.fill('#frm_users input[name=UserName]', user.name);
  if (user.via === 'add') {
    await type(page, '#frm_users input[name=PassWord]', user.password);
    await chromium.search(page, 'result_users', 'input[name=AddNew]');
    return (await page.textContent('#result_users')).trim();
  }
  await chromium.search(page, 'result_users', 'input[name=Query]');
  await page.check('#result_users input[name=CHECK] >> nth=0');
  await Promise.all([page.waitForNavigation(), page.click('#result_users input[name=Edit]')]);
  await type(page, 'input[name=PassWord]', user.password);
  return submit(page, 'input[name=Save]');
}

// Logs in as the user with the password, as the browser sends Basic
// credentials.
async function logIn(browser, user) {
  const context = await browser.newContext({
    httpCredentials: {username: user.name, password: user.password},
  });
  try {
    const page = await context.newPage();
    const response = await page.goto(base + '/');
    return `${response.status()} title=${await page.title()}`;
  } finally {
    await context.close();
  }
}

async function main() {
  const browser = await chromium.launch(limit);
  try {
    const context = await browser.newContext({
      httpCredentials: {username: 'admin', password: adminPassword},
    });
    context.setDefaultTimeout(limit);
    const page = await context.newPage();
    for (const entry of job.adds) console.log(`added ${entry.id}: ${await add(page, entry)}`);
    for (const edit of job.edits)
      console.log(`edited ${edit.patientID}: ${await editName(page, edit)}`);
    // The administrator's own password last: this session logs in with it.
    for (const user of job.users)
      console.log(`password ${user.name}: ${await setPassword(page, user)}`);
    await context.close();
    for (const user of job.users) console.log(`login ${user.name}: ${await logIn(browser, user)}`);
  } finally {
    await browser.close();
  }
}

chromium.run(main);
