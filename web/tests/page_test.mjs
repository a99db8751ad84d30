// The web page in headless Chromium: the final boxes of the runs against
// the virtual unit (on the page's virtual time, so the outcome does not
// depend on the machine's load), a browser without WebHID, the page in a
// hidden tab, and the run's console lines against kavrin-console's.
//   KAVRIN_SITE=build-web/site KAVRIN_CONSOLE=build/bin/kavrin-console node --test web/tests/
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { serve, launch, finalState, FINAL_STATES } from './harness.mjs';

const site = path.resolve(process.env.KAVRIN_SITE || 'build-web/site');
let server;
let browser;

before(async () => {
  server = await serve(site);
  browser = await launch();
});
after(async () => {
  await browser.close();
  server.close();
});

async function open(query, init) {
  const page = await browser.context.newPage();
  const requests = [];
  page.on('request', (r) => requests.push(r.url()));
  if (init) await page.addInitScript(init);
  await page.goto(server.url + query);
  return { page, requests };
}

const FAILED = 'Failed upgrading your Kavrin unit!!';
const runs = [
  { name: 'a run reaches the Success box', query: '?simulate&virtual', state: 'success',
    status: 'Success!', title: 'Success', text: 'Your Kavrin unit was successfully upgraded to version 74.',
    log: /Total programming time: [\d.]+ s/ },
  { name: 'a unit pulled during the writes ends in the disconnect box', query: '?simulate&virtual&unplug=write',
    state: 'usbdisconnect', status: 'Failed! USB cable was disconnected.', title: 'ERROR',
    text: `${FAILED}\n\nUSB cable was disconnected.\nPlease restart this program and try again.`,
    log: /cmd_write_flash/ },
  { name: 'a unit pulled at the start command ends the wait for it', query: '?simulate&virtual&unplug=start',
    state: 'usbdisconnect', status: 'Failed! USB cable was disconnected.', title: 'ERROR',
    log: /wait_for: Device is no longer connected\./ },
  { name: 'an image for another model ends in the wrong-hardware box', query: '?simulate&virtual&model=5031',
    state: 'wrong_hardware', status: 'Failed!', title: 'ERROR',
    text: `${FAILED}\n\nThis program is not compatible with your unit. Please download correct upgrade program.`,
    log: /Error: Wrong hardware! \(47!=31\)/ },
];

for (const run of runs) {
  test(run.name, async () => {
    const { page } = await open(run.query);
    const shown = await finalState(page);
    assert.equal(shown.state, run.state, shown.log);
    assert.equal(shown.status, run.status);
    assert.equal(shown.boxTitle, run.title);
    assert.ok(shown.boxOpen);
    if (run.text) assert.equal(shown.boxText, run.text);
    assert.match(shown.log, run.log);
    await page.close();
  });
}

test('batch mode programs the next unit after OK', async () => {
  const { page } = await open('?simulate&virtual&batch');
  let shown = await finalState(page);
  assert.equal(shown.state, 'success', shown.log);
  assert.equal(await page.title(), 'Kavrin 5047/5048 (version 74) - BATCH MODE');
  assert.match(shown.boxText, /Batch mode: Press OK to program next unit\.$/);
  // The states the page passes through, each with its status line: the
  // page may wait for the next unit for less than a poll of this test.
  await page.evaluate(() => {
    window.seenStates = [];
    new MutationObserver(() => window.seenStates.push(
      { state: document.body.dataset.state, status: document.getElementById('status').textContent }))
      .observe(document.body, { attributes: true, attributeFilter: ['data-state'] });
  });
  await page.locator('#box-ok').click();
  await page.waitForFunction((finals) => {
    const seen = window.seenStates;
    const waiting = seen.findIndex((s) => s.state === 'waiting');
    return waiting >= 0 && seen.slice(waiting + 1).some((s) => finals.includes(s.state));
  }, FINAL_STATES, { timeout: 120000, polling: 100 });
  const seen = await page.evaluate(() => window.seenStates);
  assert.deepEqual(seen.find((s) => s.state === 'waiting'),
    { state: 'waiting', status: 'Waiting for USB connection....' }, JSON.stringify(seen));
  shown = await finalState(page);
  assert.equal(shown.state, 'success', shown.log);
  assert.equal(shown.log.match(/Total programming time/g).length, 2);
  await page.close();
});

test('a browser without WebHID gets the message and no half-working page', async () => {
  const { page, requests } = await open('', () => {
    Object.defineProperty(Navigator.prototype, 'hid', { get: () => undefined, configurable: true });
  });
  const shown = await finalState(page);
  assert.equal(shown.state, 'unsupported');
  const text = await page.locator('#unsupported').innerText();
  for (const word of ['Chrome', 'Edge', 'Opera', 'desktop program']) assert.ok(text.includes(word), word);
  assert.ok(await page.locator('#app').isHidden());
  assert.ok(!requests.some((u) => u.endsWith('.wasm')), 'the module is not loaded');
  await page.close();
});

test('without a unit the page waits and offers the browser\'s chooser', async () => {
  const { page } = await open('');
  await page.waitForFunction(() => document.body.dataset.state === 'waiting');
  assert.equal(await page.locator('#status').innerText(),
    'Waiting for USB connection.... (Reconnect USB if nothing happens)');
  await page.locator('#connect').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#connect').innerText(), 'Connect the unit');
  await page.close();
});

// Headless Chromium keeps every tab visible, so the tab is hidden the way
// a browser hides it: the document says "hidden" and the page's timers
// fire at most once a second (a dedicated worker's timers are not slowed).
// The run is on virtual time, like the others, so that its outcome does
// not depend on the machine's load; bench_page.mjs times a hidden run on
// the wall clock.
function hideTab() {
  Object.defineProperty(Document.prototype, 'hidden', { get: () => true, configurable: true });
  Object.defineProperty(Document.prototype, 'visibilityState', { get: () => 'hidden', configurable: true });
  const slow = (real) => (fn, ms, ...args) => real(fn, Math.max(1000, Number(ms) || 0), ...args);
  window.setTimeout = slow(window.setTimeout.bind(window));
  window.setInterval = slow(window.setInterval.bind(window));
}

test('the page in a hidden tab still finishes its run', async () => {
  const { page } = await open('?simulate&virtual', hideTab);
  assert.equal(await page.evaluate(() => document.visibilityState), 'hidden');
  const shown = await finalState(page, 180000);
  assert.equal(shown.state, 'success', shown.log);
  await page.close();
});

// The console lines of the page's run and of kavrin-console's, both on
// virtual time; the platform line, the console's key warning and its
// status line aside, and times masked.
test('the page writes the same console lines as kavrin-console program --simulate', { skip: !process.env.KAVRIN_CONSOLE }, async () => {
  const mask = (text) => text.split('\n')
    .filter((l) => !/^(Running (on|in) |WARN: console key polling|Status: )/.test(l))
    .map((l) => l.replace(/\d+\.\d+( ?s\b)/g, 'T$1').replace(/(time=|took: )[\d.]+/g, '$1T'))
    .join('\n').trimEnd();
  const consoleRun = execFileSync(process.env.KAVRIN_CONSOLE, ['program', '--simulate'],
    { env: { ...process.env, KAVRIN_VIRTUAL_TIME: '1' }, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  const { page } = await open('?simulate&virtual');
  const shown = await finalState(page);
  assert.equal(shown.state, 'success');
  assert.equal(mask(shown.log), mask(consoleRun));
  await page.close();
});
