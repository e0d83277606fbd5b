// How the pages behave in the browser, whatever the area: notices, the
// keyboard in dialogs, the HTML error page, the person chooser among many
// people, rich-text notes (bold, a line break, a list) through the editor and
// back, accent-blind search, light and dark colours, and small screens (no
// page scrolls sideways at 390 px; the menu folds behind a button).
// Screenshots of the list, a person page and a dialog, light and dark, at
// desktop width and at 390 px, are kept as artifacts.
//
//   node tests/browser/front_end.spec.mjs <path to quorvella-server> [artifact folder]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { randomUUID } from 'node:crypto';
import { runBrowserSpec, check } from './harness.mjs';

const artifactDir = process.argv[3] || path.join(os.tmpdir(), 'qv-browser-artifacts');

const ann = randomUUID();
const otherAnn = randomUUID();
const mueller = randomUUID();
const gone = randomUUID();

await runBrowserSpec({
  usage: 'front_end.spec.mjs <quorvella-server> [artifact folder]',
  pass: `pages in the browser: notices, dialogs, error page, chooser, themes, 390 px (screenshots in ${artifactDir})`,
}, async ({ base, sql, openPage }) => {
  fs.mkdirSync(artifactDir, { recursive: true });

  // A thousand people, two of them named Ann Quist.
  sql(`WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)
       INSERT INTO persons (id, full_name, first_name, last_name, title)
         SELECT lower(hex(randomblob(4)) || '-' || hex(randomblob(2)) || '-4' || substr(hex(randomblob(2)), 2) || '-a' ||
                      substr(hex(randomblob(2)), 2) || '-' || hex(randomblob(6))),
                'Person ' || i, 'Person', 'Number ' || i, 'Analyst' FROM n;
       INSERT INTO persons (id, full_name, first_name, last_name, title, email) VALUES
         ('${ann}', 'Ann Quist', 'Ann', 'Quist', 'Partner', 'ann@acme.example'),
         ('${otherAnn}', 'Ann Quist', 'Ann', 'Quist', 'Engineer', 'ann.q@globex.example'),
         ('${mueller}', 'Hans Müller', 'Hans', 'Müller', 'Founder', NULL),
         ('${gone}', 'Gone Person', 'Gone', 'Person', NULL, NULL);`);
  sql(`DELETE FROM persons WHERE id = '${gone}';`);

  const page = await openPage({
    viewport: { width: 1280, height: 900 },
    nativeConfirm: false,
    // The error page's own 404 answer is logged by Chromium as a failed load.
    ignoreConsole: (url) => url.includes(gone),
  });
  const noSideScroll = () => page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);
  const shot = (name) => page.screenshot({ path: path.join(artifactDir, `front-end-${name}.png`), fullPage: false });

  // A redirect's message is shown as a notice once, and taken out of the address.
  await page.goto(`${base}/people?message=${encodeURIComponent('Person saved')}`);
  await page.locator('.notice', { hasText: 'Person saved' }).waitFor();
  check(!page.url().includes('message='), `the notice's text left the address: ${page.url()}`);
  await page.locator('.notice .notice-close').click();
  check(await page.locator('.notice').count() === 0, 'the notice is dismissed');
  check(await page.locator('.topbar nav a[aria-current="page"]').innerText() === 'People', 'the menu marks People');

  // Accent-blind search in the list.
  await page.fill('input[name=q]', 'muller');
  await page.waitForFunction(() => document.querySelector('#people-table')?.textContent.includes('Hans Müller'));

  // The person chooser finds one of a thousand by typing, and tells the two Ann Quists apart.
  await page.goto(`${base}/people/${mueller}`);
  await page.getByRole('button', { name: 'Edit relationships' }).click();
  const chooser = page.locator('#relationships-section .ts-control input');
  await chooser.waitFor();
  check(await page.locator('#relationship-new-person option').count() <= 1, 'the chooser lists nobody before typing');
  await chooser.fill('quist');
  const options = page.locator('.ts-dropdown .picker-option');
  await options.nth(1).waitFor();
  const texts = await options.allInnerTexts();
  check(texts.length === 2, `two Ann Quists offered: ${JSON.stringify(texts)}`);
  check(texts.some((t) => t.includes('Partner')) && texts.some((t) => t.includes('Engineer')),
    `the titles tell them apart: ${JSON.stringify(texts)}`);
  await options.filter({ hasText: 'Engineer' }).click();
  check(await page.locator('#relationship-new-person').inputValue() === otherAnn, 'the chosen person is posted');

  // Notes typed in the rich-text editor (bold text, a line break, a list) come back the same
  // after saving and reloading: the editor posts HTML and the sanitiser keeps these tags.
  await page.goto(`${base}/people/${mueller}`);
  await page.locator('#notes-section').getByRole('button', { name: 'Edit notes' }).click();
  const editor = page.locator('#notes-section .ql-editor');
  await editor.click();
  await page.keyboard.press('Control+B');
  await page.keyboard.type('Met at the fair');
  await page.keyboard.press('Control+B');
  await page.keyboard.press('Enter');
  await page.keyboard.type('Follow up in May');
  await page.keyboard.press('Enter');
  await page.keyboard.type('- ');  // Quill starts a bullet list
  await page.keyboard.type('Send the deck');
  await page.keyboard.press('Enter');
  await page.keyboard.type('Ask about Łódź');
  await page.locator('#notes-section').getByRole('button', { name: 'Save notes' }).click();
  await page.locator('#notes-section .notes-html').waitFor();
  const notesShown = async () => page.locator('#notes-section .notes-html').evaluate((el) => ({
    bold: el.querySelector('strong')?.textContent,
    lines: Array.from(el.querySelectorAll('p')).map((line) => line.textContent),
    items: Array.from(el.querySelectorAll('li')).map((li) => li.textContent),
  }));
  for (const when of ['after saving', 'after a reload']) {
    if (when === 'after a reload') await page.reload();
    const shown = await notesShown();
    check(shown.bold === 'Met at the fair', `bold text kept ${when}: ${JSON.stringify(shown)}`);
    check(JSON.stringify(shown.lines) === JSON.stringify(['Met at the fair', 'Follow up in May']),
      `the line break kept ${when}: ${JSON.stringify(shown)}`);
    check(JSON.stringify(shown.items) === JSON.stringify(['Send the deck', 'Ask about Łódź']),
      `the list kept ${when}: ${JSON.stringify(shown)}`);
  }
  const stored = sql(`SELECT notes FROM persons WHERE id = '${mueller}'`);
  check(stored === '<p><strong>Met at the fair</strong></p><p>Follow up in May</p>' +
    '<ul><li>Send the deck</li><li>Ask about Łódź</li></ul>', `the stored notes are plain HTML: ${stored}`);
  check(await page.locator('#notes-section .notes-html ul > li').count() === 2, 'the page shows a bullet list');
  // Editing again starts from the stored HTML, not from its plain text.
  await page.locator('#notes-section').getByRole('button', { name: 'Edit notes' }).click();
  await page.locator('#notes-section .ql-editor strong', { hasText: 'Met at the fair' }).waitFor();
  const reopened = await page.locator('#notes-section .ql-editor li').allInnerTexts();
  check(JSON.stringify(reopened) === JSON.stringify(['Send the deck', 'Ask about Łódź']),
    `the editor reopens with the list: ${JSON.stringify(reopened)}`);

  // The delete dialog takes focus, Escape closes it, focus goes back to its button.
  await page.goto(`${base}/people/${ann}`);
  const deleteButton = page.locator('.page-heading').getByRole('button', { name: 'Delete' });
  await deleteButton.focus();
  await page.keyboard.press('Enter');
  const modal = page.locator('#modal-container [role="dialog"]');
  await modal.waitFor();
  await page.waitForFunction(() => document.querySelector('#modal-container [role="dialog"]')?.contains(document.activeElement));
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await shot(`dialog-desktop-${scheme}`);
  }
  await page.emulateMedia({ colorScheme: 'light' });
  await page.keyboard.press('Escape');
  await modal.waitFor({ state: 'detached' });
  check(await deleteButton.evaluate((b) => b === document.activeElement), 'focus is back on the Delete button');

  // The styled confirmation answers for hx-confirm; Escape dismisses it.
  const answer = page.evaluate(() => window.qv.confirm('Remove it?'));
  await page.locator('dialog.confirm-dialog[open]').waitFor();
  await page.keyboard.press('Escape');
  check(await answer === false, 'Escape answers no');

  // A link to a person who is gone leads to an HTML page with a way back; JSON callers keep JSON.
  const res = await page.goto(`${base}/people/${gone}`);
  check(res.status() === 404, `the gone person answers 404: ${res.status()}`);
  await page.getByRole('heading', { name: 'Page not found' }).waitFor();
  check(await page.getByRole('link', { name: 'Go to People' }).count() === 1, 'the error page leads back');
  const api = await page.evaluate(async (url) => {
    const r = await fetch(url, { headers: { Accept: 'application/json' } });
    return { status: r.status, type: r.headers.get('content-type') };
  }, `${base}/people/${gone}`);
  check(api.status === 404 && api.type.startsWith('application/json'), `a script still gets JSON: ${JSON.stringify(api)}`);

  // Light and dark: "system" follows the browser's preference.
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.goto(`${base}/people`);
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    check(scheme === 'dark' ? bg === 'rgb(15, 23, 42)' : bg === 'rgb(249, 250, 251)', `${scheme} page colour: ${bg}`);
    await shot(`list-desktop-${scheme}`);
    await page.goto(`${base}/people/${ann}`);
    await shot(`person-desktop-${scheme}`);
  }

  // 390 px: nothing scrolls sideways, the menu folds behind its button.
  await page.setViewportSize({ width: 390, height: 844 });
  await page.emulateMedia({ colorScheme: 'light' });
  const pages = ['/people', `/people/${ann}`, '/people/new', '/organizations', '/organizations/new', '/interactions',
    '/interactions/new', '/tags', '/views', '/graph', '/tasks', '/settings', '/help', `/people/${gone}`];
  const wide = [];
  for (const p of pages) {
    await page.goto(`${base}${p}`);
    if (!(await noSideScroll())) {
      wide.push(`${p}: ${await page.evaluate(() => document.documentElement.scrollWidth)} px`);
    }
  }
  check(wide.length === 0, `pages wider than 390 px: ${wide.join(', ')}`);
  await page.goto(`${base}/people`);
  const menu = page.getByRole('button', { name: 'Menu' });
  check(await page.locator('#main-nav').isHidden(), 'the menu is folded');
  await menu.click();
  await page.locator('#main-nav a', { hasText: 'Organizations' }).waitFor();
  check(await menu.getAttribute('aria-expanded') === 'true', 'the button says the menu is open');
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.goto(`${base}/people`);
    await shot(`list-390-${scheme}`);
    await page.goto(`${base}/people/${ann}`);
    await shot(`person-390-${scheme}`);
    await page.locator('.page-heading').getByRole('button', { name: 'Delete' }).click();
    await page.locator('#modal-container [role="dialog"]').waitFor();
    await shot(`dialog-390-${scheme}`);
  }
});
