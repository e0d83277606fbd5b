// A new user's pass through the import, pending-contact and Christmas pages in
// headless Chromium: upload a LinkedIn export from the settings page, see the
// result and the history, download the kept copy; open the Christmas lists,
// assign everybody in bulk and export a list; review a pending contact into a
// person. No console errors on the way; screenshots in the artifact folder.
//
//   node tests/browser/import_christmas.spec.mjs <quorvella-server> [artifact folder]
import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { runBrowserSpec, check } from './harness.mjs';

const artifactDir = process.argv[3] || path.join(os.tmpdir(), 'qv-browser-artifacts');

// LinkedIn's note lines, its header, and three connections: one matching a
// stored person by address, a Polish name at a new company, an English one.
const EXPORT = [
  'Notes:',
  '"When exporting your connection data, you may notice that some of the email addresses are missing."',
  '',
  'First Name,Last Name,URL,Email Address,Company,Position,Connected On',
  'Ann,Lee,https://www.linkedin.com/in/annlee,ann@lee.example,,Partner,01 Jan 2024',
  'Łucja,Wiśniewska,,lucja@firma.example,Firma Sp. z o.o.,Analyst,"02 Feb 2023"',
  'Bob,Stone,,bob@stone.example,Firma Sp. z o.o.,Engineer,03 Mar 2022',
  '',
].join('\r\n');

await runBrowserSpec({
  usage: 'import_christmas.spec.mjs <quorvella-server> [artifact folder]',
  pass: `import, pending contacts and Christmas lists in the browser (screenshots in ${artifactDir})`,
}, async ({ base, sql, openPage }) => {
  fs.mkdirSync(artifactDir, { recursive: true });
  const shot = (page, name) => page.screenshot({ path: path.join(artifactDir, `${name}.png`), fullPage: true });

  const ann = randomUUID();
  const pending = randomUUID();
  sql(`INSERT INTO persons (id, full_name, first_name) VALUES ('${ann}', 'Ann Lee', 'Ann');
       INSERT INTO person_emails (id, person_id, email, label, is_primary)
         VALUES ('${randomUUID()}', '${ann}', 'ann@lee.example', 'work', 1);
       INSERT INTO pending_contacts (id, email, name, occurrence_count, status)
         VALUES ('${pending}', 'carol@lee.example', 'Carol Lee', 3, 'pending');`);

  const page = await openPage({
    // The person pages a review leads to are another area's.
    ignoreConsole: (url) => url.startsWith(`${base}/people/`),
    acceptDialogs: true,
  });

  // Upload from the settings page, reached through the navigation.
  await page.goto(`${base}/christmas-lists`);
  await page.getByRole('link', { name: 'Import', exact: true }).click();
  await page.waitForURL(`${base}/settings/import`);
  await page.getByText('Nothing imported yet.').waitFor();
  await page.setInputFiles('#linkedin-file', {
    name: 'Connections.csv', mimeType: 'text/csv', buffer: Buffer.from(EXPORT, 'utf8'),
  });
  await page.getByRole('button', { name: 'Import', exact: true }).click();
  await page.getByText('Imported contacts from Connections.csv').waitFor();
  const details = await page.locator('#linkedin-import-result .sync-details').innerText();
  check(details === 'Parsed: 3, Created: 2, Updated: 1, Matched: 1, Organizations: 1', `result details: ${details}`);
  // The history reloads by itself and offers the kept copy.
  const historyLink = page.locator('#import-history a', { hasText: 'Connections.csv' });
  await historyLink.waitFor();
  await shot(page, 'import-result-and-history');
  const [download] = await Promise.all([page.waitForEvent('download'), historyLink.click()]);
  check(download.suggestedFilename() === 'Connections.csv', `download name: ${download.suggestedFilename()}`);
  const kept = fs.readFileSync(await download.path(), 'utf8');
  check(kept === EXPORT, 'the downloaded copy is the uploaded file byte for byte');

  // Christmas lists: everybody with an address is suggested; assign all.
  await page.getByRole('link', { name: 'Christmas lists' }).first().click();
  await page.waitForURL(`${base}/christmas-lists`);
  await page.getByRole('link', { name: 'Suggestions (3)' }).waitFor();
  await page.getByRole('link', { name: 'Suggestions (3)' }).click();
  const rows = page.locator('.suggestions-table tr.suggestion-row');
  await rows.first().waitFor();
  check((await rows.count()) === 3, 'three suggestions');
  check((await rows.first().innerText()).includes('Polish surname: Wiśniewska'),
    `the Polish surname ranks first: ${await rows.first().innerText()}`);
  await shot(page, 'christmas-suggestions');
  await page.getByRole('button', { name: 'Assign all' }).click();
  await page.getByText('Assigned 3 (1 Polish, 2 English)').waitFor();
  await page.getByText('Everybody with an e-mail address is on a list.').waitFor();

  await page.goto(`${base}/christmas-lists`);
  check((await page.locator('#polish-card').innerText()).includes('1 people, 1 with an e-mail address'),
    `Polish card: ${await page.locator('#polish-card').innerText()}`);
  check((await page.locator('#english-card').innerText()).includes('2 people, 2 with an e-mail address'),
    `English card: ${await page.locator('#english-card').innerText()}`);
  await shot(page, 'christmas-index');
  const [csv] = await Promise.all([
    page.waitForEvent('download'),
    page.locator('#english-card').getByRole('link', { name: 'Export CSV' }).click(),
  ]);
  check(csv.suggestedFilename() === 'christmas_english.csv', `export name: ${csv.suggestedFilename()}`);
  const exported = fs.readFileSync(await csv.path(), 'utf8');
  check(exported === 'Name,First Name,Email,Location,Tags,Language\r\n'
    + 'Ann Lee,Ann,ann@lee.example,,Xmas ENG,English\r\n'
    + 'Bob Stone,Bob,bob@stone.example,,Xmas ENG,English\r\n', `exported CSV:\n${exported}`);

  // The pending contact: found on the settings page, reviewed, made a person.
  await page.goto(`${base}/settings/pending`);
  const entry = page.locator('tr.pending-row', { hasText: 'carol@lee.example' });
  await entry.waitFor();
  await entry.getByRole('link', { name: 'Review' }).click();
  await page.waitForURL(`${base}/pending-contacts/${pending}`);
  // Ann shares the address's domain.
  await page.locator('#potential-matches .match-row', { hasText: 'Ann Lee' }).waitFor();
  await shot(page, 'pending-review');
  await page.getByRole('button', { name: 'Create a person' }).click();
  await page.waitForURL(/\/people\/[0-9a-f-]{36}$/);
  const personId = page.url().split('/').pop();
  check(sql(`SELECT full_name || '|' || first_name || '|' || last_name FROM persons WHERE id = '${personId}'`)
    === 'Carol Lee|Carol|Lee', 'the person made from the entry');
  check(sql(`SELECT status FROM pending_contacts WHERE id = '${pending}'`) === 'created', 'the entry is created');

  // The settings list now shows it among the created entries only.
  await page.goto(`${base}/settings/pending`);
  await page.getByText('No pending contacts here.').waitFor();
  await page.selectOption('#pending-status', 'created');
  await page.waitForURL(`${base}/settings/pending?pending_status=created`);
  await page.locator('tr.pending-row', { hasText: 'carol@lee.example' }).waitFor();
  await shot(page, 'pending-created');
});
