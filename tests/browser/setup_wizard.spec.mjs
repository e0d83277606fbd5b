// The setup wizard as a fresh install meets it, in headless Chromium: every
// page leads to it; it shows one step at a time with the step indicator
// following; Enter in a field moves to the next step instead of sending the
// form; the indicator and Back move between steps; Finish creates the
// configuration and the database, after which the pages answer. A screenshot
// of the second step at 390 px is kept.
//
//   node tests/browser/setup_wizard.spec.mjs <path to quorvella-server> [artifact folder]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { runBrowserSpec, check } from './harness.mjs';

const artifactDir = process.argv[3] || path.join(os.tmpdir(), 'qv-browser-artifacts');

await runBrowserSpec({
  usage: 'setup_wizard.spec.mjs <quorvella-server> [artifact folder]',
  pass: `the setup wizard in the browser (screenshot in ${artifactDir})`,
  firstRun: true,
}, async ({ base, dbFile, openPage }) => {
  fs.mkdirSync(artifactDir, { recursive: true });
  // The wizard writes its configuration into the data folder (the default one here).
  const written = path.join(path.dirname(dbFile), 'config.yaml');
  const page = await openPage({ viewport: { width: 390, height: 844 } });

  await page.goto(`${base}/people`);
  await page.waitForURL(/\/setup/);
  const shown = () => page.locator('.setup-step:not([hidden])').getAttribute('data-step');
  const marked = () => page.locator('.setup-steps li.current').getAttribute('data-step');
  check(await shown() === '1' && await marked() === '1', 'the first step, marked');
  check(await page.locator('.setup-step:not([hidden])').count() === 1, 'one step at a time');

  // Enter in the data folder field: the next step, not the whole form.
  await page.locator('#data_directory').press('Enter');
  await page.waitForFunction(() => document.querySelector('.setup-step:not([hidden])').dataset.step === '2');
  check(await marked() === '2', `the indicator follows: ${await marked()}`);
  check(new URL(page.url()).pathname.startsWith('/setup') && !fs.existsSync(written),
    'nothing was sent');
  check((await page.locator('.setup-steps li.current a').getAttribute('aria-current')) === 'step', 'marked for readers');
  await page.screenshot({ path: path.join(artifactDir, 'setup_wizard_step2_390.png'), fullPage: true });

  // The indicator jumps, Back goes one step back.
  await page.locator('.setup-steps li[data-step="4"] a').click();
  check(await shown() === '4' && await marked() === '4', 'the indicator opens step 4');
  await page.locator('#setup-back').click();
  check(await shown() === '3' && await marked() === '3', 'Back opens step 3');
  await page.locator('#google_client_id').press('Enter');
  check(await shown() === '4', 'Enter on step 3 opens step 4');
  await page.locator('#anthropic_key').press('Enter');
  check(await shown() === '5' && await page.locator('#setup-next').isHidden(), 'the last step has no Next');

  // Finish: the configuration is written and the pages answer.
  await page.getByRole('button', { name: 'Finish setup' }).click();
  await page.waitForURL((u) => !u.pathname.startsWith('/setup/step'));
  for (let i = 0; i < 50 && !fs.existsSync(written); i++) await page.waitForTimeout(100);
  check(fs.existsSync(written) && fs.existsSync(dbFile), 'the configuration and the database are written');
  await page.goto(`${base}/people`);
  await page.waitForURL(`${base}/people`);
  check((await page.title()) === 'People', `the people list answers: ${await page.title()}`);
});
