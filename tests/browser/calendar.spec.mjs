// The calendar in headless Chromium, as a new user meets it: connect a
// Google account (the fake, with three meetings), choose the display zone,
// sync, look at today's, the week's and the month's meetings, create an
// event, open it, log it as an interaction and delete it; no console errors
// on the way. Screenshots of the week and month views are kept as artifacts.
//
//   node tests/browser/calendar.spec.mjs <quorvella-server> <quorvella-fake-google> [artifact dir]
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
  console.error('usage: node calendar.spec.mjs <quorvella-server> <quorvella-fake-google> [artifact dir]');
  process.exit(2);
}

const fake = spawn(path.resolve(fakeBin), ['--user', 'ann@example.com', '--name', 'Ann Example', '--meetings', '1'],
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

const day = (offset) => {
  const d = new Date();
  d.setUTCDate(d.getUTCDate() + offset);
  return d.toISOString().slice(0, 10);
};

await runBrowserSpec({
  usage: 'calendar.spec.mjs <quorvella-server> <quorvella-fake-google> [artifact dir]',
  pass: `Calendar in the browser (screenshots in ${artifactDir})`,
  config,
  env: { GOOGLE_API_BASE_URL: `http://127.0.0.1:${fakePort}` },
}, async ({ base, openPage, sql }) => {
  const page = await openPage({ acceptDialogs: true });

  // Connect the Google account and add Bob, who is invited to every meeting.
  await page.goto(`${base}/settings/accounts`);
  await page.getByRole('link', { name: 'Connect Google account' }).click();
  await page.waitForURL((url) => url.pathname === '/settings/accounts' && url.searchParams.has('connected'));
  sql("INSERT INTO persons (id, full_name, first_name, last_name) VALUES ('11111111-1111-4111-8111-111111111111', 'Bob Builder', 'Bob', 'Builder')");
  sql("INSERT INTO person_emails (id, person_id, email, label, is_primary) VALUES ('22222222-2222-4222-8222-222222222222', '11111111-1111-4111-8111-111111111111', 'bob@example.com', 'work', 1)");

  // The zone.
  await page.goto(`${base}/calendar`);
  check((await page.title()) === 'Calendar', `page title: ${await page.title()}`);
  await page.locator('#timezone').selectOption('UTC');
  await page.locator('#timezone-form button[type=submit]').click();
  await page.getByText('Timezone saved').waitFor();
  check(sql('SELECT timezone FROM calendar_settings') === 'UTC', 'the zone is stored');

  // Sync the last 30 days: the past meeting and the one running now; the stranger is queued.
  await page.locator('#sync-button').click();
  await page.getByText('Synced 2 events; 1 new pending contacts.').waitFor();
  check(sql("SELECT email || '|' || occurrence_count FROM pending_contacts") === 'stranger@example.com|1', 'pending contact');

  // Today.
  await page.getByRole('button', { name: 'Today' }).click();
  await page.locator('.event-list h3', { hasText: 'Standup' }).waitFor();
  check((await page.locator('.event-list').innerText()).includes('1 known'), 'Bob is known');

  // The week: tomorrow's planning.
  await page.locator('#week-tab').click();
  await page.locator(`.day-column[data-date="${day(1)}"]`, { hasText: 'Planning' }).waitFor();
  await page.screenshot({ path: path.join(artifactDir, 'calendar_week.png'), fullPage: true });

  // The month: every meeting of this month, past days included.
  await page.locator('#month-tab').click();
  await page.locator('.month-grid').waitFor();
  for (const [offset, name] of [[-3, 'Project sync'], [0, 'Standup'], [1, 'Planning']]) {
    if (day(offset).slice(0, 7) !== day(0).slice(0, 7)) continue;
    const cell = page.locator(`.month-grid td[data-date="${day(offset)}"]`);
    check((await cell.innerText()).includes(name), `${name} on ${day(offset)}`);
  }
  await page.screenshot({ path: path.join(artifactDir, 'calendar_month.png'), fullPage: true });

  // Create an event for tomorrow afternoon with Bob.
  const form = page.locator('#event-form');
  await form.locator('input[name=title]').fill('Coffee with Bob');
  await form.locator('input[name=date]').fill(day(1));
  await form.locator('input[name=start_time]').fill('15:00');
  await form.locator('input[name=end_time]').fill('15:30');
  await form.locator('input[name=guests]').fill('bob@example.com');
  await form.locator('button[type=submit]').click();
  await page.getByText('Event created successfully').waitFor();
  const googleId = sql("SELECT google_event_id FROM calendar_events WHERE summary = 'Coffee with Bob'");
  check(googleId.length > 0, 'the new event is stored');

  // Open it from the week view, log it, delete it.
  await page.locator('#week-tab').click();
  await page.locator('.day-column a', { hasText: 'Coffee with Bob' }).click();
  const detail = page.locator('.event-detail');
  await detail.waitFor();
  check((await detail.innerText()).includes('Bob Builder'), 'the detail names Bob');
  await detail.getByRole('button', { name: 'Log as interaction' }).click();
  await page.locator('.log-result', { hasText: 'Logged 1 interaction.' }).waitFor();
  check(sql(`SELECT person_name || '|' || medium FROM interactions WHERE calendar_event_id = '${googleId}'`) === 'Bob Builder|meeting',
    'the interaction');
  await detail.getByRole('button', { name: 'Delete event' }).click();
  await page.getByText('Event deleted.').waitFor();
  check(sql(`SELECT COUNT(*) FROM calendar_events WHERE google_event_id = '${googleId}'`) === '0', 'the row is gone');
});
