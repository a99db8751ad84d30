// The web page in headless Chromium: every final box of the runs against
// the virtual unit (on the page's virtual time, so the outcome does not
// depend on the machine's load) and what follows it, a run on the wall
// clock (its tab title, batch mode switched during it, the warning before
// leaving), a unit that cannot be opened, the page's options, a browser
// without WebHID, the page in a hidden tab, the run's console lines against
// kavrin-console's, and axe-core's accessibility rules in each state; then
// that the page is never stuck and each button does what its box says (a
// module file that does not arrive, a WebHID unit unplugged, the button
// after each box, Enter twice, a reload without a connection, the bounded
// log of a batch, a unit that cannot be opened, the wait for a start).
//   KAVRIN_SITE=build-web/site KAVRIN_CONSOLE=build/bin/kavrin-console node --test web/tests/
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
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

// axe-core's rules (WCAG 2.1 A and AA and its best practices) on what the
// page shows now.
const AXE = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'node_modules', 'axe-core', 'axe.min.js');
async function assertAccessible(page, where) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ path: AXE });
  const violations = await page.evaluate(async () => (await window.axe.run(document)).violations
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`));
  assert.deepEqual(violations, [], `axe-core in ${where}`);
}

async function open(query, init) {
  const page = await browser.context.newPage();
  const requests = [];
  page.on('request', (r) => requests.push(r.url()));
  if (init) await page.addInitScript(init);
  await page.goto(server.url + query);
  return { page, requests };
}

const FAILED = 'Failed upgrading your Kavrin unit!!';
const TITLE = 'Kavrin 5047/5048 firmware upgrade (version 74)';
const runs = [
  { name: 'a run reaches the Success box', query: '?simulate&virtual', state: 'success',
    status: 'Success!', title: 'Success', text: 'Your Kavrin unit was successfully upgraded to version 74.',
    log: /Total programming time: [\d.]+ s/, again: 'Upgrade another unit' },
  { name: 'chunk=1024 reads back in 1 KiB requests to the Success box', query: '?simulate&virtual&chunk=1024',
    state: 'success', status: 'Success!', title: 'Success', text: 'Your Kavrin unit was successfully upgraded to version 74.',
    log: /cmd_read_flash: 0x000a00 0x0400 /, again: 'Upgrade another unit' },
  // Each report reaches the unit 70 ms after the page sent it, so a 1 KiB
  // write request takes longer to leave than its reply's 1 s time-out: the
  // time-out must count from the end of the write, or every write is tried
  // again and the replies fall out of step with the requests. (So slow a
  // browser answers the strict bootloader's announcement too late; the
  // unit takes the unlock reply anywhere in its announcement period.)
  { name: 'a browser slow to send reports still upgrades the unit without a retry',
    query: '?simulate&virtual&sendlag=70&world=unlock_anywhere', state: 'success', status: 'Success!', title: 'Success',
    text: 'Your Kavrin unit was successfully upgraded to version 74.', log: /Total programming time: [\d.]+ s/,
    absent: /retry|did not receive/, again: 'Upgrade another unit' },
  { name: 'a unit pulled during the writes ends in the disconnect box', query: '?simulate&virtual&unplug=write',
    state: 'usbdisconnect', status: 'Failed! USB cable was disconnected.', title: 'ERROR',
    text: `${FAILED}\n\nUSB cable was disconnected.\nPlease connect the unit again and click "Try again".`,
    log: /cmd_write_flash/, again: 'Try again' },
  { name: 'a unit pulled at the start command ends the wait for it', query: '?simulate&virtual&unplug=start',
    state: 'usbdisconnect', status: 'Failed! USB cable was disconnected.', title: 'ERROR',
    log: /wait_for: Device is no longer connected\./, again: 'Try again' },
  { name: 'a bootloader that refuses the writes ends in the failure box', query: '?simulate&virtual&refuse=write',
    state: 'error', status: 'Failed!', title: 'ERROR',
    text: `${FAILED}\nPlease disconnect the USB cable, connect it again and click "Try again".`,
    log: /refuses every write/, again: 'Try again' },
  { name: 'an image for another model ends in the wrong-hardware box', query: '?simulate&virtual&model=5031',
    state: 'wrong_hardware', status: 'Failed!', title: 'ERROR',
    text: `${FAILED}\n\nThis page is not compatible with your unit. Please open the upgrade page for your unit's model.`,
    log: /Error: Wrong hardware! \(47!=31\)/, again: '' },  // (no retry: the box sends the user to another page)
  { name: 'a unit that refuses to start ends in the not-started box', query: '?simulate&virtual&refuse=start',
    state: 'not_started', status: 'Upgraded, but the unit did not start.', title: 'ERROR',
    text: 'Your Kavrin unit was upgraded to version 74 and the firmware was checked, but the unit did not start ' +
      'it.\n\nPlease unplug the unit and plug it in again to start it.',
    log: /still in its bootloader/, again: 'Try again' },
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
    if (run.absent) assert.doesNotMatch(shown.log, run.absent);
    assert.equal(shown.title, (run.state === 'success' ? 'Success - ' : 'Failed - ') + TITLE);
    assert.match(shown.log, new RegExp(`^[\\d:.]+ Result of run 1: ${run.state} `, 'm'));
    await assertAccessible(page, `the ${run.state} box`);
    // After OK: the way to the next run, and the log open.
    await page.locator('#box-ok').click();
    await page.waitForFunction((s) => document.body.dataset.state === 'closed-' + s, run.state);
    assert.equal(await page.locator('#again').innerText(), run.again);
    await page.locator('#log summary').click();
    await assertAccessible(page, `the page after the ${run.state} box, with the log open`);
    await page.close();
  });
}

test('"Try again" after a failure upgrades the unit plugged in again', async () => {
  const { page } = await open('?simulate&virtual&unplug=write');
  let shown = await finalState(page);
  assert.equal(shown.state, 'usbdisconnect', shown.log);
  await page.locator('#box-ok').click();
  await page.locator('#again').click();
  await page.waitForFunction(() => document.body.dataset.state === 'success', null, { timeout: 120000 });
  shown = await finalState(page);
  assert.equal(shown.status, 'Success!');
  const first = shown.log.indexOf('Result of run 1: usbdisconnect ');
  assert.ok(first >= 0 && shown.log.indexOf('Result of run 2: success ') > first, shown.log);
  await page.close();
});

// On the wall clock, so that the run lasts long enough to be watched; what
// is checked does not depend on how the run ends (on a loaded machine the
// paced virtual unit's strict timing may fail the entry).
test('during a run: progress in the tab title, batch mode waits for the next unit, leaving asks first', async () => {
  const { page } = await open('?simulate');
  await page.locator('#log summary').click();  // the user has used the page (the browser asks before leaving only then)
  await page.waitForFunction(() => document.body.dataset.state === 'upgrading', null, { timeout: 60000 });
  await page.waitForFunction(() => /^\d+ % - /.test(document.title) && document.getElementById('phase').textContent);
  assert.match(await page.title(), new RegExp(`^\\d+ % - ${TITLE.replace(/[()]/g, '\\$&')}$`));
  assert.match(await page.locator('#phase').innerText(),
    /^(Waiting for the unit|Entering the bootloader|Checking|Erasing|Writing|Verifying|Starting)/);
  assert.ok(await page.locator('#batch').isDisabled(), 'the switch is disabled during a run');
  await assertAccessible(page, 'the page during a run');
  const asks = await page.evaluate(() => {
    const e = new Event('beforeunload', { cancelable: true });
    window.dispatchEvent(e);
    return e.defaultPrevented;
  });
  assert.ok(asks, 'leaving during a run asks first');
  // A switch that reaches the page during the run (it raced the disabling).
  await page.evaluate(() => {
    const box = document.getElementById('batch');
    box.disabled = false;
    box.click();
  });
  const shown = await finalState(page, 180000);
  assert.ok(['success', 'error'].includes(shown.state), shown.log);
  assert.doesNotMatch(shown.boxText, /Batch mode/, 'the run ended as it began');
  assert.doesNotMatch(shown.title, /BATCH MODE/);
  assert.equal(await page.evaluate(() => document.getElementById('batch').checked), true);
  await page.locator('#box-ok').click();
  const leaving = await page.evaluate(() => {
    const e = new Event('beforeunload', { cancelable: true });
    window.dispatchEvent(e);
    return e.defaultPrevented;
  });
  assert.equal(leaving, false, 'nothing to ask once the run is over');
  await page.locator('#again').click();
  await page.waitForFunction(() => document.getElementById('title').textContent ===
    'Kavrin 5047/5048 (version 74) - BATCH MODE');
  await page.close();
});

test('a unit that cannot be opened shows why and what to do', async () => {
  const { page } = await open('?simulate&virtual&refuse=open');
  await page.locator('#cannot-open').waitFor({ state: 'visible', timeout: 60000 });
  const text = await page.locator('#cannot-open').innerText();
  assert.match(text, /Another program or browser tab uses it/);
  assert.match(text, /ATTRS\{idVendor\}=="04d8", ATTRS\{idProduct\}=="13a0", TAG\+="uaccess"/);
  assert.equal(await page.locator('body').getAttribute('data-state'), 'waiting');
  await page.close();
});

test('page options are read exactly: a bad one is said and left out', async () => {
  const { page } = await open('?simulate&virtual&model=5012abc&unplug=bogus&frobnicate&batch=maybe&world=kind');
  await page.locator('#options-notice').waitFor({ state: 'visible' });
  const said = await page.locator('#options-list').innerText();
  for (const bad of ['model=5012abc', 'unplug=bogus', '"frobnicate"', 'batch=maybe', 'world=kind']) assert.ok(said.includes(bad), bad);
  const shown = await finalState(page);
  assert.equal(shown.state, 'success', 'the run goes on without the bad options');
  assert.match(shown.log, /Page option ignored: "model=5012abc"/);
  assert.doesNotMatch(shown.log, /Simulation: the virtual unit is a/);
  await page.close();
  const off = await open('?simulate=0');
  await off.page.waitForFunction(() => document.body.dataset.state === 'waiting');
  assert.ok(await off.page.locator('#connect').isVisible(), 'simulate=0 is the real device');
  assert.doesNotMatch(await off.page.locator('#log-text').textContent(), /Simulation/);
  await off.page.close();
});

test('the test server answers a malformed request path and goes on', async () => {
  const get = (p) => new Promise((resolve, reject) => {
    http.get(server.url.replace(/\/$/, '') + p, (res) => { res.resume(); resolve(res.statusCode); }).on('error', reject);
  });
  assert.equal(await get('/%'), 400);
  assert.equal(await get('/%zz/index.html'), 400);
  assert.equal(await get('/index.html'), 200);
});

test('batch mode programs the next unit after OK', async () => {
  const { page } = await open('?simulate&virtual&batch');
  let shown = await finalState(page);
  assert.equal(shown.state, 'success', shown.log);
  assert.equal(await page.title(), 'Success - Kavrin 5047/5048 (version 74) - BATCH MODE');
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
    'Waiting for USB connection.... (Click "Connect the unit" if nothing happens)');
  await page.locator('#connect').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#connect').innerText(), 'Connect the unit');
  assert.equal(await page.locator('#steps li').count(), 4);
  assert.ok(await page.locator('#loading').isHidden());
  await assertAccessible(page, 'the page waiting for a unit');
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
    .map((l) => l.replace(/^\d\d:\d\d:\d\d\.\d\d\d /, ''))
    .filter((l) => !/^(Running (on|in) |WARN: console key polling|Status: |Result of run )/.test(l))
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

// ---- the page never stuck, every button as its box says ---------------------

// The module's files that do not arrive: the page says it stopped, offers a
// reload, and the reload (with the file back) runs. The wasm is asked for
// beside the script, not by it.
const blockedFiles = [
  { name: 'kavrin.wasm, the connection lost', file: 'kavrin.wasm', answer: (r) => r.abort('internetdisconnected'),
    log: /The module could not be loaded \(kavrin\.wasm\): TypeError: Failed to fetch/ },
  { name: 'kavrin.wasm, not found', file: 'kavrin.wasm', answer: (r) => r.fulfill({ status: 404, body: '' }),
    log: /The module could not be loaded \(kavrin\.wasm\): Error: HTTP status 404/ },
  { name: 'kavrin.wasm, cut short', file: 'kavrin.wasm',
    answer: (r) => r.fulfill({ status: 200, contentType: 'application/wasm', body: Buffer.from([0, 0x61, 0x73, 0x6d, 1, 0]) }),
    log: /The module could not be loaded \(kavrin\.wasm\): CompileError/ },
  { name: 'kavrin.js, the connection lost', file: 'kavrin.js', answer: (r) => r.abort('internetdisconnected'),
    log: /The module could not be loaded \(kavrin\.js\)\./ },
];
for (const blocked of blockedFiles) {
  test(`a module file that does not arrive (${blocked.name}) stops the page with a reload button`, async () => {
    const page = await browser.context.newPage();
    const uncaught = [];
    page.on('pageerror', (e) => uncaught.push(String(e)));
    await page.route('**/' + blocked.file, blocked.answer);
    await page.goto(server.url + '?simulate&virtual');
    await page.locator('#crashed').waitFor({ state: 'visible' });
    assert.equal(await page.locator('body').getAttribute('data-state'), 'crashed');
    assert.ok(await page.locator('#loading').isHidden());
    assert.match(await page.locator('#crashed').innerText(), /The upgrader stopped/);
    assert.match(await page.locator('#log-text').textContent(), blocked.log);
    assert.deepEqual(uncaught, []);
    await assertAccessible(page, 'the stopped page');
    await page.unroute('**/' + blocked.file);
    await page.locator('#reload').click();
    const shown = await finalState(page);
    assert.equal(shown.state, 'success', shown.log);
    await page.close();
  });
}

test('the page asks for kavrin.wasm without waiting for kavrin.js', async () => {
  const page = await browser.context.newPage();
  let wasmAsked;
  const asked = new Promise((resolve) => { wasmAsked = resolve; });
  page.on('request', (r) => { if (r.url().endsWith('/kavrin.wasm')) wasmAsked(true); });
  // The script is held until the wasm was asked for (or 30 s passed): a
  // wasm asked for by the script alone would never come.
  const held = [];
  await page.route('**/kavrin.js', async (route) => {
    held.push(await Promise.race([asked, new Promise((resolve) => setTimeout(resolve, 30000, false))]));
    await route.continue();
  });
  await page.goto(server.url + '?simulate&virtual');
  const shown = await finalState(page);
  assert.deepEqual(held, [true]);
  assert.equal(shown.state, 'success', shown.log);
  await page.close();
});

// A WebHID stand-in for a page without ?simulate: a bridge that answers its
// version and echoes the cookie, with a silent unit behind it. The test
// chooses what the browser's chooser gives (navigator.hid.choice) and pulls
// the cable (navigator.hid.unplug()).
function stubWebHid() {
  class StubDevice extends EventTarget {
    constructor(n) {
      super();
      Object.assign(this, { vendorId: 0x04d8, productId: 0x13a0, productName: 'Stub bridge ' + n,
        manufacturerName: 'Stub', opened: false, gone: false,
        collections: [{ usagePage: 0xff00, usage: 1, inputReports: [{ reportId: 0 }], outputReports: [{ reportId: 0 }],
          featureReports: [] }] });
    }
    open() {
      if (this.gone) return Promise.reject(new DOMException('The device was disconnected.', 'NotFoundError'));
      this.opened = true;
      return Promise.resolve();
    }
    close() {
      this.opened = false;
      return Promise.resolve();
    }
    sendReport(reportId, data) {
      if (!this.opened) return Promise.reject(new DOMException('The device must be opened first.', 'InvalidStateError'));
      const sent = new Uint8Array(data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength));
      const reply = sent[0] === 0xf1 ? [0xf1, 1, 0] : sent[0] === 0xf2 ? Array.from(sent.slice(0, 5)) : null;
      if (reply) {
        setTimeout(() => {
          if (!this.opened) return;
          const payload = new Uint8Array(64);
          payload.set(reply);
          const ev = new Event('inputreport');
          Object.assign(ev, { device: this, reportId: 0, data: new DataView(payload.buffer) });
          this.dispatchEvent(ev);
        }, 0);
      }
      return Promise.resolve();
    }
  }
  class StubHid extends EventTarget {
    constructor() {
      super();
      Object.assign(this, { allowed: [], choice: 'unit', made: 0 });
    }
    getDevices() { return Promise.resolve(this.allowed.filter((d) => !d.gone)); }
    requestDevice() {
      if (this.choice === 'cancel') return Promise.resolve([]);
      if (this.choice === 'refuse') return Promise.reject(new DOMException('No device selected.', 'NotFoundError'));
      const d = new StubDevice(++this.made);
      this.allowed.push(d);
      return Promise.resolve([d]);
    }
    unplug() {
      for (const d of this.allowed.filter((a) => !a.gone)) {
        Object.assign(d, { gone: true, opened: false });
        const ev = new Event('disconnect');
        ev.device = d;
        this.dispatchEvent(ev);
      }
    }
  }
  const hid = new StubHid();
  Object.defineProperty(Navigator.prototype, 'hid', { get: () => hid, configurable: true });
}

test('a chooser closed without a unit is said beside the button', async () => {
  const { page } = await open('', stubWebHid);
  const connect = page.locator('#connect');
  // An empty list, as Chromium gives, or a refusal.
  for (const choice of ['cancel', 'refuse']) {
    await page.evaluate((c) => {
      navigator.hid.choice = c;
      document.getElementById('no-choice').hidden = true;
    }, choice);
    await connect.click();
    await page.locator('#no-choice').waitFor({ state: 'visible' });
    assert.match(await page.locator('#no-choice').innerText(), /^No unit was chosen\. Click "Connect the unit"/);
    assert.ok(await connect.isVisible(), choice);
  }
  await assertAccessible(page, 'the page after the chooser was closed');
  await page.evaluate(() => { navigator.hid.choice = 'unit'; });
  await connect.click();
  await page.waitForFunction(() => document.body.dataset.state === 'upgrading', null, { timeout: 60000 });
  assert.ok(await page.locator('#no-choice').isHidden());
  await page.close();
});

test('a unit chosen and unplugged: "Connect the unit" comes back after OK and after "Try again"', async () => {
  const { page } = await open('', stubWebHid);
  const connect = page.locator('#connect');
  await connect.click();
  await page.waitForFunction(() => document.body.dataset.state === 'upgrading', null, { timeout: 60000 });
  assert.ok(await connect.isHidden(), 'no button during a run');
  await page.evaluate(() => navigator.hid.unplug());
  const shown = await finalState(page);
  assert.equal(shown.state, 'usbdisconnect', shown.log);
  await page.locator('#box-ok').click();
  await connect.waitFor({ state: 'visible' });
  assert.equal(await page.locator('#again').innerText(), 'Try again');
  await page.locator('#again').click();
  await page.waitForFunction(() => document.body.dataset.state === 'waiting');
  assert.ok(await connect.isVisible(), 'waiting for a unit, the button is there');
  await connect.click();
  await page.waitForFunction(() => document.body.dataset.state === 'upgrading', null, { timeout: 60000 });
  assert.ok(await connect.isHidden());
  await page.close();
});

// What the button after each box does. Where the box asks for the unit to
// be plugged in again (or for the next unit), the next run waits until the
// unit was let go (the virtual unit is pulled out and plugged in again, as
// a user would); a unit of another model is not tried again.
const REPLUG = 'Unplug the unit and plug it in again.';
const afterBoxes = [
  { query: '?simulate&virtual', state: 'success', again: 'Upgrade another unit',
    hint: 'Unplug the upgraded unit and plug in the next one.', next: 'success' },
  { query: '?simulate&virtual&refuse=write', state: 'error', again: 'Try again', hint: REPLUG, next: 'error' },
  { query: '?simulate&virtual&refuse=start', state: 'not_started', again: 'Try again', hint: REPLUG, next: 'not_started' },
  { query: '?simulate&virtual&unplug=write', state: 'usbdisconnect', again: 'Try again', hint: '', next: 'success' },
  { query: '?simulate&virtual&model=5031', state: 'wrong_hardware', again: '',
    detail: 'This unit is a Kavrin 5031; this page upgrades Kavrin 5047/5048 units.' },
];
for (const box of afterBoxes) {
  test(`after the ${box.state} box: ${box.again ? `"${box.again}"${box.hint ? ' waits for the unit plugged in again' : ''}` : 'no retry'}`, async () => {
    const { page } = await open(box.query);
    const shown = await finalState(page);
    assert.equal(shown.state, box.state, shown.log);
    assert.equal(await page.locator('#box-detail').isVisible(), !!box.detail);
    if (box.detail) assert.equal(await page.locator('#box-detail').innerText(), box.detail);
    // A failure looks like one: not the blue of the waiting status line.
    const failed = box.state !== 'success';
    assert.equal(await page.locator('#box').evaluate((b) => b.classList.contains('failed')), failed);
    const colour = await page.locator('#status').evaluate((s) => getComputedStyle(s).color);
    assert.equal(colour === 'rgb(0, 0, 255)', !failed, colour);
    await page.locator('#box-ok').click();
    await page.waitForFunction((s) => document.body.dataset.state === 'closed-' + s, box.state);
    assert.equal(await page.locator('#again').isVisible(), !!box.again);
    if (!box.again) {
      await page.close();
      return;
    }
    assert.equal(await page.locator('#again').innerText(), box.again);
    await page.evaluate(() => {
      window.hints = [];
      const hint = document.getElementById('hint');
      new MutationObserver(() => { if (!hint.hidden) window.hints.push(hint.textContent); })
        .observe(hint, { attributes: true, childList: true, characterData: true, subtree: true });
    });
    await page.locator('#again').click();
    const second = await finalState(page);
    assert.equal(second.state, box.next, second.log);
    const run2 = second.log.indexOf('Result of run 2: ');
    const pulled = second.log.indexOf('Simulation: the virtual unit is unplugged.');
    if (box.hint) {
      assert.ok(second.log.indexOf('Result of run 1: ') < pulled && pulled < run2, second.log);
      assert.deepEqual([...new Set(await page.evaluate(() => window.hints))], [box.hint]);
    } else {
      assert.equal(pulled, -1, second.log);
      assert.deepEqual(await page.evaluate(() => window.hints), []);
    }
    await page.close();
  });
}

// Enter twice on the Success box: the first closes it, the second must not
// start a run on the button that appears (nor on the one the dialog gives
// the focus back to).
const doubleEnter = [
  { name: 'the first run', query: '?simulate&virtual', before: async () => {} },
  { name: 'a run started with "Try again"', query: '?simulate&virtual&unplug=write', before: async (page) => {
    assert.equal((await finalState(page)).state, 'usbdisconnect');
    await page.locator('#box-ok').click();
    await page.locator('#again').click();
  } },
];
for (const run of doubleEnter) {
  test(`Enter twice on the Success box of ${run.name} starts no run`, async () => {
    const { page } = await open(run.query);
    await run.before(page);
    await page.waitForFunction(() => document.body.dataset.state === 'success', null, { timeout: 120000 });
    await page.evaluate(() => {
      window.againClicks = 0;
      document.getElementById('again').addEventListener('click', () => window.againClicks++);
    });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'box-ok');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.body.dataset.state === 'closed-success' &&
      !document.getElementById('again').hidden);
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => window.againClicks), 0);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'status');
    assert.equal(await page.locator('body').getAttribute('data-state'), 'closed-success');
    await page.close();
  });
}

test('after the first visit the page reloads without a connection', async () => {
  const own = await serve(site);
  const worker = await launch({ serviceWorkers: 'allow' });
  try {
    const page = await worker.context.newPage();
    await page.goto(own.url + '?simulate&virtual');
    assert.equal((await finalState(page)).state, 'success');
    await page.evaluate(() => navigator.serviceWorker.ready);
    own.close();
    const before = own.served.length;
    const loaded = await page.reload();
    assert.ok(loaded.fromServiceWorker());
    const shown = await finalState(page);
    assert.equal(shown.state, 'success', shown.log);
    assert.equal(own.served.length, before, 'nothing reached the server');
  } finally {
    await worker.close();
  }
});

test('in batch mode the page keeps the last runs and the saved log keeps all', async () => {
  const UNITS = 5;
  const { page } = await open('?simulate&virtual&batch');
  for (let unit = 1; unit <= UNITS; unit++) {
    await page.waitForFunction((n) => document.getElementById('log-text').textContent.includes(`Result of run ${n}: `),
      unit, { timeout: 120000, polling: 100 });
    assert.equal(await page.locator('body').getAttribute('data-state'), 'success');
    if (unit < UNITS) await page.locator('#box-ok').click();
  }
  const { nodes, text } = await page.evaluate(() => {
    const pre = document.getElementById('log-text');
    const walk = document.createTreeWalker(pre);
    let n = 0;
    while (walk.nextNode()) n++;
    return { nodes: n, text: pre.textContent };
  });
  // The note and three runs, each an element and its text.
  assert.ok(nodes <= 8, `${nodes} nodes`);
  assert.match(text, /^Earlier runs are left out here; "Save log" keeps the whole log\.$/m);
  for (let unit = 1; unit <= UNITS; unit++) {
    assert.equal(text.includes(`Result of run ${unit}: success`), unit > UNITS - 3, `run ${unit} in the page`);
  }
  // Saved while the last box is open (its OK would start the next unit at
  // once); the box makes the rest of the page inert, so the click is sent.
  const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#save-log').dispatchEvent('click')]);
  const saved = fs.readFileSync(await download.path(), 'utf8');
  assert.match(saved, /^[\d:.]+ Running in a web page: /);
  for (let unit = 1; unit <= UNITS; unit++) assert.match(saved, new RegExp(`Result of run ${unit}: success`));
  assert.equal(saved.match(/Total programming time/g).length, UNITS);
  // The log is read when the user opens it, not announced line by line.
  assert.equal(await page.locator('#log [aria-live], #log [role="log"]').count(), 0);
  await assertAccessible(page, 'the page with a bounded log');
  await page.close();
});

test('a unit that cannot be opened is said once, then the log stays quiet', async () => {
  const { page } = await open('?simulate&virtual&refuse=open');
  await page.locator('#cannot-open').waitFor({ state: 'visible', timeout: 60000 });
  await page.waitForFunction(() => window.kavrinSimTime > 30, null, { timeout: 120000, polling: 100 });
  const log = await page.locator('#log-text').textContent();
  assert.equal(log.match(/WebHID: the device could not be opened/g).length, 1, log);
  assert.doesNotMatch(log, /Sensor was disconnected/);
  assert.equal(await page.locator('body').getAttribute('data-state'), 'waiting');
  assert.ok(await page.locator('#cannot-open').isVisible());
  await page.close();
});

test('a unit slow to start its new firmware: the page says it waits, and how long at most', async () => {
  const { page } = await open('?simulate&virtual&refuse=start');
  // Every text the two lines take, in order (a turn of the page may draw
  // several).
  await page.evaluate(() => {
    window.seen = { wait: [], phase: [] };
    for (const id of ['wait', 'phase']) {
      new MutationObserver((records) => {
        for (const r of records) for (const n of r.addedNodes) window.seen[id].push(n.data);
      }).observe(document.getElementById(id), { childList: true });
    }
  });
  const shown = await finalState(page);
  assert.equal(shown.state, 'not_started', shown.log);
  const seen = await page.evaluate(() => window.seen);
  const left = seen.wait.map((w) => Number(/^Waiting for the unit to start its new firmware: at most (\d+) s more\.$/.exec(w)[1]));
  // Once a second from the most it waits, until the run gives up.
  assert.ok(left.length > 25 && left.every((s, i) => s === 34 - i), seen.wait.join('\n'));
  const starting = seen.phase.filter((p) => p.startsWith('Starting the new firmware... '));
  for (const percent of [95, 96, 97]) assert.ok(starting.includes(`Starting the new firmware... ${percent} %`), starting.join('\n'));
  assert.equal(await page.locator('#wait').textContent(), '', 'no wait once the run is over');
  await page.close();
});
