// Draws the page in each of its states into docs/ (web-*.png).
//   node web/tests/screenshots.mjs build-web/site docs
import path from 'node:path';
import { serve, launch, finalState } from './harness.mjs';

const site = path.resolve(process.argv[2] || 'build-web/site');
const out = path.resolve(process.argv[3] || 'docs');
const server = await serve(site);
const browser = await launch();

async function shot(name, query, ready, init) {
  const page = await browser.context.newPage();
  if (init) await page.addInitScript(init);
  await page.goto(server.url + query);
  await ready(page);
  await page.waitForTimeout(300);  // let the bar and the box settle for the picture
  await page.screenshot({ path: path.join(out, `web-${name}.png`) });
  await page.close();
  console.log(`web-${name}.png`);
}
const state = (s) => (page) => page.waitForFunction((x) => document.body.dataset.state === x, s, { timeout: 120000 });
const final = (page) => finalState(page);

try {
  await shot('waiting', '', state('waiting'));
  await shot('upgrading', '?simulate', state('upgrading'));
  await shot('success', '?simulate&virtual', final);
  await shot('success-batch', '?simulate&virtual&batch', final);
  await shot('usbdisconnect', '?simulate&virtual&unplug=write', final);
  await shot('error', '?simulate&virtual&refuse=write', final);
  await shot('wrong-hardware', '?simulate&virtual&model=5031', final);
  await shot('unsupported', '', final,
    () => Object.defineProperty(Navigator.prototype, 'hid', { get: () => undefined, configurable: true }));
  await shot('log', '?simulate&virtual', async (page) => {
    await finalState(page);
    await page.locator('#box-ok').click();
    await page.locator('#log summary').click();
  });
} finally {
  await browser.close();
  server.close();
}
