// Draws the page in each of its states into docs/: web-NAME.png at
// 1280x800, web-NAME-phone.png at 390x844, and web-dark-NAME.png in the
// dark scheme.
//   node web/tests/screenshots.mjs build-web/site docs
import path from 'node:path';
import { serve, launch, finalState } from './harness.mjs';

const site = path.resolve(process.argv[2] || 'build-web/site');
const out = path.resolve(process.argv[3] || 'docs');
const server = await serve(site);
const browser = await launch();

const SIZES = [{ suffix: '', viewport: { width: 1280, height: 800 } },
  { suffix: '-phone', viewport: { width: 390, height: 844 } }];

async function shot(name, query, ready, init, sizes = SIZES, scheme = 'light') {
  for (const size of sizes) {
    const page = await browser.context.newPage();
    await page.setViewportSize(size.viewport);
    await page.emulateMedia({ colorScheme: scheme, reducedMotion: 'reduce' });
    if (init) await page.addInitScript(init);
    await page.goto(server.url + query);
    await ready(page);
    await page.waitForTimeout(300);  // let the box settle for the picture
    const file = `web-${name}${size.suffix}.png`;
    await page.screenshot({ path: path.join(out, file) });
    await page.close();
    console.log(file);
  }
}
const state = (s) => (page) => page.waitForFunction((x) => document.body.dataset.state === x, s, { timeout: 120000 });
const final = (page) => finalState(page);
const closed = (page) => finalState(page).then(() => page.locator('#box-ok').click())
  .then(() => page.waitForFunction(() => document.body.dataset.state.startsWith('closed-')));
const writing = (page) => page.waitForFunction(() => document.body.dataset.state === 'upgrading' &&
  /^Writing/.test(document.getElementById('phase').textContent), null, { timeout: 120000 });
const noHid = () => Object.defineProperty(Navigator.prototype, 'hid', { get: () => undefined, configurable: true });

try {
  await shot('waiting', '', state('waiting'));
  await shot('upgrading', '?simulate', writing);
  await shot('success', '?simulate&virtual', final);
  await shot('success-batch', '?simulate&virtual&batch', final);
  await shot('another-unit', '?simulate&virtual', closed);
  await shot('usbdisconnect', '?simulate&virtual&unplug=write', final);
  await shot('try-again', '?simulate&virtual&unplug=write', closed);
  await shot('error', '?simulate&virtual&refuse=write', final);
  await shot('wrong-hardware', '?simulate&virtual&model=5031', final);
  await shot('not-started', '?simulate&virtual&refuse=start', final);
  await shot('cannot-open', '?simulate&virtual&refuse=open',
    (page) => page.locator('#cannot-open').waitFor({ state: 'visible' }));
  await shot('options', '?simulate&virtual&model=5012abc&unplug=bogus', final);
  await shot('unsupported', '', final, noHid);
  await shot('log', '?simulate&virtual', async (page) => {
    await closed(page);
    await page.locator('#log summary').click();
  });
  await shot('dark-upgrading', '?simulate', writing, null, SIZES.slice(0, 1), 'dark');
  await shot('dark-success', '?simulate&virtual', final, null, SIZES.slice(0, 1), 'dark');
} finally {
  await browser.close();
  server.close();
}
