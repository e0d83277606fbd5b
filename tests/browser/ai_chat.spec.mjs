// A new user's pass through the AI assistant on a person page in headless
// Chromium, against a local fake of the Anthropic API: ask a question that
// makes the model call a tool (the tags section refreshes), accept the
// suggestion the answer carries (the title changes), run a background
// research and open its result, with no console errors on the way.
// Screenshots of the chat and of the accepted suggestion are kept.
//
//   node tests/browser/ai_chat.spec.mjs <path to quorvella-server> [artifact folder]
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { runBrowserSpec, check } from './harness.mjs';

const artifactDir = process.argv[3] || path.join(os.tmpdir(), 'qv-browser-artifacts');
const KEY = 'sk-ant-api03-browser-chat-KEY2';
const person = crypto.randomUUID();

// The Anthropic Messages API, scripted: a tool call first, then an answer
// with a suggestions block; later calls answer plain text.
const calls = [];
const reply = (content, stop) => ({ id: `msg_${calls.length}`, type: 'message', role: 'assistant',
  model: 'claude-3-5-sonnet-20241022', content, stop_reason: stop, usage: { input_tokens: 50, output_tokens: 10 } });
const vendor = http.createServer((req, res) => {
  let body = '';
  req.on('data', (d) => { body += d; });
  req.on('end', () => {
    calls.push(JSON.parse(body || '{}'));
    res.setHeader('Content-Type', 'application/json');
    if (calls.length === 1) {
      res.end(JSON.stringify(reply([{ type: 'text', text: 'Adding the tag.' },
        { type: 'tool_use', id: 'tu_1', name: 'add_tag', input: { person_id: person, tag_name: 'Investor' } }], 'tool_use')));
    } else if (calls.length === 2) {
      res.end(JSON.stringify(reply([{ type: 'text', text: 'Tagged her as Investor.\n```json\n' +
        '{"suggestions": [{"field": "title", "value": "Countess of Lovelace", "confidence": 0.9}]}\n```' }], 'end_turn')));
    } else {
      res.end(JSON.stringify(reply([{ type: 'text', text: 'Nothing more.' }], 'end_turn')));
    }
  });
});
await new Promise((resolve) => vendor.listen(0, '127.0.0.1', resolve));

await runBrowserSpec({
  usage: 'ai_chat.spec.mjs <quorvella-server> [artifact folder]',
  pass: `the AI assistant on a person page (screenshots in ${artifactDir})`,
  env: {
    ENCRYPTION_KEY: crypto.randomBytes(32).toString('base64url') + '=',
    ANTHROPIC_BASE_URL: `http://127.0.0.1:${vendor.address().port}`,
  },
}, async ({ base, sql, openPage }) => {
  fs.mkdirSync(artifactDir, { recursive: true });
  sql(`INSERT INTO persons (id, full_name, last_name) VALUES ('${person}', 'Ada Lovelace', 'Lovelace');`);
  const provider = sql("SELECT id FROM ai_providers WHERE api_type = 'anthropic'");
  const saved = await fetch(`${base}/settings/ai/keys`, {
    method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ provider_id: provider, api_key: KEY }) });
  check(saved.ok, 'the key is stored');

  const page = await openPage({ viewport: { width: 1280, height: 1100 } });
  await page.goto(`${base}/people/${person}`);
  const panel = page.locator('#ai-panel');
  await panel.locator('textarea[name="message"]').fill('Please tag Ada as an investor.');
  await panel.getByRole('button', { name: 'Send' }).click();
  await panel.locator('.ai-assistant', { hasText: 'Tagged her as Investor.' }).waitFor();
  // The tool changed the tags: that section came back with the new tag.
  await page.locator('#tag-manage', { hasText: 'Investor' }).waitFor();
  check(sql(`SELECT COUNT(*) FROM person_tags WHERE person_id = '${person}'`) === '1', 'the tag is stored');
  check(calls.length === 2, 'two model calls: the tool round and the answer');
  check(calls[1].messages.at(-1).content[0].type === 'tool_result', 'the tool result went back to the model');
  await page.screenshot({ path: path.join(artifactDir, 'ai-chat-person.png'), fullPage: true });

  // The answer's suggestion waits for the owner; accepting it changes the title.
  const suggestion = panel.locator('.ai-suggestion', { hasText: 'Countess of Lovelace' });
  await suggestion.waitFor();
  check(sql(`SELECT COALESCE(title, '') FROM persons WHERE id = '${person}'`) === '', 'nothing written before accepting');
  await suggestion.getByRole('button', { name: 'Accept' }).click();
  await page.locator('#header-section', { hasText: 'Countess of Lovelace' }).waitFor();
  check(sql(`SELECT title FROM persons WHERE id = '${person}'`) === 'Countess of Lovelace', 'the title is stored');
  await page.screenshot({ path: path.join(artifactDir, 'ai-chat-suggestion-accepted.png'), fullPage: true });

  // A background research, then its stored result.
  await panel.getByRole('button', { name: 'Research in background' }).click();
  const link = panel.locator('a.ai-research-result');
  await link.waitFor();
  check((await link.innerText()).includes('completed'), 'the research completed');
  await link.click();
  const result = JSON.parse(await page.locator('body').innerText());
  check(result.entity_name === 'Ada Lovelace' && result.status === 'completed', 'the result page shows the run');
});
vendor.close();
