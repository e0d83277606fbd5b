// A new user's pass through the AI settings in headless Chromium: store an
// Anthropic key (answered by a local fake of the vendor), test it, see it
// only masked, switch the provider off and on, choose what the assistant may
// see and edit the quick prompts, with no console errors on the way.
// Screenshots of the provider cards and the quick prompts are kept.
//
//   node tests/browser/ai_settings.spec.mjs <path to quorvella-server> [artifact folder]
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { runBrowserSpec, check } from './harness.mjs';

const artifactDir = process.argv[3] || path.join(os.tmpdir(), 'qv-browser-artifacts');
const KEY = 'sk-ant-api03-browser-test-KEY1';

// The Anthropic Messages API as far as the key test needs it: the one key it
// accepts answers a message, any other the vendor's 401.
const vendorCalls = [];
const vendor = http.createServer((req, res) => {
  let body = '';
  req.on('data', (d) => { body += d; });
  req.on('end', () => {
    vendorCalls.push({ method: req.method, path: req.url, key: req.headers['x-api-key'], body });
    res.setHeader('Content-Type', 'application/json');
    if (req.method !== 'POST' || req.url !== '/v1/messages') {
      res.statusCode = 404;
      res.end(JSON.stringify({ type: 'error', error: { type: 'not_found_error', message: 'no such path' } }));
    } else if (req.headers['x-api-key'] !== KEY) {
      res.statusCode = 401;
      res.end(JSON.stringify({ type: 'error', error: { type: 'authentication_error', message: 'invalid x-api-key' } }));
    } else {
      res.end(JSON.stringify({ id: 'msg_1', type: 'message', role: 'assistant', model: 'claude-3-haiku-20240307',
        content: [{ type: 'text', text: 'H' }], stop_reason: 'max_tokens', usage: { input_tokens: 8, output_tokens: 1 } }));
    }
  });
});
await new Promise((resolve) => vendor.listen(0, '127.0.0.1', resolve));
const vendorBase = `http://127.0.0.1:${vendor.address().port}`;

await runBrowserSpec({
  usage: 'ai_settings.spec.mjs <quorvella-server> [artifact folder]',
  pass: `the AI settings in the browser (screenshots in ${artifactDir})`,
  env: {
    ENCRYPTION_KEY: crypto.randomBytes(32).toString('base64url') + '=',
    ANTHROPIC_BASE_URL: vendorBase,
  },
}, async ({ base, sql, openPage }) => {
  fs.mkdirSync(artifactDir, { recursive: true });
  const page = await openPage({ viewport: { width: 1280, height: 1000 }, acceptDialogs: true });
  const card = page.locator('.ai-provider-card[data-api-type="anthropic"]');

  await page.goto(`${base}/settings/ai`);
  check((await page.title()) === 'AI Settings - Quorvella', 'AI settings page title');
  await card.getByText('No API key stored.').waitFor();
  check(await page.locator('.ai-provider-card').count() === 8, 'a card for each AI and search service');

  // Store the key: the card comes back showing it masked, not yet tested.
  await card.locator('input[name="api_key"]').fill(`  ${KEY}  `);
  await card.getByRole('button', { name: 'Save' }).click();
  await card.locator('.masked-key', { hasText: 'sk-ant-...KEY1' }).waitFor();
  check(await card.locator('.key-status').innerText() === 'Not tested', 'a new key is untested');
  check(sql("SELECT COUNT(*) FROM ai_api_keys WHERE encrypted_key LIKE '%KEY1%'") === '0', 'the key is stored encrypted');

  // Test it against the fake vendor.
  await card.getByRole('button', { name: 'Test' }).click();
  await card.getByText('Connection successful').waitFor();
  const test = vendorCalls.at(-1);
  check(test && test.path === '/v1/messages' && test.key === KEY, 'the key test reached the vendor with the key');
  check(JSON.parse(test.body).max_tokens === 1, 'the key test asks for one token');
  check(sql('SELECT is_valid FROM ai_api_keys') === '1', 'the passed test is stored');

  await page.reload();
  await card.locator('.key-status', { hasText: 'Valid' }).waitFor();
  await card.locator('.key-tested').waitFor();
  check(!(await page.content()).includes(KEY), 'the page never holds the key itself');
  await page.screenshot({ path: path.join(artifactDir, 'ai-settings-providers.png'), fullPage: true });

  // Switch the provider off and on again.
  await card.locator('input.provider-active').uncheck();
  await page.locator('.ai-provider-card.inactive[data-api-type="anthropic"]').waitFor();
  check(sql("SELECT is_active FROM ai_providers WHERE api_type = 'anthropic'") === '0', 'switched off');
  await card.locator('input.provider-active').check();
  await page.locator('.ai-provider-card[data-api-type="anthropic"]:not(.inactive)').waitFor();
  check(sql("SELECT is_active FROM ai_providers WHERE api_type = 'anthropic'") === '1', 'switched on again');

  // Keep notes away from the assistant.
  await Promise.all([
    page.waitForResponse((r) => r.url() === `${base}/settings/ai/access` && r.status() === 200),
    page.locator('#ai-data-access input[name="allow_notes"]').uncheck(),
  ]);
  check(sql('SELECT allow_notes, allow_tags FROM ai_data_access_settings') === '0|1', 'notes off, tags still on');

  // Quick prompts: add two, edit one, move one up, switch one off, delete one.
  const list = page.locator('#quick-prompts-list');
  const labels = async () => list.locator('.prompt-label').allInnerTexts();
  const add = async (label, text) => {
    const form = list.locator('.quick-prompt-add');
    await form.locator('input[name="label"]').fill(label);
    await form.locator('input[name="prompt_text"]').fill(text);
    await form.getByRole('button', { name: 'Add prompt' }).click();
    await list.locator('.prompt-label', { hasText: label }).waitFor();
  };
  await list.getByText('No quick prompts yet.').waitFor();
  await add('Recent news', 'Find recent news about this person');
  await add('Background', 'Give a background summary');
  check(JSON.stringify(await labels()) === JSON.stringify(['Recent news', 'Background']), 'added in order');
  check(sql("SELECT entity_type, display_order FROM ai_quick_prompts WHERE label = 'Background'") === 'both|2',
    'a new prompt shows for both and goes last');

  const first = list.locator('tr.quick-prompt').first();
  await first.locator('summary').click();
  await first.locator('input[name="label"]').fill('Latest news');
  await first.locator('select[name="entity_type"]').selectOption('person');
  await first.getByRole('button', { name: 'Save' }).click();
  await list.locator('.prompt-label', { hasText: 'Latest news' }).waitFor();
  check(sql("SELECT entity_type FROM ai_quick_prompts WHERE label = 'Latest news'") === 'person', 'edited');

  await list.locator('tr.quick-prompt', { hasText: 'Background' }).locator('button.move-up').click();
  await page.waitForFunction(() => document.querySelector('#quick-prompts-list .prompt-label')?.textContent === 'Background');
  check(JSON.stringify(await labels()) === JSON.stringify(['Background', 'Latest news']), 'moved up');

  await list.locator('tr.quick-prompt', { hasText: 'Latest news' }).locator('button.toggle-prompt').click();
  await list.locator('tr.quick-prompt.inactive', { hasText: 'Latest news' }).waitFor();
  await page.screenshot({ path: path.join(artifactDir, 'ai-settings-quick-prompts.png'), fullPage: true });

  await list.locator('tr.quick-prompt', { hasText: 'Background' }).locator('button.delete-prompt').click();
  await page.waitForFunction(() => document.querySelectorAll('#quick-prompts-list tr.quick-prompt').length === 1);
  check(sql('SELECT label FROM ai_quick_prompts') === 'Latest news', 'deleted');

  // A wrong key fails its test and says so.
  await card.locator('input[name="api_key"]').fill('sk-ant-api03-wrong-key-0000');
  await card.getByRole('button', { name: 'Save' }).click();
  await card.locator('.masked-key', { hasText: 'sk-ant-...0000' }).waitFor();
  await card.getByRole('button', { name: 'Test' }).click();
  await card.getByText('Connection failed').waitFor();
  check(sql('SELECT is_valid FROM ai_api_keys') === '0', 'the failed test is stored');
});
vendor.close();
