// The web page against a kernel HID device, inside the VM of
// scripts/test-hid-vm: the page is served on 127.0.0.1, a managed policy
// lets that origin use the bridge (04d8:13a0) without the chooser, and
// headless Chromium runs the page's real WebHID layer to its final box.
//
//   node web_check.mjs SITE_DIR POLICY_DIR
// Exit status 0 when the page shows the Success box.
import fs from 'node:fs';
import path from 'node:path';
import os from 'node:os';
import { createRequire } from 'node:module';
import { serve, finalState } from '../../web/tests/harness.mjs';

// The page's test driver, from the web folder's packages.
const { chromium } = createRequire(new URL('../../web/package.json', import.meta.url))('playwright-core');

// Headless Chromium as the page's tests start it, with fewer processes:
// the guest has 1 GB and no swap, and each process started costs much time
// under emulation.
async function launch() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kavrin-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--renderer-process-limit=1', '--in-process-gpu', '--disable-features=Translate,OptimizationHints'],
    viewport: { width: 640, height: 720 },
  });
  return { context, close: () => context.close() };
}

const [site, policyDir] = process.argv.slice(2);
const started = Date.now();
const seconds = () => ((Date.now() - started) / 1000).toFixed(1);

const server = await serve(path.resolve(site));
const origin = new URL(server.url).origin;
fs.mkdirSync(policyDir, { recursive: true });
fs.writeFileSync(path.join(policyDir, 'kavrin-webhid.json'), JSON.stringify({
  WebHidAllowDevicesForUrls: [{ devices: [{ vendor_id: 1240, product_id: 5024 }], urls: [origin] }],
}));

let status = 1;
console.log(`web: ${seconds()}s: the page is served at ${server.url}; starting Chromium`);
const browser = await launch();
try {
  const page = await browser.context.newPage();
  page.on('pageerror', (err) => console.log(`page error: ${err.message}`));
  console.log(`web: ${seconds()}s: Chromium runs; loading the page`);
  // The read-back in 1 KiB requests: under emulation the browser takes a
  // 16 KiB reply (265 reports in 0.7 s) more slowly than they come, and the
  // kernel's hidraw buffer (64 reports) drops the rest, as it would for any
  // reader that slow.
  await page.goto(`${server.url}?chunk=1024`, { waitUntil: 'commit', timeout: 150000 });
  console.log(`web: ${seconds()}s: the page is loading`);
  // The page takes an allowed unit by itself; the policy is the only
  // permission it has.
  const devices = await page.evaluate(async () => (await navigator.hid.getDevices())
    .map((d) => `${d.productName} ${d.vendorId.toString(16)}:${d.productId.toString(16)}`));
  console.log(`web: ${seconds()}s: the page sees ${JSON.stringify(devices)}`);
  const shown = await finalState(page, 170000);
  const log = shown.log.split('\n');
  // A failed run's whole log goes to the guest's console (build/hid-vm/guest.log):
  // what went wrong may lie far before the end.
  console.log(log.slice(shown.state === 'success' ? -8 : 0).map((l) => `  | ${l}`).join('\n'));
  // A write tried again means its reply came later than its time-out: under
  // emulation the one sign of a browser too slow for the line.
  const retries = log.filter((l) => l.includes('cmd_write_flash: Warning, retry')).length;
  console.log(`web: ${seconds()}s: state ${shown.state}; box "${shown.boxTitle}": ${shown.boxText}`);
  console.log(`web: write requests tried again: ${retries}`);
  if (shown.state === 'success' && shown.boxTitle === 'Success' && shown.boxOpen) status = 0;
} catch (err) {
  console.log(`web: ${seconds()}s: ${err.message}`);
} finally {
  await browser.close();
  server.close();
}
process.exit(status);
