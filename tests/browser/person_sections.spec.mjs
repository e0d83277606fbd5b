// A new user edits a person's page section by section in headless Chromium:
// the name, notes, contact lists (e-mails, phones, websites, addresses),
// profiles, investment, employment with its entry editor, education, a
// two-way relationship and "my relationship", logs an interaction that is
// appended to the notes, and uploads and removes a picture. Every change is
// swapped in place: the page never reloads, and no console error is logged.
// Screenshots are kept as artifacts.
//
//   node tests/browser/person_sections.spec.mjs <path to quorvella-server> [artifact folder]
//
// The server runs on a free port with a temporary HOME holding a config.yaml
// for a fresh SQLite database. Without Chromium the test is skipped.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { randomUUID } from 'node:crypto';
import { runBrowserSpec, check } from './harness.mjs';

const artifactDir = process.argv[3] || path.join(os.tmpdir(), 'qv-browser-artifacts');
// A 1x1 PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');

await runBrowserSpec({
  usage: 'person_sections.spec.mjs <quorvella-server> [artifact folder]',
  pass: `the person sections in the browser (screenshots in ${artifactDir})`,
}, async ({ base, sql, openPage }) => {
  fs.mkdirSync(artifactDir, { recursive: true });
  const ada = randomUUID();
  const charles = randomUUID();
  const mentor = randomUUID();
  const mentee = randomUUID();
  sql(`INSERT INTO persons (id, full_name, first_name, last_name) VALUES
         ('${ada}', 'Ada Byron', 'Ada', 'Byron'), ('${charles}', 'Charles Babbage', 'Charles', 'Babbage');
       INSERT INTO relationship_types (id, name, inverse_name) VALUES
         ('${mentor}', 'Mentor', 'Mentee'), ('${mentee}', 'Mentee', 'Mentor');`);

  // The browser reports the one refusal the test asks for (a second home address) as a failed load.
  const page = await openPage({
    viewport: { width: 1280, height: 900 },
    acceptDialogs: true,
    ignoreConsole: (url) => url === `${base}/api/people/${ada}/addresses/form`,
  });
  await page.goto(`${base}/people/${ada}`);
  // A full reload would lose this mark.
  await page.evaluate(() => { window.__sameDocument = true; });
  const sameDocument = async (where) => check(await page.evaluate(() => window.__sameDocument === true),
    `${where}: the page reloaded`);
  const section = (id) => page.locator(`#${id}`);
  const click = (id, name) => section(id).getByRole('button', { name, exact: true }).click();

  // Name.
  await click('header-section', 'Edit name');
  await page.fill('#header-first-name', ' Ada ');
  await page.fill('#header-middle-name', 'King');
  await page.fill('#header-last-name', 'Lovelace');
  await page.fill('#header-nickname', 'Enchantress of Numbers');
  await page.fill('#header-title', 'Countess');
  await click('header-section', 'Save name');
  await section('header-section').locator('h1', { hasText: 'Ada King Lovelace' }).waitFor();
  check(sql(`SELECT full_name || '|' || first_name FROM persons WHERE id = '${ada}'`) === 'Ada King Lovelace|Ada',
    'the header names are stored trimmed');

  // Notes, in the rich-text editor.
  await click('notes-section', 'Edit notes');
  await section('notes-section').locator('.ql-editor').fill('Wrote the first program.');
  await click('notes-section', 'Save notes');
  await section('notes-section').locator('.notes-html', { hasText: 'Wrote the first program.' }).waitFor();

  // Contact lists.
  await click('contact-section', 'Edit contact');
  const contact = section('contact-section');
  const addTo = async (fill, button, shows) => {
    for (const [selector, value] of fill) {
      if (selector.endsWith('label') || selector.endsWith('type')) await page.selectOption(selector, value);
      else await page.fill(selector, value);
    }
    await click('contact-section', button);
    await contact.getByText(shows, { exact: true }).waitFor();
  };
  await addTo([['#contact-new-email', 'ada@engine.example']], 'Add e-mail', 'ada@engine.example');
  await addTo([['#contact-new-email', 'ada@home.example'], ['#contact-new-email-label', 'personal']], 'Add e-mail',
    'ada@home.example');
  await addTo([['#contact-new-phone', '+44 20 7946 0000']], 'Add phone', '+44 20 7946 0000');
  await addTo([['#contact-new-url', 'ada.example']], 'Add website', 'https://ada.example');
  await addTo([['#contact-new-url', 'HTTPS://notes.example']], 'Add website', 'HTTPS://notes.example');
  await addTo([['#contact-new-address-type', 'home'], ['#contact-new-city', 'London']], 'Add address', 'London');
  check(await contact.locator('.contact-emails li', { hasText: 'ada@engine.example' }).getByText('primary').count() === 1,
    'the first address is primary');
  await contact.getByRole('button', { name: 'Remove e-mail ada@engine.example' }).click();
  await contact.locator('.contact-emails li', { hasText: 'ada@home.example' }).getByText('primary').waitFor();
  await contact.getByRole('button', { name: 'Remove website HTTPS://notes.example' }).click();
  await page.waitForFunction(() => !document.querySelector('#contact-section')?.textContent.includes('notes.example'));
  // A second home address is refused, and the section says why.
  await page.selectOption('#contact-new-address-type', 'home');
  await page.fill('#contact-new-city', 'Bath');
  await click('contact-section', 'Add address');
  await contact.locator('.section-error', { hasText: 'Home address already exists' }).waitFor();
  await page.fill('#contact-birthday', '1815-12-10');
  await page.fill('#contact-location', 'London');
  await click('contact-section', 'Save contact');
  await contact.getByText('1815-12-10').waitFor();
  check(!(await contact.innerText()).includes('Bath'), 'the refused address is not shown');
  check(sql(`SELECT COUNT(*) FROM person_addresses WHERE person_id = '${ada}'`) === '1', 'one address stored');
  check(sql(`SELECT email FROM person_emails WHERE person_id = '${ada}' AND is_primary`) === 'ada@home.example',
    'the remaining address took the primary flag');

  // Profiles and investment.
  await click('social-section', 'Edit profiles');
  await page.fill('#social-linkedin', 'https://www.linkedin.com/in/ada');
  await click('social-section', 'Save profiles');
  await section('social-section').getByRole('link', { name: 'https://www.linkedin.com/in/ada' }).waitFor();
  await click('investment-section', 'Edit investment');
  await page.fill('#investment-type', 'Angel');
  await page.fill('#investment-amount', '£10,000');
  await click('investment-section', 'Save investment');
  await section('investment-section').getByText('£10,000').waitFor();

  // Employment, with the entry editor.
  await click('employment-section', 'Edit employment');
  await page.fill('#employment-new-organization', 'Analytical Engine Co');
  await page.fill('#employment-new-title', 'Analyst');
  await page.selectOption('#employment-new-affiliation', { label: 'Employee' });
  await page.check('#employment-new-current');
  await click('employment-section', 'Add employment');
  const entry = section('employment-section').locator('.employment-entries li', { hasText: 'Analytical Engine Co' });
  await entry.getByText('Employee').waitFor();
  await entry.getByRole('button', { name: 'Change employment Analytical Engine Co' }).click();
  await page.fill('#employment-edit-title', 'Lead Analyst');
  await click('employment-section', 'Save employment');
  await section('employment-section').getByText('Lead Analyst, Analytical Engine Co').waitFor();
  await click('employment-section', 'Done');
  await section('employment-section').getByRole('button', { name: 'Edit employment' }).waitFor();
  await section('employment-section').getByText('current', { exact: true }).waitFor();

  // Education.
  await click('education-section', 'Edit education');
  await page.fill('#education-new-school', 'Home tutors');
  await page.fill('#education-new-degree', 'Other');
  await page.fill('#education-new-field', 'Mathematics');
  await page.fill('#education-new-year', '1835');
  await click('education-section', 'Add education');
  await section('education-section').getByText('Other in Mathematics from Home tutors (1835)').waitFor();
  await click('education-section', 'Done');

  // A relationship in both directions, and my relationship.
  await click('relationships-section', 'Edit relationships');
  // The person chooser searches as one types.
  await page.locator('#relationships-section .ts-control input').fill('Babbage');
  await page.locator('.ts-dropdown .picker-option', { hasText: 'Charles Babbage' }).click();
  check(await page.locator('#relationship-new-person').inputValue() === charles, 'Charles Babbage chosen');
  await page.selectOption('#relationship-new-type', mentee);
  await page.fill('#relationship-new-context', 'Analytical Engine');
  await click('relationships-section', 'Add relationship');
  await section('relationships-section').locator('.relationship-entries li', { hasText: 'Charles Babbage' })
    .getByText('Mentee').waitFor();
  check(sql(`SELECT COUNT(*) FROM person_relationships WHERE person_id = '${charles}' AND related_person_id = '${ada}'
             AND relationship_type_id = '${mentor}'`) === '1', 'the reverse row is stored');
  await page.selectOption('#my-relationship-type', mentor);
  await page.fill('#my-relationship-notes', 'Admired from afar');
  await click('relationships-section', 'Save my relationship');
  await page.waitForFunction(() => document.querySelector('#my-relationship-notes')?.value === 'Admired from afar');
  await click('relationships-section', 'Done');
  await section('relationships-section').locator('.my-relationship', { hasText: 'Admired from afar' }).waitFor();
  await sameDocument('after the sections');

  // Log an interaction and append it to the notes.
  const card = section('interactions-card');
  await card.locator('summary', { hasText: 'Log an interaction here' }).click();
  await page.selectOption('#log-medium', 'video_call');
  await page.fill('#log-date', '2025-03-05');
  await page.fill('#log-time', '14:30');
  await card.locator('.ql-editor').fill('Discussed Bernoulli numbers');
  await page.check('#log-append');
  await page.check('#log-calendar');
  await card.getByRole('button', { name: 'Add interaction' }).click();
  await card.locator('.interaction-item', { hasText: 'Discussed Bernoulli numbers' }).getByText('Video Call').waitFor();
  await section('notes-section').getByText('Video Call').waitFor();
  await section('notes-section').getByText('- Mar 05, 2025 at 14:30').waitFor();
  check(sql(`SELECT COUNT(*) FROM interactions WHERE person_id = '${ada}' AND calendar_event_id IS NULL`) === '1',
    'the interaction is stored without a calendar event (no Google account)');

  // A picture, uploaded and removed.
  await page.setInputFiles('#profile-picture input[type=file]', { name: 'ada.PNG', mimeType: 'image/png', buffer: PNG });
  await section('profile-picture').locator(`img[src="/static/uploads/profile_pictures/${ada}.png"]`).waitFor();
  check(await page.evaluate(async (src) => (await fetch(src)).ok, `/static/uploads/profile_pictures/${ada}.png`),
    'the picture is served');
  await sameDocument('after the picture');
  await page.screenshot({ path: path.join(artifactDir, 'person_sections.png'), fullPage: true });
  await section('profile-picture').getByRole('button', { name: 'Remove picture' }).click();
  await section('profile-picture').locator('.initials', { hasText: 'AK' }).waitFor();
  check(sql(`SELECT COALESCE(profile_picture, 'none') FROM persons WHERE id = '${ada}'`) === 'none',
    'the picture address is cleared');

  // Everything the sections showed is on the page after a reload too.
  await sameDocument('at the end');
  await page.reload();
  for (const text of ['Ada King Lovelace', 'ada@home.example', 'https://ada.example', 'Lead Analyst', 'Home tutors',
    'Charles Babbage', 'Discussed Bernoulli numbers', '£10,000'])
    check((await page.locator('.person-detail').innerText()).includes(text), `after a reload the page shows ${text}`);
  await page.screenshot({ path: path.join(artifactDir, 'person_sections_reloaded.png'), fullPage: true });
});
