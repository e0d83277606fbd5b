// A first-time user's pass through /interactions in headless Chromium: log
// interactions through the form, search, filter, sort, page, edit and delete
// them, with no console errors on the way.
//
//   node tests/browser/interactions.spec.mjs <path to quorvella-server>
//
// The server runs on a free port with a temporary HOME holding a config.yaml
// for a fresh SQLite database. Without Chromium the test is skipped.
import { randomUUID } from 'node:crypto';
import { runBrowserSpec, check } from './harness.mjs';

await runBrowserSpec({
  usage: 'interactions.spec.mjs <quorvella-server>',
  pass: 'interactions in the browser',
}, async ({ base, sql, openPage }) => {
  // Two people to log interactions with (the person pages are another area's).
  const ann = randomUUID();
  const bo = randomUUID();
  sql(`INSERT INTO persons (id, full_name) VALUES ('${ann}', 'Ann Lee'), ('${bo}', 'Bo Park');`);

  const page = await openPage({
    // The person page a log with a person leads to, and the site icon, are other areas' business.
    ignoreConsole: (url) => url.startsWith(`${base}/people/`),
    acceptDialogs: true,
  });

  const rows = page.locator('#interactions-table tbody tr.interaction-row');
  // Waits until the table shows `count` rows, the first of them holding `firstText`.
  const waitForTable = (count, firstText = '') => page.waitForFunction(([n, text]) => {
    const trs = document.querySelectorAll('#interactions-table tr.interaction-row');
    return trs.length === n && (n === 0 || trs[0].textContent.includes(text));
  }, [count, firstText]);
  const statusText = () => page.locator('.pager-status').innerText();

  // An empty list to begin with.
  await page.goto(`${base}/interactions`);
  check((await page.title()) === 'Interactions', 'list page title');
  await page.getByText('No interactions found.').waitFor();

  // The person chooser is a type-ahead over the person search: type, then pick.
  async function choosePerson(name) {
    await page.fill('#person_id-ts-control', name.split(' ')[0].toLowerCase());
    await page.locator('.ts-dropdown .option', { hasText: name }).click();
    check((await page.inputValue('#person_id')) !== '', `${name} chosen`);
  }

  // Log interactions through the form.
  async function logInteraction({ person, medium, date, notes, files }) {
    await page.goto(`${base}/interactions`);
    await page.getByRole('link', { name: 'Log interaction' }).click();
    await page.waitForURL(`${base}/interactions/new`);
    check((await page.title()) === 'Log Interaction', 'log form title');
    if (person) await choosePerson(person);
    await page.selectOption('#medium', medium);
    await page.fill('#interaction_date', date);
    if (notes) await page.fill('#notes', notes);
    if (files) await page.fill('#files_sent', files);
    await page.getByRole('button', { name: 'Save interaction' }).click();
  }

  await logInteraction({ medium: 'call', date: '2024-03-05', notes: 'Discussed the seed round', files: 'deck.pdf' });
  await page.waitForURL(`${base}/interactions`);
  await page.getByText('Discussed the seed round').waitFor();

  await logInteraction({ person: 'Ann Lee', medium: 'lunch', date: '2024-03-07', notes: 'Lunch at the harbour' });
  await page.waitForURL(`${base}/people/${ann}`);
  await page.locator('.notice', { hasText: 'Interaction logged' }).waitFor();

  await logInteraction({ person: 'Bo Park', medium: 'video_call', date: '2024-03-06', notes: 'Intro call' });
  await page.waitForURL(`${base}/people/${bo}`);

  // Enough more for a second page at 20 a page.
  for (let i = 1; i <= 20; i++) {
    await logInteraction({ medium: 'email', date: `2024-02-${String(i).padStart(2, '0')}`, notes: `Follow-up ${i}` });
    await page.waitForURL(`${base}/interactions`);
  }

  // Paging.
  await page.goto(`${base}/interactions`);
  check((await rows.count()) === 20, 'first page shows 20 rows');
  check((await statusText()) === 'Page 1 of 2', `pager on page 1: ${await statusText()}`);
  check((await page.locator('.result-count').innerText()) === '23 interaction(s)', 'total count');
  await page.getByRole('link', { name: /Next/ }).click();
  await page.waitForFunction(() => document.querySelector('.pager-status')?.textContent === 'Page 2 of 2');
  check((await rows.count()) === 3, 'second page shows 3 rows');
  check(page.url().includes('page=2'), `address follows the page: ${page.url()}`);
  await page.getByRole('link', { name: /Previous/ }).click();
  await page.waitForFunction(() => document.querySelector('.pager-status')?.textContent === 'Page 1 of 2');

  // Newest first by default: the lunch of 7 March leads.
  check((await rows.first().innerText()).includes('Lunch at the harbour'), 'default sort: newest date first');

  // Search, as the user types.
  await page.fill('#interaction-q', 'SEED');
  await waitForTable(1, 'Discussed the seed round');
  check(page.url().includes('q=SEED'), `address keeps the search: ${page.url()}`);
  await page.fill('#interaction-q', 'Ann lee');
  await waitForTable(1, 'Ann Lee');
  await page.fill('#interaction-q', '');
  await page.waitForFunction(() => document.querySelector('.result-count')?.textContent === '23 interaction(s)');

  // Medium filter.
  await page.selectOption('#interaction-medium', 'video_call');
  await page.waitForFunction(() => document.querySelector('.result-count')?.textContent === '1 interaction(s)');
  check((await rows.first().innerText()).includes('Intro call'), 'medium filter keeps the video call');
  await page.selectOption('#interaction-medium', '');
  await page.waitForFunction(() => document.querySelector('.result-count')?.textContent === '23 interaction(s)');

  // Sort by person, both ways; rows without a person come last either way.
  await page.locator('th a[data-sort="person_name"]').click();
  await page.waitForFunction(() => document.querySelector('th[aria-sort="ascending"] a[data-sort="person_name"]'));
  check((await rows.nth(0).innerText()).includes('Ann Lee'), 'person ascending: Ann first');
  check((await rows.nth(1).innerText()).includes('Bo Park'), 'person ascending: Bo second');
  await page.locator('th a[data-sort="person_name"]').click();
  await page.waitForFunction(() => document.querySelector('th[aria-sort="descending"] a[data-sort="person_name"]'));
  check((await rows.nth(0).innerText()).includes('Bo Park'), 'person descending: Bo first');
  // The sort stays when the search changes.
  await page.fill('#interaction-q', 'a');
  await page.waitForFunction(() => document.querySelector('.result-count')?.textContent !== '23 interaction(s)');
  check(await page.locator('th[aria-sort="descending"] a[data-sort="person_name"]').count() === 1,
    'sort kept across a new search');
  await page.fill('#interaction-q', '');
  await page.waitForFunction(() => document.querySelector('.result-count')?.textContent === '23 interaction(s)');

  // Edit the first call: it becomes a meeting with new notes.
  await page.goto(`${base}/interactions?q=seed`);
  await rows.first().getByRole('link', { name: 'Edit' }).click();
  await page.waitForURL(/\/interactions\/[0-9a-f-]{36}\/edit$/);
  check((await page.title()) === 'Edit Interaction', 'edit form title');
  check((await page.inputValue('#notes')) === 'Discussed the seed round', 'edit form shows the notes');
  const editedId = page.url().match(/interactions\/([0-9a-f-]{36})\/edit/)[1];
  await page.selectOption('#medium', 'meeting');
  await page.fill('#notes', 'Seed round, second meeting');
  await choosePerson('Ann Lee');
  await page.getByRole('button', { name: 'Save changes' }).click();
  await page.waitForURL(`${base}/interactions/${editedId}`);
  await page.waitForFunction(() => document.title === 'Interaction - Meeting');
  await page.locator('.notice', { hasText: 'Interaction updated' }).waitFor();
  await page.getByText('Seed round, second meeting').waitFor();
  check(await page.locator(`.detail-list a[href="/people/${ann}"]`).count() === 1, 'detail links the new person');
  check((await page.locator('.detail-list').innerText()).includes('deck.pdf'), 'untouched fields keep their value');
  await page.reload();
  check((await page.title()) === 'Interaction - Meeting', 'the change is stored');

  // Delete from the detail page of an interaction without a person: back to the list.
  await page.goto(`${base}/interactions?q=Follow-up%2020`);
  await rows.first().getByRole('link', { name: /2024-02-20/ }).click();
  await page.waitForURL(/\/interactions\/[0-9a-f-]{36}$/);
  await page.getByRole('button', { name: 'Delete' }).click();
  await page.waitForURL(`${base}/interactions`);
  check((await page.locator('.result-count').innerText()) === '22 interaction(s)', 'deleted from the detail page');
  check(await page.getByText('Follow-up 20', { exact: true }).count() === 0, 'the deleted row is gone');

  // Delete a row from the list.
  await page.goto(`${base}/interactions?q=Follow-up%2019`);
  check((await rows.count()) === 1, 'one row to delete');
  await rows.first().getByRole('button', { name: 'Delete' }).click();
  await page.waitForFunction(() => document.querySelectorAll('#interactions-table tr.interaction-row').length === 0);
  // The count follows at once (the table asks again), and a notice says what happened.
  await page.waitForFunction(() => document.querySelector('#interactions-table .result-count')?.textContent === '0 interaction(s)');
  await page.locator('.notice', { hasText: 'Interaction deleted' }).waitFor();
  await page.reload();
  check((await page.locator('.result-count').innerText()) === '0 interaction(s)', 'the row delete is stored');
});
