// Starts the real program headless on a free loopback port for the browser tests, with its
// runtime and config folders in a home of the test's own.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

// Resolves once the program listens: { server, port, lines } (lines: every line it printed).
export async function startServer(program, args, home) {
  fs.mkdirSync(home, { recursive: true });
  const server = spawn(program, ['--headless', ...args, '--port', '0', '-multi'],
    { env: { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, 'config'), XDG_RUNTIME_DIR: home },
      stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = [];
  const port = await new Promise((resolve, reject) => {
    let buffered = '';
    const timer = setTimeout(() => reject(new Error('the server did not start listening')), 20000);
    server.stdout.on('data', (chunk) => {
      buffered += chunk;
      let nl;
      while ((nl = buffered.indexOf('\n')) >= 0) {
        const line = buffered.slice(0, nl);
        buffered = buffered.slice(nl + 1);
        lines.push(line);
        const m = /^Listening for HTTP connections on :(\d+)\.$/.exec(line);
        if (m) { clearTimeout(timer); resolve(Number(m[1])); }
      }
    });
    server.on('exit', (code) => { clearTimeout(timer); reject(new Error(`the server ended with ${code}`)); });
  });
  return { server, port, lines };
}

// Stops it with SIGTERM; resolves to its exit status.
export function stopServer(server) {
  server.kill('SIGTERM');
  return new Promise((resolve) => {
    if (server.exitCode !== null) resolve(server.exitCode);
    else server.on('exit', (c) => resolve(c));
  });
}
