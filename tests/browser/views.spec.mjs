// Saved views in headless Chromium: the six default views of a fresh start,
// applying one, saving the current state of a list as a view, editing and
// deleting views, with no console errors on the way.
//
//   node tests/browser/views.spec.mjs <path to quorvella-server>
//
// The server runs on a free port with a temporary HOME holding a config.yaml
// for a fresh SQLite database. Without Chromium the test is skipped.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const serverBin = process.argv[2];
const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

if (!serverBin) {
  console.error('usage: node views.spec.mjs <quorvella-server>');
  process.exit(2);
}
if (!fs.existsSync(CHROMIUM)) {
  console.log(`SKIP: no Chromium at ${CHROMIUM}`);
  process.exit(0);
}
const { chromium } = await import('playwright-core');

function fail(message) {
  throw new Error(message);
}
function check(condition, message) {
  if (!condition) fail(message);
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitForHealth(base, server) {
  const deadline = Date.now() + 30000;
  while (Date.now() < deadline) {
    if (server.exitCode !== null) fail(`quorvella-server exited with ${server.exitCode}`);
    try {
      const res = await fetch(`${base}/health`);
      if (res.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  fail('quorvella-server did not answer /health within 30 s');
}

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-browser-'));
fs.mkdirSync(path.join(home, '.quorvella'), { recursive: true });
fs.writeFileSync(path.join(home, '.quorvella', 'config.yaml'), 'database:\n  type: sqlite\n');

const env = { ...process.env, HOME: home, USERPROFILE: home };
for (const name of ['DATABASE_TYPE', 'DATABASE_PATH', 'DB_HOST', 'DB_PORT', 'DB_NAME', 'DB_USER', 'DB_PASSWORD',
  'DATA_DIRECTORY', 'NETWORK_PORT', 'ENCRYPTION_KEY', 'DEBUG', 'QUORVELLA_BASE_DIR']) delete env[name];

const port = await freePort();
const base = `http://127.0.0.1:${port}`;
let serverLog = '';
const server = spawn(path.resolve(serverBin), ['--port', String(port), '--base-dir', repoRoot],
  { cwd: home, env, stdio: ['ignore', 'pipe', 'pipe'] });
server.stdout.on('data', (d) => { serverLog += d; });
server.stderr.on('data', (d) => { serverLog += d; });

let browser;
const consoleErrors = [];
let exitCode = 0;
try {
  await waitForHealth(base, server);

  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
  });
  const page = await browser.newPage();
  page.setDefaultTimeout(10000);
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    // The lists a view opens, and the site icon, are other areas' pages.
    const url = msg.location().url || '';
    if (url.startsWith(`${base}/people`) || url.startsWith(`${base}/organizations`) || url === `${base}/favicon.ico`) return;
    consoleErrors.push(`${msg.text()} (${msg.location().url})`);
  });
  page.on('pageerror', (err) => consoleErrors.push(`page error: ${err.message}`));
  page.on('dialog', (dialog) => dialog.accept());

  const row = (name) => page.locator('tr.view-row', { has: page.getByRole('link', { name, exact: true }) });
  const groupNames = (id) => page.locator(`#${id} tr.view-row a.view-apply`).allInnerTexts();
  // Opens a view from the list page and waits for the list it leads to.
  async function applyView(name) {
    await page.goto(`${base}/views`);
    await row(name).getByRole('link', { name, exact: true }).click();
    await page.waitForURL((url) => url.pathname === '/people' || url.pathname === '/organizations');
    return new URL(page.url());
  }

  // A fresh start holds the six default views.
  await page.goto(`${base}/views`);
  check((await page.title()) === 'Saved Views', 'list page title');
  const people = await groupNames('person-views');
  const orgs = await groupNames('org-views');
  check(JSON.stringify(people) === JSON.stringify(['Active People', 'All People', 'VIP People']), `person views: ${people}`);
  check(JSON.stringify(orgs) === JSON.stringify(['All Organizations', 'Companies', 'Investment Firms']),
    `organization views: ${orgs}`);
  check((await row('All People').innerText()).includes('Default'), 'All People is the default');

  // Applying a view opens its list with the view's parameters.
  let url = await applyView('Investment Firms');
  check(url.href === `${base}/organizations?org_type=investment_firm&sort_by=name&sort_order=asc`, `applied: ${url.href}`);
  url = await applyView('All People');
  check(url.href === `${base}/people?sort_by=full_name&sort_order=asc`, `applied: ${url.href}`);

  // Save the current state of the people list as a new default view.
  await page.goto(`${base}/views/new?entity_type=person&q=${encodeURIComponent('Ann & Bo')}&tag_id=&sort_by=full_name&sort_order=desc`);
  check((await page.title()) === 'Save Current View', 'new view form title');
  check((await page.locator('.view-summary').innerText()).includes('q: Ann & Bo'), 'the form shows the filter');
  await page.fill('#view-name', 'Ann and Bo');
  await page.check('#view-is-default');
  await page.getByRole('button', { name: 'Save view' }).click();
  await page.waitForURL(`${base}/people`);

  await page.goto(`${base}/views`);
  check((await row('Ann and Bo').innerText()).includes('Default'), 'the new view is the default');
  check(!(await row('All People').innerText()).includes('Default'), 'the old default gave up the flag');
  check((await row('All Organizations').innerText()).includes('Default'), 'the other list keeps its default');
  url = await applyView('Ann and Bo');
  check(url.search === '?q=Ann%20%26%20Bo&sort_by=full_name&sort_order=desc', `encoded address: ${url.search}`);
  check(url.searchParams.get('q') === 'Ann & Bo', 'the list receives the search unchanged');

  // Edit the view: a new name, a narrower search.
  await page.goto(`${base}/views`);
  await row('Ann and Bo').getByRole('link', { name: 'Edit' }).click();
  await page.waitForURL(/\/views\/[0-9a-f-]{36}\/edit$/);
  check((await page.title()) === 'Edit View: Ann and Bo', 'edit form title');
  check((await page.inputValue('#view-q')) === 'Ann & Bo', 'edit form shows the search');
  check(await page.isChecked('#view-is-default'), 'edit form shows the default flag');
  await page.fill('#view-name', 'Only Ann');
  await page.fill('#view-q', 'Ann');
  await page.getByRole('button', { name: 'Save changes' }).click();
  await page.waitForURL(`${base}/views`);
  await page.waitForFunction(() => document.title === 'Saved Views');
  check(await row('Only Ann').count() === 1, 'renamed view listed');
  check((await row('Only Ann').innerText()).includes('Default'), 'the pre-checked box keeps the default');
  url = await applyView('Only Ann');
  check(url.searchParams.get('q') === 'Ann' && url.searchParams.get('sort_order') === 'desc', `edited view: ${url.search}`);

  // Delete a default view.
  await page.goto(`${base}/views`);
  await row('VIP People').getByRole('button', { name: 'Delete' }).click();
  await page.waitForFunction(() => ![...document.querySelectorAll('a.view-apply')].some((a) => a.textContent === 'VIP People'));
  await page.reload();
  check(await row('VIP People').count() === 0, 'the delete is stored');
  check(await row('Only Ann').count() === 1, 'other views stay');

  check(consoleErrors.length === 0, `console errors:\n  ${consoleErrors.join('\n  ')}`);
  console.log('PASS: saved views in the browser');
} catch (err) {
  exitCode = 1;
  console.error(`FAIL: ${err.message}`);
  if (consoleErrors.length) console.error(`console errors:\n  ${consoleErrors.join('\n  ')}`);
  console.error(`server output:\n${serverLog.slice(-4000)}`);
} finally {
  if (browser) await browser.close();
  server.kill('SIGTERM');
  await new Promise((resolve) => {
    if (server.exitCode !== null) return resolve();
    const t = setTimeout(() => { server.kill('SIGKILL'); resolve(); }, 5000);
    server.on('exit', () => { clearTimeout(t); resolve(); });
  });
  fs.rmSync(home, { recursive: true, force: true });
}
process.exit(exitCode);
