// A first-time user's pass through /people in headless Chromium: create
// persons through the form, find them by search, tag and letter, sort and
// page, add tags to a selection, merge two persons and delete a batch, with no
// console errors on the way. A screenshot of the list is kept as an artifact.
//
//   node tests/browser/people_list.spec.mjs <path to quorvella-server> [artifact folder]
//
// The server runs on a free port with a temporary HOME holding a config.yaml
// for a fresh SQLite database. Without Chromium the test is skipped.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { randomUUID } from 'node:crypto';
import { runBrowserSpec, check } from './harness.mjs';

const artifactDir = process.argv[3] || path.join(os.tmpdir(), 'qv-browser-artifacts');

await runBrowserSpec({
  usage: 'people_list.spec.mjs <quorvella-server> [artifact folder]',
  pass: `the people list in the browser (screenshot in ${artifactDir})`,
}, async ({ base, sql, openPage }) => {
  fs.mkdirSync(artifactDir, { recursive: true });

  // Two people tags and an organization tag (the tag pages are another area's).
  const investor = randomUUID();
  const friend = randomUUID();
  sql(`INSERT INTO tags (id, name, color) VALUES ('${investor}', 'Investor', '#16a34a'), ('${friend}', 'Friend', '#db2777');
       INSERT INTO tags (id, name, category) VALUES ('${randomUUID()}', 'Fund', 'Firm Category');`);

  const page = await openPage({
    viewport: { width: 1280, height: 900 },
    // The person page a creation or merge leads to, and the site icon, are other areas' business.
    ignoreConsole: (url) => /\/people\/[0-9a-f-]{36}/.test(url),
  });

  const rows = page.locator('#people-table tr.person-row');
  const countText = () => page.locator('#people-table .result-count').innerText();
  const waitForCount = (text) => page.waitForFunction(
    (t) => document.querySelector('#people-table .result-count')?.textContent === t, text);
  // Waits until the table counts `text` and its first row holds `first`.
  const waitForTable = (text, first) => page.waitForFunction(([t, f]) => {
    const table = document.querySelector('#people-table');
    const row = table?.querySelector('tr.person-row');
    return table?.querySelector('.result-count')?.textContent === t && row && row.textContent.includes(f);
  }, [text, first]);

  // An empty list to begin with.
  await page.goto(`${base}/people`);
  check((await page.title()) === 'People', 'list page title');
  await page.getByText('No people found.').waitFor();
  // The tag filter is a type-ahead: it lists no tag until the user types, then only people tags.
  check(await page.locator('#people-tag-filter option').count() === 0, 'the filter lists no tag up front');
  await page.locator('.tag-filter .ts-control input').fill('n');
  await page.locator('.tag-filter .ts-dropdown .option', { hasText: 'Investor' }).waitFor();
  check(await page.locator('.tag-filter .ts-dropdown .option', { hasText: 'Fund' }).count() === 0,
    'the filter offers no organization tag');
  await page.locator('.tag-filter .ts-control input').fill('');
  await page.keyboard.press('Escape');

  // Create two persons through the form.
  async function createPerson({ full, first, last, title, company, tag }) {
    await page.goto(`${base}/people`);
    await page.getByRole('link', { name: 'New person' }).click();
    await page.waitForURL(`${base}/people/new`);
    check((await page.title()) === 'New Person', 'new person form title');
    await page.fill('#full_name', full);
    if (first) await page.fill('#first_name', first);
    if (last) await page.fill('#last_name', last);
    if (title) await page.fill('#title', title);
    if (company) await page.fill('#company_name', company);
    if (tag) {  // the tag chooser searches as the user types
      await page.fill('#new-person-tags-ts-control', tag.slice(0, 3).toLowerCase());
      await page.locator('#new-person-tags + .ts-wrapper .ts-dropdown .option', { hasText: tag }).click();
    }
    await page.getByRole('button', { name: 'Create person' }).click();
    await page.waitForURL(/\/people\/[0-9a-f-]{36}$/);
    await page.locator('.notice', { hasText: 'Person created' }).waitFor();
    return page.url().match(/people\/([0-9a-f-]{36})$/)[1];
  }
  const ann = await createPerson({ full: 'Ann Quist', first: 'Ann', last: 'Quist', title: 'Partner',
    company: 'Acme Ventures', tag: 'Investor' });
  const bob = await createPerson({ full: 'Bob Stone', first: 'Bob', last: 'Stone', tag: 'Friend' });
  check(sql(`SELECT organization_name FROM person_employment WHERE person_id = '${ann}'`) === 'Acme Ventures',
    'the company name became an employment');

  // Enough more for a second page at 20 a page.
  const fillers = [];
  for (let i = 1; i <= 22; i++) {
    const id = randomUUID();
    fillers.push(id);
    sql(`INSERT INTO persons (id, full_name, last_name) VALUES ('${id}', 'Filler ${String(i).padStart(2, '0')}', 'Filler');`);
  }

  // Paging.
  await page.goto(`${base}/people`);
  check((await countText()) === '24 person(s)', `total count: ${await countText()}`);
  check((await rows.count()) === 20, 'first page shows 20 rows');
  await page.getByRole('link', { name: /Next/ }).click();
  await page.waitForFunction(() => document.querySelector('.pager-status')?.textContent === 'Page 2 of 2');
  check((await rows.count()) === 4, 'second page shows 4 rows');
  check(page.url().includes('page=2'), `address follows the page: ${page.url()}`);

  // Search as the user types.
  await page.goto(`${base}/people`);
  await page.fill('#people-q', 'QUIST');
  await waitForTable('1 person(s)', 'Ann Quist');
  check(page.url().includes('q=QUIST'), `address keeps the search: ${page.url()}`);
  await page.fill('#people-q', 'stone bob');
  await waitForTable('1 person(s)', 'Bob Stone');  // two words in any order
  await page.fill('#people-q', '');
  await waitForCount('24 person(s)');

  // Tag filter (typed, then chosen): any, then all.
  async function chooseFilterTag(name) {
    await page.locator('.tag-filter .ts-control input').fill(name.slice(0, 3).toLowerCase());
    await page.locator('.tag-filter .ts-dropdown .option', { hasText: name }).click();
  }
  const removeFilterTag = (name) =>
    page.locator('.tag-filter .ts-control .item', { hasText: name }).locator('.remove').click();
  await chooseFilterTag('Investor');
  await waitForTable('1 person(s)', 'Ann Quist');
  await chooseFilterTag('Friend');
  await waitForCount('2 person(s)');
  await page.selectOption('#people-tag-logic', 'and');
  await waitForCount('0 person(s)');
  await removeFilterTag('Friend');
  await waitForTable('1 person(s)', 'Ann Quist');
  await page.reload();  // the chosen tags come back with the address
  check(await page.locator('.tag-filter .ts-control .item', { hasText: 'Investor' }).count() === 1,
    'the reloaded filter keeps Investor');
  check((await countText()) === '1 person(s)', `the reloaded list stays filtered: ${await countText()}`);
  await removeFilterTag('Investor');
  await waitForCount('24 person(s)');

  // Letter filter.
  await page.locator('.letter-bar label', { hasText: /^S$/ }).click();
  await waitForTable('1 person(s)', 'Bob Stone');
  await page.locator('.letter-bar label', { hasText: 'All' }).click();
  await waitForCount('24 person(s)');

  // Sort by last name, descending: Stone leads; the sort stays across a search.
  await page.selectOption('#people-sort-by', 'last_name');
  await page.waitForFunction(() => document.querySelector('#people-table')?.dataset.sortBy === 'last_name');
  await page.selectOption('#people-sort-order', 'desc');
  await page.waitForFunction(() => document.querySelector('#people-table')?.dataset.sortOrder === 'desc');
  await waitForTable('24 person(s)', 'Bob Stone');  // last name descending
  await page.locator('th a[data-sort="full_name"]').click();
  await page.waitForFunction(() => document.querySelector('th[aria-sort="ascending"] a[data-sort="full_name"]'));
  await waitForTable('24 person(s)', 'Ann Quist');  // full name ascending from the column header
  check((await page.inputValue('#people-sort-by')) === 'full_name', 'the sort control follows the header');

  // Batch: add the Friend tag to Ann and Bob.
  await page.goto(`${base}/people`);
  await page.locator(`#person-${ann} .person-select`).check();
  await page.locator(`#person-${bob} .person-select`).check();
  await page.getByText('2 selected').waitFor();
  await page.getByRole('button', { name: 'Add tags' }).click();
  await page.locator('#modal-container .tag-choice', { hasText: 'Friend' }).locator('input').check();
  check(await page.locator('#modal-container .tag-choice', { hasText: 'Fund' }).count() === 0,
    'the batch dialog offers people tags only');
  await page.locator('#batch-tags-apply').click();
  await page.getByText('Added 1 tag(s).').waitFor();
  check(sql(`SELECT COUNT(*) FROM person_tags WHERE tag_id = '${friend}'`) === '2', 'Ann got the Friend tag');
  await page.locator(`#person-${ann} .person-select:checked`).waitFor();  // the selection outlives the reload

  // Batch merge of two fillers: keep the first, take the second's name.
  await page.goto(`${base}/people?q=Filler&sort_by=full_name`);
  await page.locator(`#person-${fillers[0]} .person-select`).check();
  await page.locator(`#person-${fillers[1]} .person-select`).check();
  await page.getByRole('button', { name: 'Merge' }).click();
  await page.waitForURL(/\/people\/merge\?ids=/);
  check((await page.title()) === 'Merge People', 'merge page title');
  await page.screenshot({ path: path.join(artifactDir, 'people_merge.png'), fullPage: true });
  await page.locator(`input[name="keep_id"][value="${fillers[0]}"]`).check();
  await page.locator(`input[name="field_full_name"][value="${fillers[1]}"]`).check();
  await page.getByRole('button', { name: 'Merge' }).click();
  await page.waitForURL(`${base}/people/${fillers[0]}`);
  check(sql(`SELECT full_name FROM persons WHERE id = '${fillers[0]}'`) === 'Filler 02', 'the picked name was kept');
  check(sql(`SELECT COUNT(*) FROM persons WHERE id = '${fillers[1]}'`) === '0', 'the merged person is gone');

  // Batch delete every filler on the page.
  await page.goto(`${base}/people?q=Filler&per_page=50`);
  await waitForCount('21 person(s)');
  await page.locator('#select-all-people').check();
  await page.getByText('21 selected').waitFor();
  await page.getByRole('button', { name: 'Delete' }).click();
  await page.locator('#modal-container .batch-delete-count').getByText('21').waitFor();
  await page.locator('#batch-delete-confirm').click();
  await page.getByText('Deleted 21 person(s).').waitFor();
  await waitForCount('0 person(s)');
  check(sql('SELECT COUNT(*) FROM persons') === '2', 'two persons left');

  await page.goto(`${base}/people`);
  await waitForCount('2 person(s)');
  await page.screenshot({ path: path.join(artifactDir, 'people_list.png'), fullPage: true });
});
