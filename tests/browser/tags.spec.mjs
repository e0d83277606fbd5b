// Tag management in headless Chromium: create a tag through the form, add
// subcategories and change their order, give the tag a subcategory and a
// colour through the edit form, and delete it, with no console errors.
//
//   node tests/browser/tags.spec.mjs <path to quorvella-server>
//
// The server runs on a free port with a temporary HOME holding a config.yaml
// for a fresh SQLite database. Without Chromium the test is skipped.
import { randomUUID } from 'node:crypto';
import { runBrowserSpec, check } from './harness.mjs';

await runBrowserSpec({
  usage: 'tags.spec.mjs <quorvella-server>',
  pass: 'tags in the browser',
}, async ({ base, sql, openPage }) => {
  const page = await openPage({ acceptDialogs: true });

  // Create a people tag through the form.
  await page.goto(`${base}/tags`);
  check((await page.title()) === 'Tag Management', 'overview title');
  await page.getByRole('link', { name: 'New people tag' }).click();
  await page.waitForURL(`${base}/tags/new?category=People`);
  check((await page.title()) === 'New People Tag', 'new-tag form title');
  await page.fill('#name', 'Climbing partners');
  await page.getByRole('button', { name: 'Create tag' }).click();
  await page.waitForURL(`${base}/settings?tab=tags`);
  const tagId = sql("SELECT id FROM tags WHERE name = 'Climbing partners' AND category IS NULL;");
  check(/^[0-9a-f-]{36}$/.test(tagId), `the tag is stored: ${tagId}`);

  // A person carries it, so the overview lists it.
  sql(`INSERT INTO persons (id, full_name) VALUES ('${randomUUID()}', 'Ann Lee');`);
  sql(`INSERT INTO person_tags (id, person_id, tag_id) SELECT '${randomUUID()}', id, '${tagId}' FROM persons;`);

  // Subcategories: the ten built-in ones (the settings page the form returned
  // to stored them), then three added through the panel after them.
  await page.goto(`${base}/tags`);
  await page.locator('#people-tags').getByRole('link', { name: 'Climbing partners' }).waitFor();
  await page.locator('#subcategories-list .subcategory-row').first().waitFor();
  const all = () => page.locator('#subcategories-list .subcategory-name').allInnerTexts();
  const names = async () => (await all()).slice(10);
  const builtIn = (await all()).slice(0, 10);
  check(builtIn.length === 10 && builtIn[0] === 'Location', `the built-in subcategories first: ${builtIn}`);
  for (const name of ['Outdoors', 'Sports', 'Music']) {
    await page.fill('#subcategory-name', name);
    await page.getByRole('button', { name: 'Add subcategory' }).click();
    await page.locator('#subcategories-list .subcategory-name', { hasText: name }).waitFor();
  }
  check(JSON.stringify(await names()) === '["Outdoors","Sports","Music"]', `added in order: ${await names()}`);

  // Reorder: Music up once, Outdoors down once.
  await page.getByRole('button', { name: 'Move Music up' }).click();
  await page.waitForFunction(() => [...document.querySelectorAll('#subcategories-list .subcategory-name')]
    .slice(10).map((e) => e.textContent).join(',') === 'Outdoors,Music,Sports');
  await page.getByRole('button', { name: 'Move Outdoors down' }).click();
  await page.waitForFunction(() => [...document.querySelectorAll('#subcategories-list .subcategory-name')]
    .slice(10).map((e) => e.textContent).join(',') === 'Music,Outdoors,Sports');
  await page.reload();
  await page.locator('#subcategories-list .subcategory-row').first().waitFor();
  check(JSON.stringify(await names()) === '["Music","Outdoors","Sports"]', `order is stored: ${await names()}`);
  check(sql("SELECT group_concat(name || '=' || display_order, ',') FROM (SELECT name, display_order FROM " +
    "tag_subcategories WHERE name IN ('Music', 'Outdoors', 'Sports') ORDER BY display_order);") ===
    'Music=11,Outdoors=12,Sports=13', 'positions numbered from one');

  // Give the tag a subcategory and a colour through the edit form.
  await page.locator('#people-tags').getByRole('link', { name: 'Climbing partners' }).click();
  await page.waitForURL(`${base}/tags/${tagId}`);
  check((await page.title()) === 'Tag: Climbing partners', 'detail title');
  await page.getByRole('link', { name: 'Edit' }).click();
  await page.waitForURL(`${base}/tags/${tagId}/edit`);
  check((await page.title()) === 'Edit Tag: Climbing partners', 'edit form title');
  await page.selectOption('#subcategory', 'Outdoors');
  await page.fill('#color', '#22aa55');
  await page.getByRole('button', { name: 'Save changes' }).click();
  await page.waitForURL(`${base}/settings?tab=tags`);
  await page.goto(`${base}/tags/${tagId}`);
  const details = await page.locator('.detail-list').innerText();
  check(details.includes('Outdoors') && details.includes('#22aa55'), `subcategory and colour stored: ${details}`);
  await page.goto(`${base}/tags`);
  await page.locator('#subcategories-list .subcategory-row[data-name="Outdoors"] .subcategory-count',
    { hasText: '1' }).waitFor();

  // Delete it from the detail page.
  await page.goto(`${base}/tags/${tagId}`);
  await page.getByRole('button', { name: 'Delete' }).click();
  await page.waitForURL(`${base}/settings?tab=tags`);
  check(sql(`SELECT COUNT(*) FROM tags WHERE id = '${tagId}';`) === '0', 'the tag is deleted');
  check(sql('SELECT COUNT(*) FROM person_tags;') === '0', 'and taken off the person');
});
