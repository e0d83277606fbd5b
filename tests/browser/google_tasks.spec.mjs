// Google Tasks in headless Chromium, as a new user meets them: connect a
// Google account (the fake, with the lists Work and Home), sync them onto the
// task page, drag the lists into another order, complete a task and move one
// to the other list; no console errors on the way. Screenshots are kept as
// artifacts.
//
//   node tests/browser/google_tasks.spec.mjs <quorvella-server> <quorvella-fake-google> [artifact dir]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { runBrowserSpec, check, startFakeGoogle, GOOGLE_CONFIG } from './harness.mjs';

const fakeBin = process.argv[3];
const artifactDir = process.argv[4] || path.join(os.tmpdir(), 'qv-browser-artifacts');
fs.mkdirSync(artifactDir, { recursive: true });
if (!fakeBin) {
  console.error('usage: node google_tasks.spec.mjs <quorvella-server> <quorvella-fake-google> [artifact dir]');
  process.exit(2);
}
const fakePort = await startFakeGoogle(fakeBin, ['--user', 'ann@example.com', '--name', 'Ann Example', '--task-lists', '1']);

await runBrowserSpec({
  usage: 'google_tasks.spec.mjs <quorvella-server> <quorvella-fake-google> [artifact dir]',
  pass: `Google Tasks in the browser (screenshots in ${artifactDir})`,
  config: GOOGLE_CONFIG,
  env: { GOOGLE_API_BASE_URL: `http://127.0.0.1:${fakePort}` },
}, async ({ base, openPage, sql }) => {
  const page = await openPage({ acceptDialogs: true });

  // Connect the Google account.
  await page.goto(`${base}/settings/accounts`);
  await page.getByRole('link', { name: 'Connect Google account' }).click();
  await page.waitForURL((url) => url.pathname === '/settings/accounts' && url.searchParams.has('connected'));

  // Sync onto the task page: both lists, by name until an order is saved.
  await page.goto(`${base}/tasks`);
  await page.getByRole('button', { name: 'Sync Google Tasks' }).click();
  await page.getByText('Synced 5 tasks').waitFor();
  const lists = page.locator('#google-task-lists .google-task-list');
  await page.locator('.google-task-list[data-list-id="list-work"] .google-task-title', { hasText: 'Call Ada' }).waitFor();
  const listOrder = async () => lists.evaluateAll((els) => els.map((el) => el.dataset.listId).join(','));
  check((await listOrder()) === 'list-home,list-work', `lists by name: ${await listOrder()}`);
  check((await page.locator('.google-task-list[data-list-id="list-work"]').innerText()).includes('Slides'),
    'the subtask is under its task');
  check(sql("SELECT COUNT(*) FROM tasks WHERE google_task_id IS NOT NULL") === '5', 'five copies');
  await page.screenshot({ path: path.join(artifactDir, 'google_tasks_synced.png'), fullPage: true });

  // Drag Work above Home: the order is saved and kept on reload.
  const handle = page.locator('.google-task-list[data-list-id="list-work"] .drag-handle');
  const target = await page.locator('.google-task-list[data-list-id="list-home"] h3').boundingBox();
  const from = await handle.boundingBox();
  await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
  await page.mouse.down();
  for (let i = 1; i <= 10; i++) {
    await page.mouse.move(from.x + from.width / 2, from.y + (target.y - 5 - from.y) * (i / 10));
  }
  await page.mouse.up();
  await page.getByText('List order saved.').waitFor();
  check(sql("SELECT value FROM settings WHERE key = 'task_list_order'") === '["list-work","list-home"]',
    `saved order: ${sql("SELECT value FROM settings WHERE key = 'task_list_order'")}`);
  await page.reload();
  await page.locator('.google-task-list[data-list-id="list-work"]').waitFor();
  check((await listOrder()) === 'list-work,list-home', `saved order shown: ${await listOrder()}`);

  // Complete "Call Ada" in Google: after the sync it leaves the panel and its copy is completed.
  await page.locator('#google-task-lists').getByRole('checkbox', { name: 'Complete Call Ada' }).check();
  await page.locator('.google-task[data-task-id="task-call"]').waitFor({ state: 'detached' });
  check(sql("SELECT status FROM tasks WHERE google_task_id = 'task-call'") === 'completed', 'the copy is completed');

  // Move "Book venue" to Home.
  await page.locator('.google-task-list[data-list-id="list-work"] .google-task', { hasText: 'Book venue' })
    .locator('select').selectOption({ label: 'Home' });
  await page.locator('.google-task-list[data-list-id="list-home"] .google-task-title', { hasText: 'Book venue' }).waitFor();
  check(sql("SELECT google_list_id FROM tasks WHERE title = 'Book venue' AND status = 'pending'") === 'list-home',
    'the copy is in Home');
  check(sql("SELECT COUNT(*) FROM tasks WHERE title = 'Book venue' AND status = 'pending'") === '1', 'once');
  await page.screenshot({ path: path.join(artifactDir, 'google_tasks_after_edits.png'), fullPage: true });
});
