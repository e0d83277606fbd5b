// The dashboard in headless Chromium, as a new user meets it: connect a
// Google account (the fake, with three meetings and two task lists), see
// today's birthday in the headline, pull the Google tasks, open a task's
// detail and the subtask form, add a task through its dialog, step the
// schedule to the next day (which reads the coming weeks from Google), switch
// the calendar between its four views, open a meeting and add its unknown
// guest as a person, and drag a section to the front (the order survives a
// reload); no console errors on the way. Screenshots at
// desktop width and at 390 px are kept as artifacts.
//
//   node tests/browser/dashboard.spec.mjs <quorvella-server> <quorvella-fake-google> [artifact dir]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { runBrowserSpec, check } from './harness.mjs';

const fakeBin = process.argv[3];
const artifactDir = process.argv[4] || path.join(os.tmpdir(), 'qv-browser-artifacts');
fs.mkdirSync(artifactDir, { recursive: true });
if (!fakeBin) {
  console.error('usage: node dashboard.spec.mjs <quorvella-server> <quorvella-fake-google> [artifact dir]');
  process.exit(2);
}

const fake = spawn(path.resolve(fakeBin), ['--user', 'ann@example.com', '--name', 'Ann Example', '--meetings', '1', '--tasks', '1'],
  { stdio: ['pipe', 'pipe', 'inherit'] });
const fakePort = await new Promise((resolve, reject) => {
  const lines = readline.createInterface({ input: fake.stdout });
  lines.on('line', (line) => { if (line.startsWith('PORT ')) resolve(Number(line.slice(5))); });
  fake.on('exit', (code) => reject(new Error(`fake Google exited with ${code}`)));
});
process.on('exit', () => fake.kill('SIGTERM'));

const config = [
  'google:',
  '  client_id: fake-client-id.apps.googleusercontent.com',
  '  client_secret: fake-client-secret',
  'encryption_key: cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=',
  '',
].join('\n');

await runBrowserSpec({
  usage: 'dashboard.spec.mjs <quorvella-server> <quorvella-fake-google> [artifact dir]',
  pass: `Dashboard in the browser (screenshots in ${artifactDir})`,
  config,
  env: { GOOGLE_API_BASE_URL: `http://127.0.0.1:${fakePort}` },
}, async ({ base, openPage, sql }) => {
  const page = await openPage({ acceptDialogs: true });
  await page.goto(`${base}/settings/accounts`);
  await page.getByRole('link', { name: 'Connect Google account' }).click();
  await page.waitForURL((url) => url.pathname === '/settings/accounts' && url.searchParams.has('connected'));
  // Cara's birthday is today (the server's date), Dan's in three days.
  sql("INSERT INTO persons (id, full_name, first_name, last_name, birthday) VALUES " +
    "('33333333-3333-4333-8333-333333333333', 'Cara Cake', 'Cara', 'Cake', '1990' || strftime('-%m-%d', 'now', 'localtime'))," +
    "('44444444-4444-4444-8444-444444444444', 'Dan Later', 'Dan', 'Later', strftime('%Y-%m-%d', 'now', 'localtime', '+3 days', '-30 years'))");

  await page.goto(`${base}/`);
  check((await page.title()) === 'Dashboard - Quorvella', `page title: ${await page.title()}`);
  const headline = await page.locator('#birthdays-headline').innerText();
  check(headline.includes('Cara Cake') && headline.includes('turns 3'), `headline: ${headline}`);
  check(headline.includes('Dan Later') && headline.includes('in 3 days'), `headline: ${headline}`);
  await page.locator('#today-widget .today-widget').waitFor();
  await page.locator('#mini-calendar .mini-calendar').waitFor();

  // Pull the Google tasks: the board shows both lists, the undated task only there.
  await page.locator('#tasks-kanban-content .tasks-board').waitFor();
  await page.locator('#dashboard-sync-tasks').click();
  await page.locator('#dashboard-sync-result', { hasText: 'Synced 4 tasks from 2 lists' }).waitFor();
  await page.locator('#tasks-kanban-content .board-list h3', { hasText: 'Home' }).waitFor();
  await page.locator('#tasks-panel-content .overdue-column', { hasText: 'File the report' }).waitFor();
  check((await page.locator('#tasks-kanban-content').innerText()).includes('Fix the shelf'), 'the undated task is on the board');
  check(!(await page.locator('#tasks-widget-content').innerText()).includes('Fix the shelf'), 'not among the due tasks');

  // A task's detail is read from Google in a dialog that takes focus; from it, the
  // subtask form; Escape closes it.
  await page.locator('#tasks-kanban-content .task-open', { hasText: 'Fix the shelf' }).click();
  const dialog = page.locator('#dashboard-modal [role="dialog"][aria-modal="true"]');
  await dialog.locator('h3', { hasText: 'Fix the shelf' }).waitFor();
  check((await dialog.innerText()).includes('No due date'), 'the undated task says so');
  await dialog.getByRole('button', { name: 'Add subtask' }).click();
  await dialog.locator('h3', { hasText: 'Add subtask' }).waitFor();
  await page.waitForFunction(() => document.activeElement && document.activeElement.name === 'title');
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });

  // A new task through the add-task dialog: it reaches Google and the board after the pull.
  await page.locator('#dashboard-add-task').click();
  await dialog.locator('h3', { hasText: 'Add task' }).waitFor();
  check(await dialog.locator('select[name=list_id] option').count() === 2, 'both Google lists offered');
  await dialog.locator('input[name=title]').fill('Water the plants');
  await dialog.getByRole('button', { name: 'Add task' }).click();
  await dialog.waitFor({ state: 'detached' });
  await page.locator('#tasks-kanban-content .task-open', { hasText: 'Water the plants' }).waitFor();

  // The next day of the schedule reads the coming 60 days from Google into the store.
  await page.locator('#schedule-widget .schedule-widget').waitFor();
  await page.locator('#schedule-widget button[aria-label="Next day"]').click();
  await page.locator('#schedule-widget h3', { hasNotText: 'Today' }).waitFor();

  // The four views; the schedule lists tomorrow's planning meeting.
  const views = page.locator('#dashboard-sections .view-switch').first();
  for (const [name, cls] of [['Day', '.day-view'], ['Month', '.month-view-large'], ['Schedule', '.schedule-view'],
    ['Week', '.week-view']]) {
    await views.getByRole('button', { name, exact: true }).click();
    await page.locator(`#calendar-view-content ${cls}`).waitFor();
  }
  await views.getByRole('button', { name: 'Schedule', exact: true }).click();
  const planning = page.locator('#calendar-view-content .schedule-view .event-open', { hasText: 'Planning' });
  await planning.waitFor();
  await views.getByRole('button', { name: 'Week', exact: true }).click();
  await page.locator('#calendar-view-content .week-view').waitFor();
  await page.screenshot({ path: path.join(artifactDir, 'dashboard_desktop.png'), fullPage: true });

  // Bob is invited but no contact yet: add him from the meeting.
  await views.getByRole('button', { name: 'Schedule', exact: true }).click();
  await planning.click();
  const modal = page.locator('#dashboard-modal .dash-modal');
  await modal.waitFor();
  check((await modal.innerText()).includes('Guests (0 known)'), 'Bob is unknown');
  await modal.locator('li', { hasText: 'bob@example.com' }).getByRole('button', { name: 'Add as person' }).click();
  const form = modal.locator('form.quick-add-person');
  await form.waitFor();
  check(await form.locator('input[name=first_name]').inputValue() === 'Bob', 'first name from the guest');
  check(await form.locator('input[name=last_name]').inputValue() === 'Builder', 'last name from the guest');
  await form.getByRole('button', { name: 'Add person' }).click();
  await form.getByText('Added Bob Builder to Quorvella').waitFor();
  check(sql("SELECT COUNT(*) FROM persons p JOIN person_emails e ON e.person_id = p.id WHERE p.full_name = 'Bob Builder' AND e.email = 'bob@example.com'") === '1',
    'Bob is stored with his address');
  await modal.getByRole('button', { name: 'Close' }).click();
  await modal.waitFor({ state: 'detached' });

  // Drag the schedule section before today's; the order is saved and kept.
  const handle = page.locator('.dash-section[data-section-id="schedule"] .section-handle');
  const target = page.locator('.dash-section[data-section-id="today"] .section-handle');
  await page.evaluate(() => window.scrollTo(0, 0));
  const from = await handle.boundingBox();
  const to = await target.boundingBox();
  await page.mouse.move(from.x + 20, from.y + from.height / 2);
  await page.mouse.down();
  for (let i = 1; i <= 12; i++) {
    await page.mouse.move(from.x + 20 + ((to.x + 10 - from.x - 20) * i) / 12, from.y + ((to.y + 4 - from.y) * i) / 12);
  }
  await page.mouse.up();
  await page.waitForFunction(() => document.querySelector('#dashboard-sections > .dash-section').getAttribute('data-section-id') === 'schedule');
  for (let i = 0; i < 50 && !sql("SELECT value FROM settings WHERE key = 'dashboard_section_order'").startsWith('["schedule"'); i++) {
    await page.waitForTimeout(100);
  }
  const saved = sql("SELECT value FROM settings WHERE key = 'dashboard_section_order'");
  check(saved.startsWith('["schedule","today"'), `saved order: ${saved}`);
  await page.reload();
  const first = await page.locator('#dashboard-sections > .dash-section').first().getAttribute('data-section-id');
  check(first === 'schedule', `first section after reload: ${first}`);

  // A phone.
  const phone = await openPage({ viewport: { width: 390, height: 844 } });
  await phone.goto(`${base}/`);
  await phone.locator('#calendar-view-content .week-view').waitFor();
  await phone.locator('#today-widget .today-widget').waitFor();
  await phone.screenshot({ path: path.join(artifactDir, 'dashboard_390.png'), fullPage: true });
});
