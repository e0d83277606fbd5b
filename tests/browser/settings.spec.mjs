// The settings page as a new user meets it, in headless Chromium: open every
// tab; see the Google account list and change an AI data-access switch; create, edit and delete a tag from the tags tab and land back on it
// each time; add an organization category on its tab; no console errors on
// the way. Screenshots of the tags and organization-types tabs are kept.
//
//   node tests/browser/settings.spec.mjs <path to quorvella-server> [artifact folder]
//
// The server runs on a free port with a temporary HOME holding a config.yaml
// for a fresh SQLite database. Without Chromium the test is skipped.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { runBrowserSpec, check } from './harness.mjs';

const artifactDir = process.argv[3] || path.join(os.tmpdir(), 'qv-browser-artifacts');

await runBrowserSpec({
  usage: 'settings.spec.mjs <quorvella-server> [artifact folder]',
  pass: `the settings page in the browser (screenshots in ${artifactDir})`,
}, async ({ base, sql, openPage }) => {
  fs.mkdirSync(artifactDir, { recursive: true });
  const page = await openPage({ viewport: { width: 1280, height: 900 }, acceptDialogs: true });

  // From the navigation to the first tab.
  await page.goto(`${base}/people`);
  await page.locator('.topbar nav').getByRole('link', { name: 'Settings' }).click();
  await page.waitForURL(`${base}/settings`);
  check((await page.title()) === 'Settings', 'page title');
  await page.locator('#settings-syncing').waitFor();
  check((await page.locator('.settings-tabs a.active').innerText()) === 'Syncing', 'syncing is the first tab');

  // Every tab, through its link.
  const tabs = [['Tags', 'tags'], ['Pending contacts', 'pending'], ['AI', 'ai'],
    ['Organization types', 'org-types'], ['AI usage', 'ai-chat'], ['Syncing', 'syncing']];
  for (const [label, id] of tabs) {
    await page.locator('.settings-tabs').getByRole('link', { name: label, exact: true }).click();
    await page.waitForURL(`${base}/settings?tab=${id}`);
    await page.locator(`#settings-${id}`).waitFor();
    check(await page.locator('.settings-panel').count() === 1, `only the ${id} panel is shown`);
  }

  // The syncing tab lists the Google accounts with the way to connect one,
  // which comes back to this tab.
  const connect = page.locator('#google-accounts #connect-google');
  check((await connect.getAttribute('href')).endsWith('redirect_to=%2Fsettings%3Ftab%3Dsyncing'),
    'connecting comes back to the syncing tab');
  await page.locator('#google-accounts').getByText('No Google account is connected.').waitFor();

  // The AI tab carries the AI settings themselves: a switch of what the
  // assistant may read is stored as soon as it changes.
  await page.goto(`${base}/settings?tab=ai`);
  await page.locator('#settings-ai .ai-provider-card').first().waitFor();
  const saved = page.waitForResponse((r) => r.url().endsWith('/settings/ai/access') && r.status() === 200);
  await page.locator('#ai-data-access input[name="allow_tags"]').uncheck();
  await saved;
  check(sql('SELECT allow_tags FROM ai_data_access_settings;') === '0', 'the switch is stored');
  await page.reload();
  check(!(await page.locator('#ai-data-access input[name="allow_tags"]').isChecked()), 'the switch stays off');

  // The tags tab stores the ten built-in subcategories on its first display.
  await page.goto(`${base}/settings?tab=tags`);
  await page.locator('#subcategories-list .subcategory-row').first().waitFor();
  const subcategories = await page.locator('#subcategories-list .subcategory-name').allInnerTexts();
  check(subcategories.length === 10 && subcategories[0] === 'Location' && subcategories[9] === 'Relationship Origin',
    `built-in subcategories in order: ${subcategories}`);
  await page.getByText('No people tags yet.').waitFor();

  // Create a people tag and come back to the tab.
  await page.getByRole('link', { name: 'New people tag' }).click();
  await page.waitForURL(`${base}/tags/new?category=People`);
  await page.fill('#name', 'Climbers');
  await page.getByRole('button', { name: 'Create tag' }).click();
  await page.waitForURL(`${base}/settings?tab=tags`);
  const group = (name) => page.locator(`#people-tags .tag-group[data-subcategory="${name}"]`);
  await group('Uncategorized').locator('.tag-row[data-name="Climbers"]').waitFor();

  // Edit it: a new name and the subcategory Social, with that subcategory's colour.
  await page.getByRole('link', { name: 'Edit Climbers' }).click();
  await page.fill('#name', 'Climbing partners');
  await page.selectOption('#subcategory', 'Social');
  await page.check('#apply_subcategory_color');
  await page.getByRole('button', { name: 'Save changes' }).click();
  await page.waitForURL(`${base}/settings?tab=tags`);
  await group('Social').locator('.tag-row[data-name="Climbing partners"]').waitFor();
  check(await group('Uncategorized').count() === 0, 'the uncategorized group is gone');
  check(sql("SELECT color FROM tags WHERE name = 'Climbing partners';") === '#22c55e', 'the colour of Social');
  check((await page.locator('#subcategories-list .subcategory-row[data-name="Social"] .subcategory-count')
    .innerText()) === '1', 'Social counts the tag');

  // A firm tag beside it, then the screenshot of the tab.
  await page.getByRole('link', { name: 'New firm tag' }).click();
  await page.fill('#name', 'Seed funds');
  await page.getByRole('button', { name: 'Create tag' }).click();
  await page.waitForURL(`${base}/settings?tab=tags`);
  await page.locator('#firm-tags .tag-row[data-name="Seed funds"]').waitFor();
  await page.screenshot({ path: path.join(artifactDir, 'settings_tags.png'), fullPage: true });

  // Delete the people tag from the tab: the page reloads without it.
  await page.getByRole('button', { name: 'Delete Climbing partners' }).click();
  await page.getByText('No people tags yet.').waitFor();
  check(page.url() === `${base}/settings?tab=tags`, `still on the tags tab: ${page.url()}`);
  check(sql("SELECT COUNT(*) FROM tags WHERE name = 'Climbing partners';") === '0', 'the tag is deleted');

  // Organization types: add a category through the tab's list.
  await page.goto(`${base}/settings?tab=org-types`);
  const categories = page.locator('#organization-categories-list');
  await categories.getByText('No organization categories yet.').waitFor();
  await categories.locator('.lookup-add input[name="code"]').fill('vc');
  await categories.locator('.lookup-add input[name="name"]').fill('Venture capital');
  await categories.getByRole('button', { name: 'Add category' }).click();
  await page.locator('#organization-categories-list .lookup-row[data-code="vc"]').waitFor();
  await page.reload();
  await page.locator('#organization-categories-list .lookup-row[data-code="vc"]').waitFor();

  // A second one, then drag it above the first: the order is stored and shown.
  await categories.locator('.lookup-add input[name="code"]').fill('pe');
  await categories.locator('.lookup-add input[name="name"]').fill('Private equity');
  await categories.getByRole('button', { name: 'Add category' }).click();
  await page.locator('#organization-categories-list .lookup-row[data-code="pe"]').waitFor();
  const codes = () => page.locator('#organization-categories-list .lookup-row').evaluateAll((rows) => rows.map((r) => r.dataset.code));
  check((await codes()).join() === 'vc,pe', `added last: ${await codes()}`);
  const from = await page.locator('#organization-categories-list .lookup-row[data-code="pe"] .drag-handle').boundingBox();
  const to = await page.locator('#organization-categories-list .lookup-row[data-code="vc"] .drag-handle').boundingBox();
  await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
  await page.mouse.down();
  for (let i = 1; i <= 12; i++) {
    await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2 + ((to.y + 2 - from.y - from.height / 2) * i) / 12);
  }
  await page.mouse.up();
  for (let i = 0; i < 50 && sql("SELECT code FROM organization_categories ORDER BY sort_order LIMIT 1;") !== 'pe'; i++) {
    await page.waitForTimeout(100);
  }
  check(sql("SELECT group_concat(code) FROM (SELECT code FROM organization_categories ORDER BY sort_order);") === 'pe,vc',
    'the dragged order is stored');
  await page.locator('.notice', { hasText: 'Order saved' }).first().waitFor();
  await page.reload();
  check((await codes()).join() === 'pe,vc', `the stored order is shown: ${await codes()}`);
  await page.screenshot({ path: path.join(artifactDir, 'settings_org_types.png'), fullPage: true });

  // The backup page's way back leads here.
  await page.goto(`${base}/settings/backup`);
  await page.getByRole('link', { name: '← Settings' }).click();
  await page.waitForURL(`${base}/settings`);
  await page.locator('#settings-syncing').waitFor();
});
