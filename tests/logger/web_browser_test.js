// The web view in a real browser: Debian's chromium, headless, driven by
// puppeteer-core, against the real logger and the simulator on a pty, all on
// 127.0.0.1. "/" shows a reading the simulator sent and the next one as it
// comes, an alarm names its sensor and colours its tile, a thermometer that
// goes quiet shows as a silent link; "/historia" draws its chart; two
// thermometers in one logger show each one's tiles. Screenshots at phone and desktop width go to OUT_DIR (outside
// the source tree) to be looked at.
// Before it, a month of the synthetic year is written into the recordings and
// the history store built from it, so that "/historia" draws a month.
//   node web_browser_test.js LOGGER SIM SYNTH_YEAR OUT_DIR
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const puppeteer = require('puppeteer-core');

const [logger, sim, synthYear, outDir] = process.argv.slice(2);
let failures = 0;
function check(ok, what) {
  console.log((ok ? 'ok   ' : 'FAIL ') + what);
  if (!ok) failures++;
}
function freePort() {
  return new Promise(resolve => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}
async function waitFor(pred, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await pred()) return true;
    await new Promise(r => setTimeout(r, 50));
  }
  return false;
}

// Two thermometers in one logger: "/" shows each one's tiles under its
// name, each with its own readings and link (one unplugged: only its link
// changes); "/historia" offers the choice of them; "/alarmy" names them.
async function twoThermometers(browser, dir, errors) {
  const simDir = path.join(dir, 'sim2');
  fs.mkdirSync(simDir);
  const sims = [['5', '1'], ['6', '5000']].map(([com, counter]) => spawn(sim, ['--dir', simDir, '--com', com,
    '--start-counter', counter, '--log', path.join(dir, 'sim' + com + '.log')], { stdio: ['ignore', 'pipe', 'inherit'] }));
  await Promise.all(sims.map(p => new Promise(r => p.stdout.once('data', r))));
  const port = await freePort();
  fs.writeFileSync(path.join(dir, 'two.conf'), '[alarm.t3]\nhigh = -50\n');
  const log = fs.openSync(path.join(dir, 'two.log'), 'w');
  const proc = spawn(logger, ['--config', path.join(dir, 'two.conf'), '--recordings', path.join(dir, 'rec2'),
    '--port', 'hala=COM5', '--port', 'piwnica=COM6', '--interval', '0.5', '--http', '127.0.0.1:' + port],
  { env: { ...process.env, CELSIVA_COM_DIR: simDir }, stdio: ['ignore', 'ignore', log] });
  try {
    const page = await browser.newPage();
    page.on('pageerror', e => errors.push(e.message));
    page.on('console', m => { if (m.type() === 'error') errors.push(m.text()); });
    await page.setViewport({ width: 390, height: 844, deviceScaleFactor: 1 });
    await page.goto('http://127.0.0.1:' + port + '/', { waitUntil: 'load' });
    const number = name => page.$eval('#age-' + name, e => Number((e.textContent.match(/Odczyt nr (\d+)/) || [])[1] || -1))
      .catch(() => -1);
    const text = sel => page.$eval(sel, e => e.textContent).catch(() => '');
    check(await waitFor(async () => (await number('hala')) >= 1 && (await number('piwnica')) >= 5000, 15000),
      'two thermometers, each with its own readings: ' + (await number('hala')) + ', ' + (await number('piwnica')));
    check((await text('#heading-hala')) === 'Termometr hala' && (await text('#heading-piwnica')) === 'Termometr piwnica',
      'each under its name');
    for (const name of ['hala', 'piwnica']) {
      check(/^-?\d+,\d+\u00a0°C$/.test(await text('#value-t1-' + name)), name + ': sensor 1 shown: ' + (await text('#value-t1-' + name)));
      check((await text('#state-t3-' + name)) === 'ALARM: za wysoka temperatura', name + ': sensor 3 names its alarm');
      check((await text('#link-' + name)) === 'łącze działa', name + ': its link is up');
    }
    await page.screenshot({ path: path.join(outDir, 'odczyty-dwa-telefon.png'), fullPage: true });
    await page.setViewport({ width: 1280, height: 800 });
    await page.screenshot({ path: path.join(outDir, 'odczyty-dwa.png'), fullPage: true });
    // The second unplugged: its link alone says so, the first's readings go on.
    sims[1].kill('SIGUSR1');
    check(await waitFor(async () => (await text('#link-piwnica')) === 'adapter odłączony', 15000),
      'the unplugged one says so: ' + (await text('#link-piwnica')));
    const going = await number('hala');
    check(await waitFor(async () => (await number('hala')) > going, 10000) && (await text('#link-hala')) === 'łącze działa',
      'the other goes on: ' + (await text('#link-hala')) + ', reading ' + (await number('hala')));
    await page.screenshot({ path: path.join(outDir, 'odczyty-dwa-odlaczony.png'), fullPage: true });

    const hist = await browser.newPage();
    hist.on('pageerror', e => errors.push(e.message));
    await hist.setViewport({ width: 390, height: 844 });
    await hist.goto('http://127.0.0.1:' + port + '/historia', { waitUntil: 'load' });
    check(await waitFor(() => hist.$$eval('#thermometer option', o => o.map(x => x.value).join(',') === 'hala,piwnica'), 10000),
      'the history offers the two thermometers');
    await hist.select('#thermometer', 'piwnica');
    check(await waitFor(() => hist.$eval('#status', e => /odczytów: [1-9]/.test(e.textContent)).catch(() => false), 10000),
      'and draws the one chosen: ' + (await hist.$eval('#status', e => e.textContent)));
    await hist.screenshot({ path: path.join(outDir, 'historia-dwa-telefon.png'), fullPage: true });
    const alarms = await browser.newPage();
    alarms.on('pageerror', e => errors.push(e.message));
    await alarms.goto('http://127.0.0.1:' + port + '/alarmy', { waitUntil: 'load' });
    check(await waitFor(() => alarms.$$eval('#active li', l => l.map(x => x.textContent).join('|'))
      .then(t => /hala, czujnik 3: za wysoka/.test(t) && /piwnica, czujnik 3: za wysoka/.test(t)), 10000),
    '/alarmy names the thermometers');
    await alarms.close();
    await hist.close();
    await page.close();
  } finally {
    proc.kill('SIGTERM');
    await new Promise(r => proc.once('exit', r));
    for (const p of sims) p.kill('SIGTERM');
  }
}

(async () => {
  fs.mkdirSync(outDir, { recursive: true });
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'celsiva-web-'));
  const simDir = path.join(dir, 'sim');
  fs.mkdirSync(simDir);
  const simProc = spawn(sim, ['--dir', simDir, '--com', '4', '--log', path.join(dir, 'sim.log')], { stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise(r => simProc.stdout.once('data', r));
  const rec = path.join(dir, 'rec');
  const { execFileSync } = require('child_process');
  execFileSync(synthYear, ['--dir', rec, '--days', '31', '--start', '2026-11-01'], { stdio: 'ignore' });
  execFileSync(logger, ['history', '--rebuild', '--recordings', rec], { stdio: 'ignore' });
  const port = await freePort();
  fs.writeFileSync(path.join(dir, 'celsiva.conf'), '[link]\nsilent_after = 2\n[alarm.t3]\nhigh = -50\n');
  const log = fs.openSync(path.join(dir, 'logger.log'), 'w');
  const loggerProc = spawn(logger, ['--config', path.join(dir, 'celsiva.conf'), '--recordings', rec,
    '--port', 'COM4', '--interval', '0.5', '--http', '127.0.0.1:' + port],
  { env: { ...process.env, CELSIVA_COM_DIR: simDir }, stdio: ['ignore', 'ignore', log] });
  const logText = () => fs.readFileSync(path.join(dir, 'logger.log'), 'utf8');
  const browser = await puppeteer.launch({ executablePath: '/usr/bin/chromium', headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--lang=pl-PL'] });
  try {
    check(await waitFor(() => logText().includes('nagrywanie do pliku'), 15000), 'the logger records');
    const base = 'http://127.0.0.1:' + port;
    const page = await browser.newPage();
    const errors = [];
    page.on('pageerror', e => errors.push(e.message));
    page.on('console', m => { if (m.type() === 'error') errors.push(m.text()); });
    await page.setViewport({ width: 390, height: 844, deviceScaleFactor: 1 });
    await page.goto(base + '/', { waitUntil: 'load' });
    // A reading the simulator sent, then the next one on its own.
    const number = () => page.$eval('#age', e => (e.textContent.match(/Odczyt nr (\d+)/) || [])[1] || null);
    check(await waitFor(async () => (await number()) !== null, 10000), 'the live page shows a reading');
    const first = await number();
    check(await waitFor(async () => { const n = await number(); return n !== null && n !== first; }, 10000),
      'the live page shows the next reading as it comes (' + first + ' then ' + (await number()) + ')');
    const value = await page.$eval('#value-t1', e => e.textContent);
    check(/^-?\d+,\d+\u00a0°C$/.test(value), 'sensor 1 in large type with its unit: ' + value);
    const alarm = await page.$eval('#tile-t3', e => ({ cls: e.className, state: e.querySelector('.state').textContent,
      border: getComputedStyle(e).borderColor }));
    check(alarm.cls.includes('alarm') && alarm.state === 'ALARM: za wysoka temperatura', 'sensor 3 names its alarm: ' + alarm.state);
    check(alarm.border !== 'rgba(0, 0, 0, 0)', 'and its tile is coloured: ' + alarm.border);
    const ok = await page.$eval('#state-t1', e => e.textContent);
    check(ok === 'bez alarmu', 'sensor 1 says it has none: ' + ok);
    check((await page.$eval('#link', e => e.textContent)) === 'łącze działa', 'the link is up');
    // A figure, not a check: from the host's receipt of a reading to the
    // page's handler that writes it on screen, over ten readings.
    const delays = await page.evaluate(() => new Promise(resolve => {
      const out = [];
      const es = new EventSource('/api/v1/events');
      es.addEventListener('reading', e => {
        out.push(Date.now() - JSON.parse(e.data).reading.received.ms);
        if (out.length === 10) { es.close(); resolve(out); }
      });
    }));
    delays.sort((a, b) => a - b);
    console.log('     receipt to the page, median of 10 readings: ' + delays[5] + ' ms (' + delays.join(' ') + ')');
    await page.screenshot({ path: path.join(outDir, 'odczyty-telefon.png'), fullPage: true });
    await page.setViewport({ width: 1280, height: 800 });
    await page.screenshot({ path: path.join(outDir, 'odczyty.png') });

    const hist = await browser.newPage();
    hist.on('pageerror', e => errors.push(e.message));
    await hist.setViewport({ width: 1280, height: 800 });
    await hist.goto(base + '/historia', { waitUntil: 'load' });
    check(await waitFor(() => hist.$eval('#status', e => /odczytów: [1-9]/.test(e.textContent)).catch(() => false), 10000),
      'the history page has readings');
    check(await waitFor(() => hist.$('#chart canvas').then(c => c !== null), 10000), 'the history page draws its canvas');
    const size = await hist.$eval('#chart canvas', c => [c.width, c.height]);
    check(size[0] > 300 && size[1] > 200, 'the chart is drawn full width: ' + size.join('x'));
    await hist.screenshot({ path: path.join(outDir, 'historia.png') });
    // The synthetic month, from navigation to the drawn chart.
    const month = await browser.newPage();
    month.on('pageerror', e => errors.push(e.message));
    await month.setViewport({ width: 1280, height: 800 });
    const from = new Date(2026, 10, 1).getTime(), to = new Date(2026, 11, 1).getTime();
    await month.goto(base + '/historia?from=' + from + '&to=' + to, { waitUntil: 'load' });
    const drawn = await waitFor(() => month.evaluate(() => performance.getEntriesByName('drawn').length > 0), 20000);
    const status = await month.$eval('#status', e => e.textContent);
    const count = Number((status.match(/odczytów: (\d+)/) || [])[1] || 0);
    check(drawn && count > 2000000, 'the history page draws the month: ' + status);
    if (drawn) console.log('     navigation to the drawn month: ' +
      Math.round(await month.evaluate(() => performance.getEntriesByName('drawn')[0].startTime)) + ' ms');
    await month.screenshot({ path: path.join(outDir, 'historia-miesiac.png') });
    await month.close();
    await hist.bringToFront();
    await hist.setViewport({ width: 390, height: 844 });
    await hist.click('[data-range="3600000"]');
    await waitFor(() => hist.$eval('#status', e => /odczytów: [1-9]/.test(e.textContent)).catch(() => false), 10000);
    await hist.screenshot({ path: path.join(outDir, 'historia-telefon.png'), fullPage: true });
    for (const [p, sel, want] of [['/nagrania', '#list tr td', /^celsiva-\d{8}-\d{6}\.txt \(trwa zapis\)$/],
      ['/alarmy', '#active li', /^czujnik 3: za wysoka temperatura od /]]) {
      const pg = await browser.newPage();
      pg.on('pageerror', e => errors.push(e.message));
      await pg.setViewport({ width: 390, height: 844 });
      await pg.goto(base + p, { waitUntil: 'load' });
      const shown = await waitFor(() => pg.$eval(sel, e => e.textContent).then(t => want.test(t)).catch(() => false), 10000);
      check(shown, p + ' lists ' + (await pg.$eval(sel, e => e.textContent).catch(() => 'nothing')));
      await pg.screenshot({ path: path.join(outDir, p.slice(1) + '-telefon.png'), fullPage: true });
      await pg.setViewport({ width: 1280, height: 800 });
      await pg.screenshot({ path: path.join(outDir, p.slice(1) + '.png') });
    }
    // The thermometer goes quiet (the simulator stopped, its pty kept): "/"
    // says the link is silent, then up again once it answers.
    await page.bringToFront();
    await page.setViewport({ width: 390, height: 844, deviceScaleFactor: 1 });
    const linkText = () => page.$eval('#link', e => e.textContent);
    simProc.kill('SIGSTOP');
    check(await waitFor(async () => (await linkText()) === 'łącze milczy (brak odczytów)', 15000),
      'the live page says the link is silent: ' + (await linkText()));
    await page.screenshot({ path: path.join(outDir, 'odczyty-milczy-telefon.png'), fullPage: true });
    simProc.kill('SIGCONT');
    check(await waitFor(async () => (await linkText()) === 'łącze działa', 15000),
      'and up again once it answers: ' + (await linkText()));
    await twoThermometers(browser, dir, errors);
    check(errors.length === 0, 'no script errors (the policy allows everything the pages do): ' + errors.join('; '));
  } finally {
    await browser.close();
    loggerProc.kill('SIGTERM');
    await new Promise(r => loggerProc.once('exit', r));
    simProc.kill('SIGCONT');
    simProc.kill('SIGTERM');
    fs.rmSync(dir, { recursive: true, force: true });
  }
  process.exit(failures === 0 ? 0 : 1);
})().catch(e => { console.error(e); process.exit(1); });
