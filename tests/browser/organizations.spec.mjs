// A new user's pass through /organizations in headless Chromium: create
// organizations through the form (with a category and its kind), find one in
// the list by search, open it, edit the description and the links in place,
// link it to another organization through the type-ahead, merge two
// duplicates and delete a batch, with no console errors on the way. Every
// in-place change is awaited as a replaced section element. Screenshots of the
// list, the detail page and the merge page are kept as artifacts.
//
//   node tests/browser/organizations.spec.mjs <path to quorvella-server> [artifact folder]
//
// The server runs on a free port with a temporary HOME holding a config.yaml
// for a fresh SQLite database. Without Chromium the test is skipped.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { randomUUID } from 'node:crypto';
import { runBrowserSpec, check } from './harness.mjs';

const artifactDir = process.argv[3] || path.join(os.tmpdir(), 'qv-browser-artifacts');
const UUID = /\/organizations\/([0-9a-f-]{36})$/;

await runBrowserSpec({
  usage: 'organizations.spec.mjs <quorvella-server> [artifact folder]',
  pass: `the organization pages in the browser (screenshots in ${artifactDir})`,
}, async ({ base, sql, openPage }) => {
  fs.mkdirSync(artifactDir, { recursive: true });

  // A classification to choose from, a tag and a person employed at the duplicate.
  sql(`INSERT INTO organization_categories (code, name, sort_order) VALUES ('companies', 'Companies', 1),
         ('investors', 'Investors', 2);
       INSERT INTO organization_types (category_id, code, name, sort_order) VALUES
         ((SELECT id FROM organization_categories WHERE code = 'companies'), 'startup', 'Startup', 1),
         ((SELECT id FROM organization_categories WHERE code = 'investors'), 'venture_capital', 'Venture Capital', 1);`);
  const ada = randomUUID();
  sql(`INSERT INTO persons (id, full_name, first_name, last_name) VALUES ('${ada}', 'Ada Byron', 'Ada', 'Byron');`);

  const page = await openPage({ viewport: { width: 1280, height: 900 }, acceptDialogs: true });

  // Waits until the element with `id` is a new node (the old one was swapped
  // out) that holds `text`.
  async function swapped(id, action, text) {
    const old = await page.locator(`#${id}`).elementHandle();
    await action();
    await page.waitForFunction(([id, old, text]) => {
      const el = document.getElementById(id);
      return el && el !== old && el.textContent.includes(text);
    }, [id, old, text]);
  }
  const section = (id) => page.locator(`#${id}`);
  const countIs = (text) => page.waitForFunction(
    (t) => document.querySelector('#org-table .result-count')?.textContent === t, text);

  // An empty list to begin with.
  await page.goto(`${base}/organizations`);
  await countIs('0 organization(s)');

  async function createOrganization({ name, category, kind, typeLabel }) {
    await page.goto(`${base}/organizations`);
    await page.getByRole('link', { name: 'New organization' }).click();
    await page.waitForURL(`${base}/organizations/new`);
    await page.fill('#name', name);
    if (typeLabel) await page.selectOption('#org_type', { label: typeLabel });
    if (category) {
      await page.selectOption('#category_id', { label: category });
      // The kind select follows the category.
      await page.waitForFunction((k) => Array.from(document.querySelectorAll('#type_id option')).some(
        (o) => o.textContent === k), kind);
      await page.selectOption('#type_id', { label: kind });
    }
    await page.getByRole('button', { name: 'Create organization' }).click();
    await page.waitForURL(UUID);
    await page.locator('h1', { hasText: name }).waitFor();
    return page.url().match(UUID)[1];
  }
  const acme = await createOrganization({ name: 'Acme Robotics', category: 'Companies', kind: 'Startup',
    typeLabel: 'Company' });
  const globex = await createOrganization({ name: 'Globex Capital', category: 'Investors', kind: 'Venture Capital' });
  const dupe = await createOrganization({ name: 'Acme Robotics Ltd' });
  check(sql(`SELECT o.org_type || '|' || c.code || '|' || t.code FROM organizations o JOIN organization_categories c
             ON c.id = o.category_id JOIN organization_types t ON t.id = o.type_id WHERE o.id = '${acme}'`)
    === 'company|companies|startup', 'the form stored the type, category and kind');
  sql(`INSERT INTO person_employment (id, person_id, organization_id, organization_name, title, is_current)
         VALUES ('${randomUUID()}', '${ada}', '${dupe}', 'Acme Robotics Ltd', 'Engineer', 1);
       INSERT INTO person_organizations (id, person_id, organization_id, relationship, role)
         VALUES ('${randomUUID()}', '${ada}', '${dupe}', 'current_employee', 'Engineer');
       INSERT INTO organization_offices (id, organization_id, office_type, city, is_headquarters)
         VALUES ('${randomUUID()}', '${dupe}', 'headquarters', 'Kraków', 1);`);

  // Find it by search as the user types: the table fragment is swapped in.
  await page.goto(`${base}/organizations`);
  await countIs('3 organization(s)');
  await swapped('org-table', () => page.fill('#org-q', 'globex'), '1 organization(s)');
  check(await page.locator('#org-table tr.org-row').count() === 1, 'the search leaves one row');
  check(page.url().includes('q=globex'), `the address keeps the search: ${page.url()}`);
  await swapped('org-table', () => page.fill('#org-q', 'Acme'), '2 organization(s)');
  await page.screenshot({ path: path.join(artifactDir, 'organizations_list.png'), fullPage: true });

  // Open it from the list.
  await page.locator(`#org-${acme}`).getByRole('link', { name: 'Acme Robotics', exact: true }).click();
  await page.waitForURL(`${base}/organizations/${acme}`);
  // A full reload would lose this mark.
  await page.evaluate(() => { window.__sameDocument = true; });

  // The description, edited in place.
  await swapped('section-description',
    () => section('section-description').getByRole('button', { name: 'Edit description' }).click(), 'Save description');
  await page.fill('#description-input', 'Builds warehouse robots.');
  await swapped('section-description',
    () => section('section-description').getByRole('button', { name: 'Save description' }).click(),
    'Builds warehouse robots.');
  check(await section('section-description').getByRole('button', { name: 'Edit description' }).count() === 1,
    'the section is back in its view');

  // The links section: a bare domain gets its scheme on the link.
  await swapped('section-links', () => section('section-links').getByRole('button', { name: 'Edit links' }).click(),
    'Save links');
  await page.fill('#links-website', 'acme-robotics.example');
  await swapped('section-links', () => section('section-links').getByRole('button', { name: 'Save links' }).click(),
    'acme-robotics.example');
  const website = await section('section-links').getByRole('link', { name: 'acme-robotics.example' })
    .getAttribute('href');
  check(website === 'https://acme-robotics.example', `the website link: ${website}`);

  // A link to another organization, chosen through the type-ahead.
  await swapped('section-related-orgs',
    () => section('section-related-orgs').getByRole('button', { name: 'Edit links' }).click(), 'Add link');
  await page.selectOption('#link-kind', 'investor');
  await section('section-related-orgs').locator('.ts-control input').fill('Glob');
  await page.locator('.ts-dropdown .option', { hasText: 'Globex Capital' }).click();
  await page.fill('#link-year', '2021');
  await swapped('section-related-orgs',
    () => section('section-related-orgs').getByRole('button', { name: 'Add link' }).click(), 'Globex Capital');
  check(sql(`SELECT relationship_type || '|' || year FROM organization_relationships WHERE from_organization_id =
             '${acme}' AND to_organization_id = '${globex}'`) === 'investor|2021', 'the link is stored');
  await swapped('section-related-orgs',
    () => section('section-related-orgs').getByRole('button', { name: 'Done' }).click(), 'Globex Capital');
  check(await page.evaluate(() => window.__sameDocument === true), 'the sections never reloaded the page');
  await page.screenshot({ path: path.join(artifactDir, 'organization_detail.png'), fullPage: true });

  // Merge the duplicate into Acme Robotics: its employee, office and name pick move over.
  await page.goto(`${base}/organizations?q=Acme`);
  await countIs('2 organization(s)');
  await page.locator(`#org-${acme} .org-select`).check();
  await page.locator(`#org-${dupe} .org-select`).check();
  await page.getByText('2 selected').waitFor();
  await page.locator('#batch-merge-button').click();
  await page.waitForURL(/\/organizations\/merge\?ids=/);
  await page.locator(`input[name="keep_id"][value="${acme}"]`).check();
  await page.screenshot({ path: path.join(artifactDir, 'organizations_merge.png'), fullPage: true });
  await page.getByRole('button', { name: 'Merge' }).click();
  await page.waitForURL(`${base}/organizations/${acme}`);
  check(sql(`SELECT COUNT(*) FROM organizations WHERE id = '${dupe}'`) === '0', 'the duplicate is gone');
  check(sql(`SELECT organization_id FROM person_employment WHERE person_id = '${ada}'`) === acme,
    'the employee moved to the kept organization');
  check(sql(`SELECT organization_id FROM person_organizations WHERE person_id = '${ada}'`) === acme,
    'the affiliation moved to the kept organization');
  check(sql(`SELECT city FROM organization_offices WHERE organization_id = '${acme}'`) === 'Kraków',
    'the office moved to the kept organization');
  const kept = sql(`SELECT description || '|' || website FROM organizations WHERE id = '${acme}'`);
  check(kept === 'Builds warehouse robots.|https://acme-robotics.example', `the kept values stayed: ${kept}`);
  await section('section-people').getByText('Ada Byron').waitFor();

  // Batch delete: two leftovers, selected on the page and confirmed.
  const leftovers = [randomUUID(), randomUUID()];
  sql(`INSERT INTO organizations (id, name, org_type) VALUES ('${leftovers[0]}', 'Old Vendor One', 'other'),
         ('${leftovers[1]}', 'Old Vendor Two', 'other');`);
  await page.goto(`${base}/organizations?q=Old%20Vendor`);
  await countIs('2 organization(s)');
  await page.locator('#select-all-orgs').check();
  await page.getByText('2 selected').waitFor();
  await swapped('org-table', () => page.locator('#batch-delete-button').click(), '0 organization(s)');
  await page.getByText('Deleted 2 organization(s).').waitFor();
  check(sql('SELECT COUNT(*) FROM organizations') === '2', 'Acme Robotics and Globex Capital are left');

  await page.goto(`${base}/organizations`);
  await countIs('2 organization(s)');
  await page.screenshot({ path: path.join(artifactDir, 'organizations_list_after.png'), fullPage: true });
});
