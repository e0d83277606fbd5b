// Shared harness for the headless-Chromium tests: it starts quorvella-server on
// a free port with a temporary HOME holding a config.yaml for a fresh SQLite
// database, opens pages in Chromium that collect console errors, and tears it
// all down again. Without Chromium the calling test is skipped (exit 0).
//
//   await runBrowserSpec({ usage, pass }, async (app) => {
//     app.sql('INSERT ...');                        // seed the fresh database
//     const page = await app.openPage({ ... });     // see openPage below
//     check(..., 'what went wrong');
//   });
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

// Settings the server would take from the environment instead of config.yaml.
const SERVER_ENV = ['DATABASE_TYPE', 'DATABASE_PATH', 'DB_HOST', 'DB_PORT', 'DB_NAME', 'DB_USER', 'DB_PASSWORD',
  'DATA_DIRECTORY', 'NETWORK_PORT', 'ENCRYPTION_KEY', 'DEBUG', 'QUORVELLA_BASE_DIR'];
const OUTSIDE_SERVICES = ['GOOGLE_API_BASE_URL', 'ANTHROPIC_BASE_URL', 'OPENAI_BASE_URL', 'GEMINI_BASE_URL',
  'BRAVE_SEARCH_BASE_URL', 'LISTEN_NOTES_BASE_URL', 'RELEASE_API_BASE_URL'];

export function fail(message) {
  throw new Error(message);
}
export function check(condition, message) {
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

// Runs in the page (nativeConfirm): the page's own confirmation dialog
// (ui.js) is answered through window.confirm with its question, so a test
// accepts or dismisses it like a native one ('dialog' events, acceptDialogs).
function answerConfirmThroughWindowConfirm() {
  const answer = (d) => {
    if (d.qvTestAnswering) return;
    d.qvTestAnswering = true;
    setTimeout(() => {
      const question = d.querySelector('#confirm-dialog-text')?.textContent || '';
      const yes = window.confirm(question);
      d.qvTestAnswering = false;
      d.querySelector(yes ? '[data-confirm-ok]' : 'button[value=cancel]').click();
    }, 0);
  };
  const observer = new MutationObserver(() => {
    document.querySelectorAll('dialog.confirm-dialog[open]').forEach(answer);
  });
  document.addEventListener('DOMContentLoaded', () => observer.observe(document.body,
    { subtree: true, childList: true, attributes: true, attributeFilter: ['open'] }));
}

// Runs one browser test and exits the process: 2 without a server path
// (printing `usage: node <usage>`), 0 when Chromium is missing ("SKIP") or
// `body` passes ("PASS: <pass>"), 1 when it throws or a page logged a console
// error ("FAIL", with the console errors and the tail of the server output).
//
// `env` adds to the server's environment (a fake's base address, say); every
// outside service otherwise points at a closed local port.
// `body(app)` runs once the server answers /health and gets
//   app.base        the server's address, e.g. http://127.0.0.1:40123
//   app.home        the temporary HOME (removed afterwards)
//   app.dbFile      the SQLite database the server created
//   app.sql(stmt)   runs statements through sqlite3, returns the trimmed output
//   app.browser     the Chromium browser, once the first page is open
//   app.openPage({ viewport, ignoreConsole, acceptDialogs, nativeConfirm })
//                   launches Chromium (--no-sandbox only as root) if needed and
//                   opens a page with a 30 s default timeout (a loaded CI machine). Console errors
//                   and page errors are collected, except console errors whose
//                   source URL is the site icon or passes `ignoreConsole(url)`;
//                   `acceptDialogs` accepts every confirm()/alert(); with
//                   `nativeConfirm` (the default) the page's own confirmation
//                   dialog asks through confirm() too.
//   app.consoleErrors  the errors collected so far
//
// `config` (optional) is YAML text added to the config.yaml the server starts
// with (further top-level sections or keys, e.g. a google section). With
// `firstRun` the server starts with no configuration at all, as on a fresh
// install (the setup wizard answers).
export async function runBrowserSpec({ usage, pass, env: extraEnv = {}, config = '', firstRun = false }, body) {
  const serverBin = process.argv[2];
  if (!serverBin) {
    console.error(`usage: node ${usage}`);
    process.exit(2);
  }
  if (!fs.existsSync(CHROMIUM)) {
    console.log(`SKIP: no Chromium at ${CHROMIUM}`);
    process.exit(0);
  }
  const { chromium } = await import('playwright-core');

  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-browser-'));
  fs.mkdirSync(path.join(home, '.quorvella'), { recursive: true });
  if (!firstRun) fs.writeFileSync(path.join(home, '.quorvella', 'config.yaml'), `database:\n  type: sqlite\n${config}`);
  const dbFile = path.join(home, 'Documents', 'Quorvella', 'quorvella.db');

  const env = { ...process.env, HOME: home, USERPROFILE: home };
  for (const name of SERVER_ENV) delete env[name];
  // No test reaches the internet: every outside service points at a closed
  // local port unless the test gives its own fake's address.
  for (const name of OUTSIDE_SERVICES) env[name] = 'http://127.0.0.1:9';
  env.RELEASE_DOCUMENT_URL = 'http://127.0.0.1:9/latest.json';
  Object.assign(env, extraEnv);

  // The schema's text functions and collation (triggers and indexes use
  // them), built beside the server.
  const extension = path.join(path.dirname(path.resolve(serverBin)), 'libqv_sqlite_unicode.so');
  const sqliteExtension = fs.existsSync(extension) ? ['-cmd', `.load ${extension}`] : [];

  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  let serverLog = '';
  const server = spawn(path.resolve(serverBin), ['--port', String(port), '--base-dir', repoRoot],
    { cwd: home, env, stdio: ['ignore', 'pipe', 'pipe'] });
  server.stdout.on('data', (d) => { serverLog += d; });
  server.stderr.on('data', (d) => { serverLog += d; });

  const consoleErrors = [];
  const app = {
    base,
    home,
    dbFile,
    browser: undefined,
    consoleErrors,
    sql: (statement) => execFileSync('sqlite3', [...sqliteExtension, dbFile, statement], { encoding: 'utf8' }).trim(),
    async openPage({ viewport, ignoreConsole = () => false, acceptDialogs = false, nativeConfirm = true } = {}) {
      app.browser ??= await chromium.launch({
        executablePath: CHROMIUM,
        headless: true,
        args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
      });
      const page = await app.browser.newPage(viewport ? { viewport } : undefined);
      page.setDefaultTimeout(30000);
      page.on('console', (msg) => {
        if (msg.type() !== 'error') return;
        const url = msg.location().url || '';
        if (url === `${base}/favicon.ico` || ignoreConsole(url)) return;
        consoleErrors.push(`${msg.text()} (${msg.location().url})`);
      });
      page.on('pageerror', (err) => consoleErrors.push(`page error: ${err.message}`));
      if (acceptDialogs) page.on('dialog', (dialog) => dialog.accept());
      if (nativeConfirm) await page.addInitScript(answerConfirmThroughWindowConfirm);
      return page;
    },
  };

  let exitCode = 0;
  try {
    await waitForHealth(base, server);
    await body(app);
    check(consoleErrors.length === 0, `console errors:\n  ${consoleErrors.join('\n  ')}`);
    console.log(`PASS: ${pass}`);
  } catch (err) {
    exitCode = 1;
    console.error(`FAIL: ${err.message}`);
    // Where in the spec it failed: the first stack lines outside node_modules.
    const where = String(err.stack || '').split('\n').filter((l) => l.includes('.spec.mjs')).slice(0, 3);
    if (where.length) console.error(`at:\n${where.join('\n')}`);
    if (consoleErrors.length) console.error(`console errors:\n  ${consoleErrors.join('\n  ')}`);
    console.error(`server output:\n${serverLog.slice(-4000)}`);
  } finally {
    if (app.browser) await app.browser.close();
    server.kill('SIGTERM');
    await new Promise((resolve) => {
      if (server.exitCode !== null) return resolve();
      const t = setTimeout(() => { server.kill('SIGKILL'); resolve(); }, 5000);
      server.on('exit', () => { clearTimeout(t); resolve(); });
    });
    fs.rmSync(home, { recursive: true, force: true });
  }
  process.exit(exitCode);
}

// The fake Google as a program (quorvella-fake-google with `args`), for specs
// of the Google features: resolves to its port; it stops when this process
// exits. GOOGLE_CONFIG is the config.yaml part that points the server's OAuth
// client at it (with a fixed encryption key for the throwaway installation);
// give the server GOOGLE_API_BASE_URL=http://127.0.0.1:<port> as well.
export async function startFakeGoogle(fakeBin, args) {
  const fake = spawn(path.resolve(fakeBin), args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let buffered = '';
    fake.stdout.on('data', (d) => {
      buffered += d;
      const m = buffered.match(/^PORT (\d+)$/m);
      if (m) resolve(Number(m[1]));
    });
    fake.on('exit', (code) => reject(new Error(`fake Google exited with ${code}`)));
  });
  process.on('exit', () => fake.kill('SIGTERM'));
  return port;
}
export const GOOGLE_CONFIG = [
  'google:',
  '  client_id: fake-client-id.apps.googleusercontent.com',
  '  client_secret: fake-client-secret',
  'encryption_key: cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=',
  '',
].join('\n');
