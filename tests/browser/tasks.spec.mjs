// A first-time user's pass through /tasks in headless Chromium: create lists
// and tasks with subtasks, complete one, make one recurring and generate its
// next occurrence, run a pomodoro timer through pause, resume and stop, and
// add a time entry by hand, then add a reminder from a person's page, with no
// console errors on the way. Screenshots of the task page are kept as artifacts.
//
//   node tests/browser/tasks.spec.mjs <path to quorvella-server> [artifact folder]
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
  usage: 'tasks.spec.mjs <quorvella-server> [artifact folder]',
  pass: `the task page in the browser (screenshots in ${artifactDir})`,
}, async ({ base, sql, openPage }) => {
  fs.mkdirSync(artifactDir, { recursive: true });
  const page = await openPage({ viewport: { width: 1280, height: 900 }, acceptDialogs: true });

  const item = (title) => page.locator('#tasks-list .task-item', { has: page.locator('.task-title', { hasText: title }) });
  const message = page.locator('#task-message');
  const waitForMessage = async (text) => {
    await page.waitForFunction((t) => document.getElementById('task-message')?.textContent.includes(t), text);
  };

  // The page, reached from the navigation, with nothing in it yet.
  await page.goto(`${base}/people`);
  await page.getByRole('link', { name: 'Tasks' }).click();
  await page.waitForURL(`${base}/tasks`);
  check((await page.title()) === 'Tasks', 'page title');
  await page.getByText('No lists yet.').waitFor();
  await page.getByText('No tasks here.').waitFor();

  // Two lists.
  for (const name of ['Work', 'Home']) {
    await page.fill('#new-list-name', name);
    await page.getByRole('button', { name: 'Add list' }).click();
    await page.locator('#task-list-nav .task-list-link', { hasText: name }).waitFor();
  }
  check((await page.inputValue('#new-list-name')) === '', 'the list form is emptied after adding');

  // Tasks in the Work list through the add form.
  await page.locator('#task-list-nav .task-list-link', { hasText: 'Work' }).click();
  async function addTask({ title, priority, due, estimate }) {
    await page.getByRole('button', { name: 'Add task' }).click();
    await page.locator('#add-task-form').waitFor();
    check((await page.locator('#new-task-list option:checked').innerText()) === 'Work', 'the selected list is preset');
    await page.fill('#new-task-title', title);
    if (priority) await page.selectOption('#new-task-priority', priority);
    if (due) await page.fill('#new-task-due-date', due);
    if (estimate) await page.fill('#new-task-estimate', String(estimate));
    await page.getByRole('button', { name: 'Save task' }).click();
    await item(title).waitFor();
    await page.locator('#add-task-form').waitFor({ state: 'detached' });
  }
  await addTask({ title: 'Prepare board deck', priority: 'high', due: '2031-03-14', estimate: 60 });
  await addTask({ title: 'Call Ann', due: '2031-03-20' });
  await addTask({ title: 'Book flights', priority: 'urgent' });
  const order = await page.locator('#tasks-list .task-title').allInnerTexts();
  check(JSON.stringify(order) === JSON.stringify(['Book flights', 'Prepare board deck', 'Call Ann']),
    `tasks in priority order: ${order}`);
  check((await item('Prepare board deck').locator('.badge.priority-high').innerText()) === 'High', 'priority badge');

  // Subtasks in the detail panel.
  await item('Prepare board deck').locator('.task-title').click();
  const panel = item('Prepare board deck').locator('.task-detail');
  await panel.getByText('No subtasks yet.').waitFor();
  for (const sub of ['Draft slides', 'Check the numbers']) {
    await panel.getByLabel('Subtask title').fill(sub);
    await panel.getByRole('button', { name: 'Add subtask' }).click();
    await item('Prepare board deck').locator('.task-detail .subtask-title', { hasText: sub }).waitFor();
  }
  await item('Prepare board deck').locator('.badge.subtasks', { hasText: '0/2 subtasks' }).waitFor();
  await item('Prepare board deck').locator('.task-detail').getByLabel('Complete Draft slides').check();
  await item('Prepare board deck').locator('.badge.subtasks', { hasText: '1/2 subtasks' }).waitFor();

  // Completing a task takes it out of the open list; "Show completed" brings it back.
  await item('Call Ann').getByLabel('Complete Call Ann').check();
  await item('Call Ann').waitFor({ state: 'detached' });
  await page.getByLabel('Show completed').check();
  await item('Call Ann').waitFor();
  check(await item('Call Ann').getByLabel('Complete Call Ann').isChecked(), 'a completed task shows checked');
  await page.getByLabel('Show completed').uncheck();
  await item('Call Ann').waitFor({ state: 'detached' });
  await page.screenshot({ path: path.join(artifactDir, 'tasks_page.png'), fullPage: true });

  // Make the deck a weekly task and generate its next occurrence.
  const deck = item('Prepare board deck').first();
  await deck.locator('.task-detail').waitFor();
  await deck.locator('.make-recurring-form select').selectOption('FREQ=WEEKLY');
  await deck.getByRole('button', { name: 'Make recurring' }).click();
  await waitForMessage('Task repeats.');
  await deck.locator('.badge.recurring').waitFor();
  await deck.locator('.recurrence-rule', { hasText: 'Repeats: FREQ=WEEKLY, next on 2031-03-21' }).waitFor();
  await deck.getByRole('button', { name: 'Generate next' }).click();
  await waitForMessage('Next occurrence added, due 2031-03-21.');
  await page.waitForFunction(() => [...document.querySelectorAll('#tasks-list .task-title')]
    .filter((e) => e.textContent === 'Prepare board deck').length === 2);
  check(sql("SELECT COUNT(*) FROM tasks WHERE recurrence_parent_id IS NOT NULL AND due_date = '2031-03-21'") === '1',
    'the occurrence is stored');

  // A pomodoro on the deck: start, pause, resume, stop.
  await deck.getByRole('button', { name: 'Start pomodoro' }).click();
  const timer = page.locator('#active-timer-box');
  await timer.locator('.timer-task', { hasText: 'Prepare board deck' }).waitFor();
  check((await timer.locator('.timer-phase').innerText()) === 'Work', 'a pomodoro starts in its work phase');
  await page.waitForFunction(() => document.querySelector('#active-timer-box .timer-elapsed')?.textContent === '00:01',
    null, { timeout: 5000 });
  await timer.getByRole('button', { name: 'Pause' }).click();
  await timer.locator('.timer-state', { hasText: 'Paused' }).waitFor();
  await page.screenshot({ path: path.join(artifactDir, 'tasks_timer.png'), fullPage: true });
  await timer.getByRole('button', { name: 'Resume' }).click();
  await timer.locator('.timer-state', { hasText: 'Running' }).waitFor();
  await timer.getByRole('button', { name: 'Cycle done' }).click();
  await timer.locator('.timer-cycles', { hasText: '1' }).waitFor();
  await timer.getByRole('button', { name: 'Stop' }).click();
  await waitForMessage('Timer stopped:');
  await page.getByText('No timer running.').waitFor();
  check(sql("SELECT COUNT(*) FROM task_time_entries WHERE ended_at IS NOT NULL") === '1', 'the stop closed an entry');

  // Time added by hand.
  await deck.locator('.task-detail input[name=duration_minutes]').fill('25');
  await deck.locator('.task-detail input[name=notes]').fill('Numbers review');
  await deck.getByRole('button', { name: 'Add time' }).click();
  await waitForMessage('Time added.');
  await deck.locator('.time-entry', { hasText: 'Numbers review' }).waitFor();
  await deck.locator('.time-summary', { hasText: 'Spent 25 min of 1 h 0 min estimated (35 min left)' }).waitFor();
  await deck.locator('.badge.time', { hasText: '25/60 min' }).waitFor();
  await page.screenshot({ path: path.join(artifactDir, 'tasks_detail.png'), fullPage: true });

  // The overdue view and search reach their own lists.
  await page.getByLabel('Overdue').check();
  await page.getByText('No tasks here.').waitFor();
  await page.getByLabel('All').check();
  await page.fill('#task-search', 'flights');
  await page.waitForFunction(() => document.querySelectorAll('#tasks-list .task-item').length === 1);
  check((await page.locator('#tasks-list .task-title').innerText()) === 'Book flights', 'search finds the task');
  check(!(await message.isHidden()), 'the last message stays visible');

  // A reminder added from the person's page shows in its card there, repeating weekly.
  const ann = randomUUID();
  sql(`INSERT INTO persons (id, full_name) VALUES ('${ann}', 'Ann Lee');`);
  await page.goto(`${base}/people/${ann}`);
  const reminders = page.locator('#reminders-section');
  await reminders.getByText('No reminders.').waitFor();
  await reminders.getByRole('button', { name: 'Add reminder' }).click();
  const form = page.locator('.add-reminder-form');
  await form.waitFor();
  await form.getByLabel('Title').fill('Send Ann the term sheet');
  await form.getByLabel('Due date').fill('2031-04-01');
  await form.getByLabel('Repeat').selectOption('FREQ=WEEKLY');
  await form.getByRole('button', { name: 'Save reminder' }).click();
  await form.waitFor({ state: 'detached' });
  const reminder = reminders.locator('.reminder-item', { hasText: 'Send Ann the term sheet' });
  await reminder.waitFor();
  await reminder.locator('.badge', { hasText: 'Repeats' }).waitFor();
  check(sql(`SELECT COUNT(*) FROM tasks WHERE person_id = '${ann}' AND recurrence_rule = 'FREQ=WEEKLY'`) === '1',
    'the reminder is stored for the person');
  await page.screenshot({ path: path.join(artifactDir, 'person_reminders.png'), fullPage: true });
});
