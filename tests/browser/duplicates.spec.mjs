// A first-time user's pass through the duplicate pages and the social graph in
// headless Chromium: open the duplicates page, merge an exact group picking
// whose title stays, mark a similar-name group as not duplicates, remove that
// mark again, and open the graph and see its nodes drawn — a person whose
// name is markup shows it as text. No console errors; screenshots are kept.
//
//   node tests/browser/duplicates.spec.mjs <path to quorvella-server> [artifact folder]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { randomUUID } from 'node:crypto';
import { runBrowserSpec, check } from './harness.mjs';

const artifactDir = process.argv[3] || path.join(os.tmpdir(), 'qv-browser-artifacts');

await runBrowserSpec({
  usage: 'duplicates.spec.mjs <quorvella-server> [artifact folder]',
  pass: `duplicate pages and the social graph in the browser (screenshots in ${artifactDir})`,
}, async ({ base, sql, openPage }) => {
  fs.mkdirSync(artifactDir, { recursive: true });

  const kim1 = randomUUID();
  const kim2 = randomUUID();
  const robert = randomUUID();
  const bob = randomUUID();
  const markup = randomUUID();
  const acme = randomUUID();
  const globex = randomUUID();
  sql(`INSERT INTO persons (id, full_name, first_name, last_name, title, created_at, updated_at) VALUES
         ('${kim1}', 'Kim Ray', 'Kim', 'Ray', 'Partner', '2024-01-01 10:00:00', '2024-01-01 10:00:00'),
         ('${kim2}', 'Kim Ray', 'Kim', 'Ray', 'Managing Partner', '2024-02-01 10:00:00', '2024-02-01 10:00:00'),
         ('${robert}', 'Robert Fox', 'Robert', 'Fox', NULL, '2024-03-01 10:00:00', '2024-03-01 10:00:00'),
         ('${bob}', 'Bob Fox', 'Bob', 'Fox', NULL, '2024-04-01 10:00:00', '2024-04-01 10:00:00'),
         ('${markup}', '<img src=x onerror=alert(1)>', NULL, NULL, '<b>Chief</b>', '2024-05-01 10:00:00', '2024-05-01 10:00:00');
       INSERT INTO organizations (id, name, org_type) VALUES ('${acme}', 'Acme Capital', 'investment_firm'),
         ('${globex}', 'Globex', 'company');
       INSERT INTO person_organizations (id, person_id, organization_id, relationship, role) VALUES
         ('${randomUUID()}', '${kim1}', '${acme}', 'key_person', 'CFO'),
         ('${randomUUID()}', '${markup}', '${acme}', 'connection', NULL);
       INSERT INTO organization_relationships (id, from_organization_id, to_organization_id, relationship_type, year)
         VALUES ('${randomUUID()}', '${acme}', '${globex}', 'invested_in', 2021);`);

  const page = await openPage({
    viewport: { width: 1280, height: 900 },
    // Person pages a link may open belong to another area.
    ignoreConsole: (url) => /\/people\/[0-9a-f-]{36}/.test(url),
  });
  const dialogs = [];
  page.on('dialog', (dialog) => {
    dialogs.push(`${dialog.type()}: ${dialog.message()}`);
    dialog.accept();
  });

  // The duplicates page: one exact group, one similar-name group.
  await page.goto(`${base}/settings/duplicates`);
  check((await page.title()) === 'Duplicate Management', `duplicates page title: ${await page.title()}`);
  const exact = page.locator('#exact-duplicates .duplicate-group');
  check(await exact.count() === 1, 'one exact group');
  check((await exact.innerText()).includes('same name: Kim Ray'), 'the exact group says what it shares');
  check((await page.locator('#similar-names').innerText()).includes('Bob ↔ Robert'), 'the similar-name group');
  await page.screenshot({ path: path.join(artifactDir, 'duplicates.png'), fullPage: true });

  // Merge the exact group, keeping the older record but the newer one's title.
  await exact.getByRole('link', { name: 'Review and merge' }).click();
  await page.waitForURL(/\/settings\/duplicates\/merge\?/);
  check((await page.title()) === 'Merge: Kim Ray', `merge page title: ${await page.title()}`);
  check(await page.locator(`input[name=keep_id][value="${kim1}"]`).isChecked(), 'the oldest record is kept by default');
  await page.locator(`tr[data-field=title] input[value="${kim2}"]`).check();
  await page.screenshot({ path: path.join(artifactDir, 'merge.png'), fullPage: true });
  await page.getByRole('button', { name: 'Merge' }).click();
  await page.locator('.message', { hasText: 'Merged 1 record into' }).waitFor();
  check(page.url() === `${base}/settings/duplicates`, `the address returns to the list: ${page.url()}`);
  check(dialogs.some((d) => d.startsWith('confirm')), 'the merge asked for confirmation');
  check(await page.locator('#no-exact-duplicates').count() === 1, 'no exact group is left');
  check(sql(`SELECT title FROM persons WHERE id = '${kim1}'`) === 'Managing Partner', 'the picked title was taken');
  check(sql(`SELECT COUNT(*) FROM persons WHERE id = '${kim2}'`) === '0', 'the merged record is gone');

  // Mark the similar-name group as not duplicates.
  await page.goto(`${base}/settings/duplicates/fuzzy`);
  check((await page.title()) === 'Similar Name Duplicates', 'similar-name page title');
  await page.locator('.fuzzy-group').getByRole('button', { name: 'Not duplicates' }).click();
  await page.locator('.message', { hasText: 'Marked as not duplicates (1 new pair stored)' }).waitFor();
  check(await page.locator('#no-similar-names').count() === 1, 'the group is no longer shown');
  await page.screenshot({ path: path.join(artifactDir, 'not_duplicates.png'), fullPage: true });

  // The pair is listed; removing it brings the group back.
  await page.getByRole('link', { name: /Not-duplicate pairs/ }).click();
  await page.waitForURL(`${base}/settings/duplicates/exclusions`);
  check((await page.title()) === 'Excluded Pairs', 'exclusions page title');
  const row = page.locator('.exclusion-row');
  check(await row.count() === 1, 'one stored pair');
  check((await row.innerText()).includes('Robert Fox') && (await row.innerText()).includes('Bob Fox'), 'the pair names both');
  await row.getByRole('button', { name: 'Remove' }).click();
  await page.locator('#no-exclusions').waitFor();
  check(sql('SELECT COUNT(*) FROM duplicate_exclusions') === '0', 'the pair was deleted');
  await page.goto(`${base}/settings/duplicates/fuzzy`);
  check(await page.locator('.fuzzy-group').count() === 1, 'the similar-name group is suggested again');

  // The social graph: nodes drawn, names as text.
  await page.goto(`${base}/graph`);
  check((await page.title()) === 'Social Graph', 'graph page title');
  await page.waitForFunction(() => document.querySelector('#graph-network')?.dataset.ready === 'true', null,
    { timeout: 20000 });
  check((await page.locator('#graph-network').getAttribute('data-node-count')) === '4', 'two persons and two organizations');
  check((await page.locator('#graph-stats').innerText()) === '2 people, 2 organizations, 3 links', 'the stats line');
  check(await page.locator('#graph-network canvas').count() === 1, 'the network is drawn on a canvas');
  // Hover the person whose name is markup: its tooltip shows the text, builds no element from it.
  const where = await page.evaluate((id) => {
    const { network } = window.qvGraph;
    const pos = network.canvasToDOM(network.getPositions([id])[id]);
    const box = document.querySelector('#graph-network').getBoundingClientRect();
    return { x: box.left + pos.x, y: box.top + pos.y };
  }, `person_${markup}`);
  await page.mouse.move(where.x, where.y);
  const tooltip = page.locator('.vis-tooltip');
  await tooltip.waitFor({ state: 'visible' });
  check((await tooltip.innerText()).includes('<img src=x onerror=alert(1)>'), `tooltip text: ${await tooltip.innerText()}`);
  check((await tooltip.innerText()).includes('<b>Chief</b>'), 'the title shows as typed');
  check(await page.locator('.vis-tooltip img, .vis-tooltip b').count() === 0, 'no element was made from the name');
  check(await page.locator('img[src="x"]').count() === 0, 'no image anywhere from the name');
  check(!dialogs.some((d) => d.startsWith('alert')), 'no script ran from the name');
  await page.screenshot({ path: path.join(artifactDir, 'graph.png'), fullPage: true });
});
