// The e-mail pages in headless Chromium, as a new user meets them: connect a
// (fake) Google account, synchronise the inbox, switch folders, search, open
// a message and its thread, link it to a person; on that person's page see
// their Gmail threads, log one as an interaction, ignore a mailing-list
// domain and see its thread disappear. A subject that is markup shows as
// text. No console errors; screenshots are kept as artifacts.
//
//   node tests/browser/email_inbox.spec.mjs <quorvella-server> <quorvella-fake-google> [artifact dir]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { runBrowserSpec, check, fail, startFakeGoogle, GOOGLE_CONFIG } from './harness.mjs';

const fakeBin = process.argv[3];
const artifactDir = process.argv[4] || path.join(os.tmpdir(), 'qv-browser-artifacts');
fs.mkdirSync(artifactDir, { recursive: true });
if (!fakeBin) {
  console.error('usage: node email_inbox.spec.mjs <quorvella-server> <quorvella-fake-google> [artifact dir]');
  process.exit(2);
}
const shot = (page, name) => page.screenshot({ path: path.join(artifactDir, `email_${name}.png`), fullPage: true });

const fakePort = await startFakeGoogle(fakeBin, ['--user', 'ann@example.com', '--name', 'Ann Example', '--inbox-demo', '1']);

await runBrowserSpec({
  usage: 'email_inbox.spec.mjs <quorvella-server> <quorvella-fake-google> [artifact dir]',
  pass: `E-mail pages in the browser (screenshots in ${artifactDir})`,
  config: GOOGLE_CONFIG,
  env: { GOOGLE_API_BASE_URL: `http://127.0.0.1:${fakePort}` },
}, async ({ base, openPage, sql }) => {
  const page = await openPage();
  let alerted = false;
  page.on('dialog', (dialog) => { alerted = true; dialog.dismiss(); });

  // A person whose address the mailbox knows.
  const ada = '5d1c0f4e-9a0b-4c3d-8e2f-1a2b3c4d5e6f';
  sql(`INSERT INTO persons (id, full_name, first_name, last_name, contacted, created_at, updated_at) VALUES
       ('${ada}', 'Ada Lovelace', 'Ada', 'Lovelace', 0, '2025-01-01 00:00:00', '2025-01-01 00:00:00');
       INSERT INTO person_emails (id, person_id, email, label, is_primary, created_at) VALUES
       ('6e2d1f5a-0b1c-4d3e-9f20-2b3c4d5e6f70', '${ada}', 'ada@example.org', 'work', 1, '2025-01-01 00:00:00');`);

  // Connect the account through the consent page.
  await page.goto(`${base}/settings/accounts`);
  await page.getByRole('link', { name: 'Connect Google account' }).click();
  await page.waitForURL((url) => url.pathname === '/settings/accounts' && url.searchParams.has('connected'));

  // The inbox: empty until synchronised; the label tree comes from Gmail.
  await page.goto(`${base}/emails`);
  check((await page.title()) === 'Email', `title: ${await page.title()}`);
  check(await page.locator('.email-labels').getByText('Engines').isVisible(), 'the label tree (Clients/Engines)');
  await page.getByRole('button', { name: 'Sync now' }).click();
  await page.getByText('Synchronisation started').waitFor();
  for (let i = 0; i < 50 && sql('SELECT COUNT(*) FROM email_messages') !== '4'; ++i) await page.waitForTimeout(100);
  check(sql('SELECT COUNT(*) FROM email_messages') === '4', 'the four messages are stored');
  await page.reload();
  const rows = page.locator('.email-row');
  check(await rows.count() === 3, `three inbox messages, got ${await rows.count()}`);
  check(await page.getByText('<img src=x onerror=alert(1)>').isVisible(), 'a subject that is markup shows as text');
  check(await page.locator('.email-row img').count() === 0, 'and makes no image');
  check(await page.getByText('Here are the numbers & the plan').isVisible(), 'entities decoded once');
  check(await page.locator('.email-group h2').first().innerText() === 'TODAY' ||
        (await page.locator('.email-group h2').first().innerText()).toLowerCase() === 'today', 'grouped by day');
  await shot(page, 'inbox');

  // Folders.
  await page.locator('a.folder[data-folder=sent]').click();
  await page.waitForURL((url) => url.searchParams.get('folder') === 'sent');
  check(await page.locator('.email-row').count() === 1, 'one sent message');
  check(await page.getByText('Re: Budget for the engine').isVisible(), 'the sent reply');
  await shot(page, 'sent');
  await page.locator('a.folder[data-folder=inbox]').click();
  await page.waitForURL((url) => url.searchParams.get('folder') === 'inbox');

  // Search swaps the list in place.
  await page.getByRole('searchbox', { name: 'Search e-mails' }).fill('newsletter');
  await page.getByRole('button', { name: 'Search' }).click();
  await page.waitForFunction(() => document.querySelectorAll('.email-row').length === 1);
  check(await page.getByText('Engine newsletter').isVisible(), 'the search result');
  await shot(page, 'search');

  // A message, its thread, and a link to a person.
  await page.goto(`${base}/emails?folder=all`);
  await page.locator('.email-row', { hasText: 'Budget for the engine' }).filter({ hasNotText: 'Re:' })
    .locator('a').first().click();
  await page.waitForURL(/\/emails\/[0-9a-f-]{36}$/);
  check(await page.locator('h1.email-subject').innerText() === 'Budget for the engine', 'the message page');
  check(await page.locator('.email-thread').getByText('Re: Budget for the engine').isVisible(), 'its thread');
  const linked = page.locator('#linked-contacts');
  check((await linked.innerText()).includes('Ada Lovelace'), 'the sender was linked by the sync');
  await page.getByPlaceholder('Name or address').fill('love');
  await page.locator('.person-choices').getByRole('button', { name: 'Link' }).click();
  await page.locator('#linked-contacts .badge', { hasText: 'mentioned' }).waitFor();
  check(sql(`SELECT COUNT(*) FROM email_person_links WHERE person_id = '${ada}' AND linked_by = 'manual'`) === '1',
    'the manual link is stored');
  await shot(page, 'detail');

  // The person's Gmail threads, live from the account.
  await page.goto(`${base}/people/${ada}`);
  const threads = page.locator('#person-emails .email-thread');
  await threads.first().waitFor();
  check(await threads.count() === 3, `three threads with Ada, got ${await threads.count()}`);
  check(await page.locator('#person-emails').getByText('<img src=x onerror=alert(1)>').isVisible(), 'markup as text');
  const budget = threads.filter({ hasText: 'Budget for the engine' });
  await budget.getByRole('button', { name: 'Log as interaction' }).click();
  await budget.getByText('Logged email as interaction with Ada Lovelace').waitFor();
  check(sql(`SELECT notes || '|' || source FROM interactions WHERE person_id = '${ada}'`) === 'Budget for the engine|email',
    'the interaction is stored');
  await shot(page, 'person');

  // Ignore the mailing list's domain: its thread goes at the next refresh.
  await page.goto(`${base}/settings/patterns`);
  await page.getByRole('textbox', { name: 'Address or domain' }).fill('  Lists.Example.com ');
  await page.getByRole('combobox', { name: 'Kind' }).selectOption('domain');
  await page.getByRole('button', { name: 'Ignore' }).click();
  await page.locator('.ignore-pattern[data-pattern="lists.example.com"]').waitFor();
  await shot(page, 'ignore_list');
  await page.goto(`${base}/people/${ada}`);
  await threads.first().waitFor();
  await page.locator('#person-emails').getByRole('button', { name: 'Refresh' }).click();
  await page.waitForFunction(() => document.querySelectorAll('#person-emails .email-thread').length === 2);
  check(await page.locator('#person-emails').getByText('Engine newsletter').count() === 0, 'the list thread is gone');
  await shot(page, 'person_ignored');
  if (alerted) fail('a dialog opened: markup in a subject ran');
});
