// A first-time user's pass through a person's page in headless Chromium:
// create a person, edit them (HTML notes are shown sanitised), manage their
// e-mail addresses and tags in the dialogs, log an interaction, merge a second
// person into them and delete a third from its page, with no console errors
// and no script of a user's own text ever running. Screenshots of the person
// page and the list are kept as artifacts.
//
//   node tests/browser/people_detail.spec.mjs <path to quorvella-server> [artifact folder]
//
// The server runs on a free port with a temporary HOME holding a config.yaml
// for a fresh SQLite database. Without Chromium the test is skipped.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { randomUUID } from 'node:crypto';
import { runBrowserSpec, check } from './harness.mjs';

const artifactDir = process.argv[3] || path.join(os.tmpdir(), 'qv-browser-artifacts');
const UUID = '[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}';
const EVIL_NAME = '<img src=x onerror=alert(1)>';

await runBrowserSpec({
  usage: 'people_detail.spec.mjs <quorvella-server> [artifact folder]',
  pass: `the person page in the browser (screenshots in ${artifactDir})`,
}, async ({ base, sql, openPage }) => {
  fs.mkdirSync(artifactDir, { recursive: true });

  const investor = randomUUID();
  const friend = randomUUID();
  sql(`INSERT INTO tags (id, name, color) VALUES ('${investor}', 'Investor', '#16a34a'), ('${friend}', 'Friend', '#db2777');`);

  const page = await openPage({ viewport: { width: 1280, height: 900 } });

  // Only the confirmations the test expects are accepted; any other dialog
  // (an alert from injected markup above all) fails the test.
  const unexpectedDialogs = [];
  let expectedConfirm = null;
  page.on('dialog', async (dialog) => {
    if (dialog.type() === 'confirm' && expectedConfirm && expectedConfirm.test(dialog.message())) {
      expectedConfirm = null;
      await dialog.accept();
    } else {
      unexpectedDialogs.push(`${dialog.type()}: ${dialog.message()}`);
      await dialog.dismiss();
    }
  });
  const noDialogs = (where) => check(unexpectedDialogs.length === 0,
    `${where}: unexpected dialogs: ${unexpectedDialogs.join('; ')}`);
  const personId = () => page.url().match(new RegExp(`/people/(${UUID})$`))[1];

  async function createPerson(fullName, title) {
    await page.goto(`${base}/people`);
    await page.getByRole('link', { name: 'New person' }).click();
    await page.waitForURL(`${base}/people/new`);
    await page.fill('#full_name', fullName);
    if (title) await page.fill('#title', title);
    await page.getByRole('button', { name: 'Create person' }).click();
    await page.waitForURL(new RegExp(`/people/${UUID}$`));
    return personId();
  }

  // Create, and land on the new person's page.
  const ann = await createPerson('Ann Quist', 'Partner');
  check((await page.title()) === 'Ann Quist', `detail page title: ${await page.title()}`);
  check((await page.locator('.person-detail h1').innerText()) === 'Ann Quist', 'the heading names the person');
  await page.locator('.page-heading').getByText('Partner', { exact: true }).waitFor();
  await page.locator('#notes-section').getByText('No notes.').waitFor();

  // Edit: a new title and HTML notes carrying a script.
  await page.getByRole('link', { name: 'Edit' }).click();
  await page.waitForURL(`${base}/people/${ann}/edit`);
  check((await page.inputValue('#title')) === 'Partner', 'the edit form shows the title');
  await page.fill('#title', 'Managing Partner');
  await page.fill('#notes', 'Met at the fund day. <script>window.__x=1</script><b>bold</b>');
  await page.getByRole('button', { name: 'Save changes' }).click();
  await page.waitForURL(`${base}/people/${ann}`);
  await page.locator('.notice', { hasText: 'Person updated' }).waitFor();
  await page.locator('#notes-section .notes-html b', { hasText: 'bold' }).waitFor();
  const checkNotes = async (where) => {
    check(await page.locator('.page-heading').getByText('Managing Partner', { exact: true }).count() === 1,
      `${where}: the new title shows`);
    check(await page.locator('#notes-section .notes-html b').innerText() === 'bold', `${where}: the notes show bold`);
    check(await page.locator('#notes-section script').count() === 0, `${where}: no script element in the notes`);
    check(!(await page.locator('#notes-section').innerText()).includes('window.__x'), `${where}: no script text shown`);
    check(await page.evaluate(() => window.__x) === undefined, `${where}: the notes' script ran`);
  };
  await checkNotes('after saving');
  await page.reload();
  await checkNotes('after a reload');
  check(sql(`SELECT title FROM persons WHERE id = '${ann}'`) === 'Managing Partner', 'the title is stored');
  check(sql(`SELECT notes FROM persons WHERE id = '${ann}'`).includes('<b>bold</b>'), 'the notes are stored');

  // E-mail dialog: two addresses; the first again in other letter case is a duplicate.
  const dialog = page.locator('#email-manage');
  const addresses = dialog.locator('.email-list .email-address');
  async function addEmail(address, label, primary) {
    // Every answer replaces the whole dialog, even when it reads the same (an
    // address already there): wait for a new element, not for other HTML.
    await dialog.evaluate((el) => { el.dataset.answered = 'no'; });
    await page.fill('#new-email', address);
    if (label) await page.selectOption('#new-email-label', label);
    if (primary) await dialog.getByLabel('Primary').check();
    await dialog.getByRole('button', { name: 'Add' }).click();
    await page.waitForFunction(() => {
      const el = document.querySelector('#email-manage');
      return el && el.dataset.answered === undefined && !el.classList.contains('htmx-request');
    });
  }
  await page.getByRole('button', { name: 'Manage e-mails' }).click();
  await dialog.getByText('No e-mail addresses yet.').waitFor();
  await addEmail('Ann.Quist@Example.com', 'work', true);
  await dialog.locator('.email-list li', { hasText: 'ann.quist@example.com' }).getByText('primary').waitFor();
  await addEmail('ann@home.example', 'personal');
  check(await addresses.count() === 2, 'two addresses in the dialog');
  await addEmail('ANN.QUIST@EXAMPLE.COM', 'other');
  check(await addresses.count() === 2, `the same address in other case was added: ${await addresses.allInnerTexts()}`);
  check(sql(`SELECT COUNT(*) FROM person_emails WHERE person_id = '${ann}'`) === '2', 'two addresses stored');
  check(sql(`SELECT COUNT(*) FROM person_emails WHERE person_id = '${ann}' AND lower(email) = 'ann.quist@example.com'`) === '1',
    'the work address is stored once');
  await dialog.getByRole('button', { name: 'Done' }).click();
  await page.waitForFunction(() => !document.querySelector('#email-manage'));
  const contact = page.locator('#contact-section');
  await contact.getByText('ann@home.example').waitFor();
  check((await contact.innerText()).includes('ann.quist@example.com'), 'the page lists the work address');

  // Tag widget: add two tags, remove one.
  const widget = page.locator('#tag-manage.tag-widget');
  await widget.getByText('No tags yet.').waitFor();
  async function addTag(name) {
    await widget.locator('.ts-control input').fill(name.slice(0, 3));
    await widget.locator('.ts-dropdown .option', { hasText: name }).click();
    await page.locator('#tag-manage .current-tags .tag', { hasText: name }).waitFor();
  }
  await addTag('Investor');
  await addTag('Friend');
  check(sql(`SELECT COUNT(*) FROM person_tags WHERE person_id = '${ann}'`) === '2', 'two tags stored');
  await page.getByRole('button', { name: 'Remove tag Friend' }).click();
  await page.waitForFunction(() => !document.querySelector('#tag-manage .current-tags')?.textContent.includes('Friend'));
  check(await widget.locator('.current-tags .tag', { hasText: 'Investor' }).count() === 1, 'Investor stays');
  await widget.locator('.ts-control input').fill('fri');
  await widget.locator('.ts-dropdown .option', { hasText: 'Friend' }).waitFor();
  check(sql(`SELECT tag_id FROM person_tags WHERE person_id = '${ann}'`) === investor, 'only Investor stored');

  // Interactions: the dialog starts empty; log one from the card; the dialog lists it.
  const modal = page.locator('#modal-container .modal');
  await page.locator('#interactions-card').getByRole('button', { name: 'Show all' }).click();
  await modal.getByText('Interactions with Ann Quist').waitFor();
  await modal.getByText('No interactions yet.').waitFor();
  await modal.getByRole('button', { name: 'Close' }).click();
  await page.waitForFunction(() => !document.querySelector('#modal-container .modal'));
  await page.locator('#interactions-card').getByRole('link', { name: 'Log interaction' }).click();
  await page.waitForURL(`${base}/interactions/new?person_id=${ann}`);
  check((await page.inputValue('#person_id')) === ann, 'the log form preselects the person');
  await page.selectOption('#medium', 'call');
  await page.fill('#interaction_date', '2024-03-05');
  await page.fill('#notes', 'Talked about the seed round');
  await page.getByRole('button', { name: 'Save interaction' }).click();
  await page.waitForURL(`${base}/people/${ann}`);
  await page.locator('#interactions-card').getByText('Talked about the seed round').waitFor();
  await page.locator('#interactions-card').getByRole('button', { name: 'Show all' }).click();
  await modal.locator('tr[id^="interaction-"]', { hasText: 'Talked about the seed round' }).getByText('2024-03-05').waitFor();
  await modal.getByRole('button', { name: 'Close' }).click();

  // Merge a second person into Ann from the second person's page.
  const annie = randomUUID();
  sql(`INSERT INTO persons (id, full_name, last_name) VALUES ('${annie}', 'Annie Quist-Doe', 'Quist-Doe');
       INSERT INTO person_emails (id, person_id, email, label, is_primary)
         VALUES ('${randomUUID()}', '${annie}', 'annie@other.example', 'work', 1);
       INSERT INTO person_tags (id, person_id, tag_id) VALUES ('${randomUUID()}', '${annie}', '${friend}');`);
  await page.goto(`${base}/people/${annie}`);
  await page.getByRole('link', { name: 'Merge', exact: true }).click();
  await page.waitForURL(`${base}/people/${annie}/merge`);
  check((await page.title()) === 'Merge Annie Quist-Doe', `merge page title: ${await page.title()}`);
  await page.fill('#merge-q', 'Ann Quist');
  const candidate = page.locator('#merge-results .merge-candidate', { hasText: 'Ann Quist' });
  await candidate.waitFor();
  check(await page.locator('#merge-results .merge-candidate', { hasText: 'Annie' }).count() === 0,
    'the search leaves out the person being merged');
  expectedConfirm = /^Merge into Ann Quist\?/;
  await candidate.getByRole('button', { name: 'Merge into this person' }).click();
  await page.waitForURL(`${base}/people/${ann}`);
  await page.locator('.notice', { hasText: "Merged 'Annie Quist-Doe' into 'Ann Quist'" }).waitFor();
  check(expectedConfirm === null, 'the merge asked for confirmation');
  check(sql(`SELECT COUNT(*) FROM persons WHERE id = '${annie}'`) === '0', 'the merged person is gone');
  await contact.getByText('annie@other.example').waitFor();
  await page.locator('#tag-manage .current-tags .tag', { hasText: 'Friend' }).waitFor();
  check(sql(`SELECT full_name FROM persons WHERE id = '${ann}'`) === 'Ann Quist', 'Ann keeps her name');

  // Ann is not linked to Google: the delete dialog has no scope choice. Cancel it.
  await page.getByRole('button', { name: 'Delete', exact: true }).click();
  await modal.getByText('Delete Ann Quist?').waitFor();
  check(await modal.locator('input[type=radio][name=scope]').count() === 0, 'no scope choice when not linked');
  await modal.getByRole('button', { name: 'Cancel' }).click();
  await page.waitForFunction(() => !document.querySelector('#modal-container .modal'));

  await page.screenshot({ path: path.join(artifactDir, 'person_detail.png'), fullPage: true });

  // A name that is markup shows as text on the person page, the list and in the dialogs.
  const evil = await createPerson(EVIL_NAME);
  check((await page.locator('.person-detail h1').innerText()) === EVIL_NAME, 'the heading shows the name as text');
  check(await page.locator('.person-detail img[src="x"]').count() === 0, 'no image made from the name');
  await page.getByRole('button', { name: 'Manage e-mails' }).click();
  await dialog.getByText('No e-mail addresses yet.').waitFor();
  await dialog.getByRole('button', { name: 'Done' }).click();
  await page.waitForFunction(() => !document.querySelector('#email-manage'));
  // Done reloads the page: a click before the new page's scripts are ready would go nowhere.
  await page.waitForLoadState('load');
  await page.locator('#interactions-card').getByRole('button', { name: 'Show all' }).click();
  await modal.getByText(`Interactions with ${EVIL_NAME}`).waitFor();
  await modal.getByRole('button', { name: 'Close' }).click();
  noDialogs('person page');

  await page.goto(`${base}/people`);
  const evilRow = page.locator(`#person-${evil}`);
  check((await evilRow.getByRole('link', { name: EVIL_NAME }).innerText()) === EVIL_NAME, 'the list shows the name as text');
  check(await page.locator('#people-table img[src="x"]').count() === 0, 'no image made from the name on the list');
  await page.screenshot({ path: path.join(artifactDir, 'person_detail_list.png'), fullPage: true });
  await page.fill('#people-q', 'onerror');
  await page.waitForFunction(() => document.querySelector('#people-table .result-count')?.textContent === '1 person(s)');
  check(await page.locator('#people-table img[src="x"]').count() === 0, 'no image made from the name in a search');

  // On Ann's merge page the name shows as text among the search results.
  await page.goto(`${base}/people/${ann}/merge`);
  await page.fill('#merge-q', 'img');
  await page.locator('#merge-results .merge-candidate').getByText(EVIL_NAME).waitFor();
  check(await page.locator('#merge-results img[src="x"]').count() === 0, 'no image made from the name in merge results');
  noDialogs('list and merge page');

  // Delete from the person page of someone linked to Google: Quorvella only.
  sql(`UPDATE persons SET google_resource_name = 'people/c4711' WHERE id = '${evil}'`);
  await page.goto(`${base}/people/${evil}`);
  await page.getByRole('button', { name: 'Delete', exact: true }).click();
  await modal.getByText(`Delete ${EVIL_NAME}?`).waitFor();
  const scopes = modal.locator('input[type=radio][name=scope]');
  check(await scopes.count() === 3, 'a linked person offers three scopes');
  check(await modal.locator('input[name=scope]:checked').getAttribute('value') === 'quorvella_only',
    'Quorvella only is the default scope');
  await modal.locator('input[name=scope][value=both]').check();
  await modal.locator('input[name=scope][value=quorvella_only]').check();
  await modal.getByRole('button', { name: 'Delete' }).click();
  await page.waitForURL(`${base}/people`);
  await page.locator('.notice', { hasText: 'Person deleted' }).waitFor();
  check(sql(`SELECT COUNT(*) FROM persons WHERE id = '${evil}'`) === '0', 'the person is deleted');
  await page.waitForFunction(() => document.querySelector('#people-table .result-count')?.textContent === '1 person(s)');
  await page.locator(`#person-${ann}`).getByRole('link', { name: 'Ann Quist' }).waitFor();
  noDialogs('the end');
});
