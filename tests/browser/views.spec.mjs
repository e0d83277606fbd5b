// Saved views in headless Chromium: the six default views of a fresh start,
// applying one, saving the current state of a list as a view, editing and
// deleting views, with no console errors on the way.
//
//   node tests/browser/views.spec.mjs <path to quorvella-server>
//
// The server runs on a free port with a temporary HOME holding a config.yaml
// for a fresh SQLite database. Without Chromium the test is skipped.
import { runBrowserSpec, check } from './harness.mjs';

await runBrowserSpec({
  usage: 'views.spec.mjs <quorvella-server>',
  pass: 'saved views in the browser',
}, async ({ base, openPage }) => {
  const page = await openPage({
    // The lists a view opens, and the site icon, are other areas' pages.
    ignoreConsole: (url) => url.startsWith(`${base}/people`) || url.startsWith(`${base}/organizations`),
    acceptDialogs: true,
  });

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
});
