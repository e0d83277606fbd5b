// A first-time user's pass through contact update forms in headless Chromium:
// on the person page make a link with the contact-information template, open
// it as the contact, change three fields and send them, then review the
// submission as the owner and merge two of the three. No console errors;
// screenshots of the public form and the review page are kept.
//
//   node tests/browser/update_forms.spec.mjs <path to quorvella-server> [artifact folder]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { randomUUID } from 'node:crypto';
import { runBrowserSpec, check } from './harness.mjs';

const artifactDir = process.argv[3] || path.join(os.tmpdir(), 'qv-browser-artifacts');

await runBrowserSpec({
  usage: 'update_forms.spec.mjs <quorvella-server> [artifact folder]',
  pass: `update forms in the browser (screenshots in ${artifactDir})`,
}, async ({ base, sql, openPage }) => {
  fs.mkdirSync(artifactDir, { recursive: true });
  const ann = randomUUID();
  sql(`INSERT INTO persons (id, full_name, first_name, last_name, email, created_at, updated_at) VALUES
         ('${ann}', 'Ann Lee', 'Ann', 'Lee', 'ann@old.example', '2024-01-01 10:00:00', '2024-01-01 10:00:00');`);

  const page = await openPage({ viewport: { width: 1280, height: 900 } });

  // The owner makes a link from the person page.
  await page.goto(`${base}/people/${ann}`);
  await page.getByRole('button', { name: 'Request update' }).click();
  const modal = page.locator('#generate-link-form');
  await modal.waitFor();
  await modal.locator('select[name=template_type]').selectOption('contact_update');
  check(await modal.locator('input[name=fields][value=email]').isChecked(), 'the template ticks the e-mail field');
  check(!(await modal.locator('input[name=fields][value=notes]').isChecked()), 'notes are not asked for');
  await modal.getByRole('button', { name: 'Generate link' }).click();
  const url = modal.locator('.generated-url');
  await url.waitFor({ state: 'visible' });
  const link = await url.inputValue();
  check(link.startsWith(`${base}/update/`) && link.length === `${base}/update/`.length + 43, `the link: ${link}`);

  // The contact opens it in a browser of their own and changes three fields.
  const contactContext = await page.context().browser().newContext();
  const contact = await contactContext.newPage();
  const contactErrors = [];
  contact.on('console', (m) => { if (m.type() === 'error') contactErrors.push(m.text()); });
  contact.on('pageerror', (e) => contactErrors.push(String(e)));
  await contact.goto(link);
  check((await contact.locator('input[name=first_name]').inputValue()) === 'Ann', 'the form shows the current name');
  await contact.locator('input[name=first_name]').fill('Anna');
  await contact.locator('input[name=email]').fill('anna@new.example');
  await contact.locator('input[name=home_address_city]').fill('Oslo');
  await contact.screenshot({ path: path.join(artifactDir, 'update_form_public.png'), fullPage: true });
  await contact.getByRole('button', { name: 'Send my details' }).click();
  await contact.getByRole('heading', { name: 'Thank you!' }).waitFor();
  check((await contact.locator('body').innerText()).includes('3 changes'), 'three changes were detected');
  check(contactErrors.length === 0, `contact page errors: ${contactErrors.join('; ')}`);
  await contactContext.close();

  // The owner reviews it and merges the name and the address, not the e-mail.
  await page.goto(`${base}/update-forms/review`);
  await page.getByRole('link', { name: 'Review' }).first().click();
  await page.waitForURL(/\/update-forms\/review\/[0-9a-f-]{36}$/);
  check(await page.locator('tr[data-field]').count() === 3, 'three changes are listed');
  await page.locator('tr[data-field=email] input[type=checkbox]').uncheck();
  await page.screenshot({ path: path.join(artifactDir, 'update_form_review.png'), fullPage: true });
  await page.getByRole('button', { name: 'Merge selected' }).click();
  await page.locator('.review-message', { hasText: 'Merged 2 fields' }).waitFor();

  check(sql(`SELECT full_name FROM persons WHERE id = '${ann}'`) === 'Anna Lee', 'the name was merged');
  check(sql(`SELECT email FROM persons WHERE id = '${ann}'`) === 'ann@old.example', 'the e-mail was left');
  check(sql(`SELECT city FROM person_addresses WHERE person_id = '${ann}' AND address_type = 'home'`) === 'Oslo',
    'the home address was written');
  check(sql(`SELECT COUNT(*) FROM field_change_history WHERE entity_id = '${ann}' AND changed_by = 'self'`) === '2',
    'two history rows');

  // The person page shows the history.
  await page.goto(`${base}/people/${ann}`);
  await page.locator('#history-section li', { hasText: 'Contact (self-reported)' }).first().waitFor();
});
