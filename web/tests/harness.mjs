// What the page's tests, benchmark and screenshots share: a static server
// for the site folder on 127.0.0.1 (a secure context, where WebHID works)
// and the system's Chromium, headless, in a new empty profile.
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css',
  '.wasm': 'application/wasm', '.png': 'image/png', '.ico': 'image/x-icon',
  '.webmanifest': 'application/manifest+json' };

export function serve(root) {
  const server = http.createServer((req, res) => {
    server.served.push(req.url);
    const url = new URL(req.url, 'http://127.0.0.1');
    let name;
    try {
      name = decodeURIComponent(url.pathname);
    } catch {
      // A malformed escape ("%" alone, "%zz") is the client's mistake; the
      // server goes on.
      res.writeHead(400).end();
      return;
    }
    const rel = path.normalize(name).replace(/^(\.\.[/\\])+/, '');
    let file = path.join(root, rel);
    if (!file.startsWith(root)) { res.writeHead(403).end(); return; }
    if (file.endsWith('/')) file = path.join(file, 'index.html');
    fs.readFile(file, (err, data) => {
      if (err) { res.writeHead(404).end(); return; }
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
      res.end(data);
    });
  });
  server.served = [];
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => {
    resolve({ url: `http://127.0.0.1:${server.address().port}/`, served: server.served,
      // (the browser's open connections too: afterwards the server is gone)
      close: () => { server.close(); server.closeAllConnections(); } });
  }));
}

// Service workers are blocked unless asked for: a page served from one's
// cache would escape a test's own routes and the server's newest files.
export async function launch({ serviceWorkers = 'block' } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kavrin-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    serviceWorkers,
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 640, height: 720 },
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

export const FINAL_STATES = ['success', 'error', 'usbdisconnect', 'wrong_hardware', 'not_started', 'crashed',
  'invalid', 'unsupported'];

// Waits until the page shows a final box (or stopped, or cannot run) and
// returns what it shows.
export async function finalState(page, timeoutMs = 120000) {
  await page.waitForFunction((states) => states.includes(document.body.dataset.state),
    FINAL_STATES, { timeout: timeoutMs, polling: 100 });
  return page.evaluate(() => ({
    state: document.body.dataset.state,
    status: document.getElementById('status').textContent,
    boxTitle: document.getElementById('box-title').textContent,
    boxText: document.getElementById('box-text').textContent,
    boxOpen: document.getElementById('box').open,
    again: document.getElementById('again').hidden ? '' : document.getElementById('again').textContent,
    title: document.title,
    log: document.getElementById('log-text').textContent,
  }));
}
