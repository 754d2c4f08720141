// The web view's figures in a real browser (Debian's chromium, headless, driven
// by puppeteer-core), against a logger that web_bench.cpp started on 127.0.0.1
// with the simulator at the line rate and a month of the synthetic year in its
// history store. Prints one "figure NAME VALUE" line per figure:
//   live_*        "/" at phone width: from a reply on the line (the
//                 simulator's stamp once it wrote the reply, --times
//                 --sent-log) to the frame that shows its number, matched by
//                 the reading's number (a MutationObserver on the reading's
//                 line, then the next animation frame); median, worst, count
//   month_*       "/historia?from=&to=" for the month at desktop width, from
//                 navigation to the drawn chart (the page's "drawn" mark), in a
//                 fresh browser context each time (nothing cached): median, worst
//   phone_*_bytes what "/" and "/historia" (the month) download at phone width (bytes on
//                 the wire, as the browser counts them, the answers' headers
//                 included; the live page's open event stream not counted),
//                 with the browser's own Accept-Encoding
//   node web_page_bench.js BASE_URL SENT_LOG FROM_MS TO_MS OUT_DIR
'use strict';
const fs = require('fs');
const path = require('path');
const puppeteer = require('puppeteer-core');

const [base, sentLog, fromMs, toMs, outDir] = process.argv.slice(2);
const figure = (name, value) => console.log('figure ' + name + ' ' + value);
const sleep = ms => new Promise(r => setTimeout(r, ms));
const median = v => { const s = [...v].sort((a, b) => a - b); return s.length ? s[Math.floor((s.length - 1) / 2)] : -1; };

// The bytes a page downloads until it has drawn what it waits for.
async function downloaded(page, url, ready) {
  const cdp = await page.createCDPSession();
  await cdp.send('Network.enable');
  await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
  let bytes = 0;
  cdp.on('Network.loadingFinished', e => { bytes += e.encodedDataLength; });
  await page.goto(url, { waitUntil: 'load' });
  await ready();
  await sleep(500);  // whatever the page fetches after it drew
  await cdp.detach();
  return bytes;
}

async function waitFor(pred, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await pred()) return true;
    await sleep(50);
  }
  return false;
}

(async () => {
  fs.mkdirSync(outDir, { recursive: true });
  const browser = await puppeteer.launch({ executablePath: '/usr/bin/chromium', headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--lang=pl-PL'] });
  try {
    // What a phone downloads.
    {
      const ctx = await browser.createBrowserContext();
      const page = await ctx.newPage();
      await page.setViewport({ width: 390, height: 844, deviceScaleFactor: 1 });
      figure('phone_live_bytes', await downloaded(page, base + '/',
        () => waitFor(() => page.$eval('#age', e => /Odczyt nr \d+/.test(e.textContent)), 10000)));
      await page.screenshot({ path: path.join(outDir, 'odczyty-telefon.png'), fullPage: true });
      const hist = await ctx.newPage();
      await hist.setViewport({ width: 390, height: 844, deviceScaleFactor: 1 });
      figure('phone_history_month_bytes', await downloaded(hist, base + '/historia?from=' + fromMs + '&to=' + toMs,
        () => waitFor(() => hist.evaluate(() => performance.getEntriesByName('drawn').length > 0), 20000)));
      await hist.screenshot({ path: path.join(outDir, 'historia-miesiac-telefon.png'), fullPage: true });
      await ctx.close();
    }

    // The live page's delay.
    {
      const page = await browser.newPage();
      await page.setViewport({ width: 390, height: 844, deviceScaleFactor: 1 });
      await page.goto(base + '/', { waitUntil: 'load' });
      await page.evaluate(() => {
        window.shown = [];
        const age = document.getElementById('age');
        let last = null;
        new MutationObserver(() => {
          const m = age.textContent.match(/Odczyt nr (\d+)/);
          if (!m || m[1] === last) return;
          last = m[1];
          const entry = { number: Number(m[1]), changed: performance.timeOrigin + performance.now() };
          window.shown.push(entry);
          requestAnimationFrame(() => { entry.frame = performance.timeOrigin + performance.now(); });
        }).observe(age, { childList: true, characterData: true, subtree: true });
      });
      const enough = await waitFor(() => page.evaluate(() => window.shown.length >= 150), 60000);
      await sleep(200);  // the last frame
      const shown = await page.evaluate(() => window.shown);
      await page.close();
      // "<seconds since the epoch> N:17 Time:..." for each reply sent.
      const sent = new Map();
      for (const line of fs.readFileSync(sentLog, 'utf8').split('\n')) {
        const m = line.match(/^(\d+\.\d+) N:(\d+) /);
        if (m) sent.set(Number(m[2]), Number(m[1]) * 1000);  // a run here is far shorter than the number's wrap
      }
      const delays = [];
      let unmatched = 0;
      for (const s of shown.slice(1)) {  // the first came with the page, not live
        const at = sent.get(s.number);
        if (at === undefined || s.frame === undefined) { unmatched++; continue; }
        delays.push(s.frame - at);
      }
      figure('live_delay_median_ms', median(delays).toFixed(1));
      figure('live_delay_worst_ms', Math.max(...delays).toFixed(1));
      figure('live_readings', delays.length);
      figure('live_unmatched', unmatched + (enough ? 0 : 1000000));
      const changed = shown.slice(1).filter(s => sent.has(s.number)).map(s => s.changed - sent.get(s.number));
      figure('live_delay_to_dom_median_ms', median(changed).toFixed(1));
    }

    // The month, from navigation to the drawn chart.
    {
      const times = [];
      for (let i = 0; i < 5; i++) {
        const ctx = await browser.createBrowserContext();
        const page = await ctx.newPage();
        await page.setViewport({ width: 1280, height: 800 });
        await page.goto(base + '/historia?from=' + fromMs + '&to=' + toMs, { waitUntil: 'load' });
        if (await waitFor(() => page.evaluate(() => performance.getEntriesByName('drawn').length > 0), 20000))
          times.push(await page.evaluate(() => performance.getEntriesByName('drawn')[0].startTime));
        if (i === 0) await page.screenshot({ path: path.join(outDir, 'historia-miesiac.png') });
        await ctx.close();
      }
      figure('month_drawn_median_ms', times.length === 5 ? median(times).toFixed(1) : -1);
      figure('month_drawn_worst_ms', times.length === 5 ? Math.max(...times).toFixed(1) : -1);
    }
  } finally {
    await browser.close();
  }
})().catch(e => { console.error(e); process.exit(1); });
