// Google accounts in headless Chromium, as a new user meets them: the
// accounts page, connecting an account through the (fake) Google consent
// page, the account in the list, switching it off, disconnecting it; no
// console errors on the way. Screenshots are kept as artifacts.
//
//   node tests/browser/google_accounts.spec.mjs <quorvella-server> <quorvella-fake-google> [artifact dir]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { runBrowserSpec, check, fail, startFakeGoogle, GOOGLE_CONFIG } from './harness.mjs';

const fakeBin = process.argv[3];
const artifactDir = process.argv[4] || path.join(os.tmpdir(), 'qv-browser-artifacts');
fs.mkdirSync(artifactDir, { recursive: true });
if (!fakeBin) {
  console.error('usage: node google_accounts.spec.mjs <quorvella-server> <quorvella-fake-google> [artifact dir]');
  process.exit(2);
}

// The fake Google runs until its standard input closes.
const fakePort = await startFakeGoogle(fakeBin, ['--user', 'ann@example.com', '--name', 'Ann Example', '--messages', '3']);

await runBrowserSpec({
  usage: 'google_accounts.spec.mjs <quorvella-server> <quorvella-fake-google> [artifact dir]',
  pass: `Google accounts in the browser (screenshots in ${artifactDir})`,
  config: GOOGLE_CONFIG,
  env: { GOOGLE_API_BASE_URL: `http://127.0.0.1:${fakePort}` },
}, async ({ base, openPage, sql }) => {
  const page = await openPage({ acceptDialogs: true });
  const port = new URL(base).port;

  // No account yet.
  await page.goto(`${base}/settings/accounts`);
  check((await page.title()) === 'Google accounts', `page title: ${await page.title()}`);
  check(await page.getByText('No Google account is connected.').isVisible(), 'the empty list');
  await page.screenshot({ path: path.join(artifactDir, 'google_accounts_empty.png'), fullPage: true });

  // Connect: the consent page sends the browser straight back to the callback on this server's port.
  await page.getByRole('link', { name: 'Connect Google account' }).click();
  await page.waitForURL((url) => url.pathname === '/settings/accounts' && url.searchParams.has('connected'));
  const landed = new URL(page.url());
  check(landed.port === port, `back on the port the server answers on: ${landed.href}`);
  check(landed.searchParams.get('connected') === 'ann@example.com', `connected: ${landed.search}`);
  check(await page.getByText('Connected ann@example.com.').isVisible(), 'the connection message');
  const row = page.locator('tr.google-account', { hasText: 'ann@example.com' });
  check(await row.count() === 1, 'the account is listed');
  check((await row.innerText()).includes('Ann Example'), 'with its name');
  const toggle = row.getByRole('switch');
  check((await toggle.getAttribute('aria-checked')) === 'true', 'the new account is active');
  check(sql("SELECT email || '|' || is_active FROM google_accounts") === 'ann@example.com|1', 'the stored row');
  await page.screenshot({ path: path.join(artifactDir, 'google_accounts_connected.png'), fullPage: true });

  // Switch it off and on again; the list is swapped in place.
  await toggle.click();
  await page.waitForFunction(() => document.querySelector('tr.google-account [role=switch]')?.getAttribute('aria-checked') === 'false');
  check(sql('SELECT is_active FROM google_accounts') === '0', 'switched off in the database');
  check(new URL(page.url()).pathname === '/settings/accounts', 'still on the page');
  await page.screenshot({ path: path.join(artifactDir, 'google_accounts_off.png'), fullPage: true });
  await page.locator('tr.google-account [role=switch]').click();
  await page.waitForFunction(() => document.querySelector('tr.google-account [role=switch]')?.getAttribute('aria-checked') === 'true');

  // Disconnect (the confirmation is accepted): the list is empty again and so is the table.
  await page.locator('tr.google-account').getByRole('button', { name: 'Disconnect' }).click();
  await page.getByText('No Google account is connected.').waitFor();
  check(sql('SELECT COUNT(*) FROM google_accounts') === '0', 'the row is gone');
  await page.screenshot({ path: path.join(artifactDir, 'google_accounts_disconnected.png'), fullPage: true });
  if (page.url().includes('/auth/')) fail(`left the page: ${page.url()}`);
});
