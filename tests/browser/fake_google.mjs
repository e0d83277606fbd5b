// The fake Google program for browser tests: started with its arguments, it
// answers on the port it prints and stops with this process.
import { spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';

// The server's config.yaml additions for talking to the fake.
export const fakeGoogleConfig = [
  'google:',
  '  client_id: fake-client-id.apps.googleusercontent.com',
  '  client_secret: fake-client-secret',
  // A fixed key for this throwaway installation.
  'encryption_key: cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=',
  '',
].join('\n');

// Starts the fake (it runs until its standard input closes); resolves to its port.
export async function startFakeGoogle(fakeBin, args) {
  const fake = spawn(path.resolve(fakeBin), args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: fake.stdout });
    lines.on('line', (line) => { if (line.startsWith('PORT ')) resolve(Number(line.slice(5))); });
    fake.on('exit', (code) => reject(new Error(`fake Google exited with ${code}`)));
  });
  process.on('exit', () => fake.kill('SIGTERM'));
  return port;
}
