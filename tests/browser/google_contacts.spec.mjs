// Google Contacts in headless Chromium, as a new user meets them: connect an
// account through the (fake) consent page, import its contacts from the
// account list, open an imported person, push a local person to Google,
// delete a linked person with scope "both"; no console errors on the way.
// Screenshots are kept as artifacts.
//
//   node tests/browser/google_contacts.spec.mjs <quorvella-server> <quorvella-fake-google> [artifact dir]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { runBrowserSpec, check, startFakeGoogle, GOOGLE_CONFIG } from './harness.mjs';

const fakeBin = process.argv[3];
const artifactDir = process.argv[4] || path.join(os.tmpdir(), 'qv-browser-artifacts');
fs.mkdirSync(artifactDir, { recursive: true });
if (!fakeBin) {
  console.error('usage: node google_contacts.spec.mjs <quorvella-server> <quorvella-fake-google> [artifact dir]');
  process.exit(2);
}

const fakePort = await startFakeGoogle(fakeBin, ['--user', 'ann@example.com', '--name', 'Ann Example', '--contacts', '2']);

await runBrowserSpec({
  usage: 'google_contacts.spec.mjs <quorvella-server> <quorvella-fake-google> [artifact dir]',
  pass: `Google contacts in the browser (screenshots in ${artifactDir})`,
  config: GOOGLE_CONFIG,
  env: { GOOGLE_API_BASE_URL: `http://127.0.0.1:${fakePort}` },
}, async ({ base, openPage, sql }) => {
  const page = await openPage({ acceptDialogs: true });

  // Connect, then import the account's contacts from its row.
  await page.goto(`${base}/settings/accounts`);
  await page.getByRole('link', { name: 'Connect Google account' }).click();
  await page.waitForURL((url) => url.pathname === '/settings/accounts' && url.searchParams.has('connected'));
  await page.locator('tr.google-account').getByRole('button', { name: 'Sync contacts' }).click();
  const result = page.locator('#contacts-sync-result');
  await result.getByText('Synced 2 contacts from ann@example.com').waitFor();
  check((await result.innerText()).includes('Created: 2'), `the counters: ${await result.innerText()}`);
  check(sql("SELECT COUNT(*) FROM persons WHERE google_resource_name LIKE 'people/%'") === '2', 'two linked persons');
  check(sql("SELECT COUNT(*) FROM person_tags pt JOIN tags t ON t.id = pt.tag_id WHERE t.name = 'Friends'") === '2',
    'the label became a tag');
  await page.screenshot({ path: path.join(artifactDir, 'google_contacts_imported.png'), fullPage: true });

  // An imported person: the Google card names the account.
  const imported = sql("SELECT id FROM persons WHERE full_name = 'Contact 1 Person'");
  await page.goto(`${base}/people/${imported}`);
  const card = page.locator('section.google-contact');
  check((await card.innerText()).includes('ann@example.com'), `the link: ${await card.innerText()}`);
  check(await card.getByRole('button', { name: 'Push to Google' }).count() === 0, 'a linked person is not pushed');
  await page.screenshot({ path: path.join(artifactDir, 'google_contacts_person.png'), fullPage: true });

  // A local person pushed to the account.
  sql("INSERT INTO persons (id, full_name, first_name, last_name, created_at, updated_at) VALUES " +
    "('11111111-2222-4333-8444-555555555555', 'Lia Local', 'Lia', 'Local', '2024-01-01 00:00:00', '2024-01-01 00:00:00')");
  await page.goto(`${base}/people/11111111-2222-4333-8444-555555555555`);
  await page.locator('section.google-contact').getByRole('button', { name: 'Push to Google' }).click();
  await page.locator('#google-sync-status').getByText('Successfully pushed Lia Local to Google Contacts').waitFor();
  check(sql("SELECT google_resource_name LIKE 'people/%' FROM persons WHERE full_name = 'Lia Local'") === '1',
    'the pushed person is linked');
  await page.screenshot({ path: path.join(artifactDir, 'google_contacts_pushed.png'), fullPage: true });

  // Delete the imported person in both places.
  await page.goto(`${base}/people/${imported}`);
  await page.getByRole('button', { name: 'Delete' }).first().click();
  await page.getByLabel('Both').check();
  await page.screenshot({ path: path.join(artifactDir, 'google_contacts_delete.png'), fullPage: true });
  await page.locator('.modal').getByRole('button', { name: 'Delete' }).click();
  await page.waitForURL((url) => url.pathname === '/people');
  check(sql(`SELECT COUNT(*) FROM persons WHERE id = '${imported}'`) === '0', 'deleted here');
  // Google no longer has it: a new sync finds one contact of the first two, and the pushed one.
  await page.goto(`${base}/settings/accounts`);
  await page.locator('tr.google-account').getByRole('button', { name: 'Sync contacts' }).click();
  await page.locator('#contacts-sync-result').getByText('Synced 2 contacts from ann@example.com').waitFor();
  check(sql("SELECT COUNT(*) FROM persons WHERE full_name = 'Contact 1 Person'") === '0', 'not imported again');
  await page.screenshot({ path: path.join(artifactDir, 'google_contacts_after_delete.png'), fullPage: true });
});
