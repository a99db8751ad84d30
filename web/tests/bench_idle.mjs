// How busy the page's tab is while nothing moves: the share of one core
// that the renderer's main thread spends on tasks over 10 s, in each
// resting state (Chromium's own TaskDuration figure).
//   node web/tests/bench_idle.mjs build-web/site
import path from 'node:path';
import { serve, launch, finalState } from './harness.mjs';

const site = path.resolve(process.argv[2] || 'build-web/site');
const SPAN_MS = 10000;
const server = await serve(site);
const browser = await launch();

async function busy(name, query, ready) {
  const page = await browser.context.newPage();
  await page.goto(server.url + query);
  await ready(page);
  await page.waitForTimeout(1000);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const task = async () => (await cdp.send('Performance.getMetrics')).metrics
    .find((m) => m.name === 'TaskDuration').value;
  const t0 = await task();
  await page.waitForTimeout(SPAN_MS);
  const share = ((await task()) - t0) / (SPAN_MS / 1000);
  console.log(`${name}: ${(share * 100).toFixed(2)} % of a core`);
  await page.close();
}

const closed = (page) => finalState(page).then(() => page.locator('#box-ok').click());
try {
  await busy('waiting for a unit (WebHID, no unit)', '', (p) => p.waitForFunction(() => document.body.dataset.state === 'waiting'));
  await busy('?simulate&virtual, the final box shown', '?simulate&virtual', (p) => finalState(p));
  await busy('?simulate&virtual, after the box', '?simulate&virtual', closed);
  await busy('?simulate (wall clock), after the box', '?simulate', (p) => closed(p));
} finally {
  await browser.close();
  server.close();
}
