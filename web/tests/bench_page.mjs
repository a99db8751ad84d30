// Times a whole run against the paced virtual unit in the page, on the wall
// clock, and prints it beside the run's physical lower bound (the same
// formula as kavrin-bench-run) and the module's size; then the longest
// stretch of the page's work without a turn of the browser, in that run and
// in one on the page's virtual time. Prints figures only.
//   node web/tests/bench_page.mjs build-web/site
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { serve, launch, finalState } from './harness.mjs';

const site = path.resolve(process.argv[2] || 'build-web/site');
const runs = Number(process.argv[3] || 1);
const server = await serve(site);
// The longest stretch without a turn, and the longest one fiber ran.
const stretch = async (page) => {
  const s = await page.evaluate(() => window.kavrinLongestStretch || { ms: 0, fiberMs: 0 });
  return `${s.ms.toFixed(1)} ms of the page's work (one fiber's run: at most ${s.fiberMs.toFixed(1)} ms)`;
};
const browser = await launch();
try {
  for (let i = 0; i < runs; i++) {
    const page = await browser.context.newPage();
    await page.goto(server.url + '?simulate&bench');
    const shown = await finalState(page);
    if (process.env.SHOW_LOG) console.log(shown.log);
    await page.waitForFunction(() => window.kavrinBench, null, { timeout: 10000 });
    const b = await page.evaluate(() => window.kavrinBench);
    console.log(`web page run (${shown.state})`);
    console.log(`  line                     ${b.line_bytes} bytes: ${b.line_time.toFixed(3)} s`);
    console.log(`  flash                    ${b.flash_time.toFixed(3)} s`);
    console.log(`  fixed pauses             ${b.fixed_pauses.toFixed(3)} s`);
    console.log(`  lower bound              ${b.bound.toFixed(3)} s`);
    console.log(`  measured                 ${b.measured.toFixed(3)} s`);
    console.log(`  ratio                    ${b.ratio.toFixed(3)} (aim: at most 1.10)`);
    console.log(`  longest without a turn   ${await stretch(page)}`);
    await page.close();
  }
  const page = await browser.context.newPage();
  await page.goto(server.url + '?simulate&virtual');
  console.log(`web page run on virtual time (${(await finalState(page)).state})`);
  console.log(`  longest without a turn   ${await stretch(page)}`);
  await page.close();
  const wasm = fs.readFileSync(path.join(site, 'kavrin.wasm'));
  const js = fs.readFileSync(path.join(site, 'kavrin.js'));
  const gz = (buf) => zlib.gzipSync(buf, { level: 9 }).length;
  console.log(`module                     kavrin.wasm ${wasm.length} bytes (${gz(wasm)} gzip), ` +
    `kavrin.js ${js.length} bytes (${gz(js)} gzip); together ${gz(wasm) + gz(js)} bytes compressed`);
} finally {
  await browser.close();
  server.close();
}
