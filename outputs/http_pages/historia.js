'use strict';
// "/historia": the store's buckets drawn by uPlot; min/max as a band, gaps left open, zoom by selection.
const COLORS = ['#e53935', '#1e88e5', '#43a047', '#fb8c00', '#8e24aa', '#00897b', '#6d4c41', '#546e7a'];
let plot = null;
let shown = [true, true, true, true, true, true, true, true];
let range = { from: Date.now() - 86400000, to: Date.now() };
let thermometer = '';  // with several thermometers, the one chosen ('' the first)

function buildSensors() {
  const box = document.getElementById('sensors');
  for (let k = 0; k < 8; k++) {
    const input = el('input', { type: 'checkbox', id: 'show-t' + (k + 1) });
    input.checked = true;
    input.addEventListener('change', () => {
      shown[k] = input.checked;
      if (plot) { plot.setSeries(1 + 3 * k, { show: input.checked }); plot.setSeries(2 + 3 * k, { show: input.checked }); plot.setSeries(3 + 3 * k, { show: input.checked }); }
    });
    const label = el('label', { for: 'show-t' + (k + 1) });
    label.append(input, ' czujnik ' + (k + 1));
    box.append(label);
  }
}

// The series' buckets on one time axis (seconds), null where a series has none; a gap
// before a bucket becomes a null between, so that no line is drawn across.
function toColumns(d) {
  const times = new Set();
  for (const s of d.series) for (let i = 0; i < s.t.length; i++) { times.add(s.t[i]); if (s.gap_before[i] && i > 0) times.add(s.t[i] - 1); }
  const t = Array.from(times).sort((a, b) => a - b);
  const index = new Map(t.map((v, i) => [v, i]));
  const cols = [t.map(v => v / 1000)];
  for (let k = 1; k <= 8; k++) {
    const s = d.series.find(x => x.sensor === 't' + k);
    const mean = new Array(t.length).fill(undefined), min = mean.slice(), max = mean.slice();
    if (s) for (let i = 0; i < s.t.length; i++) {
      const j = index.get(s.t[i]);
      mean[j] = s.mean[i]; min[j] = s.min[i]; max[j] = s.max[i];
      if (s.gap_before[i] && i > 0) { const g = index.get(s.t[i] - 1); mean[g] = null; min[g] = null; max[g] = null; }
    }
    cols.push(min, mean, max);
  }
  return cols;
}

// uPlot's time labels in Polish: 24-hour clock, day before month.
const PL_NAMES = {
  MMMM: ['styczeń', 'luty', 'marzec', 'kwiecień', 'maj', 'czerwiec', 'lipiec', 'sierpień', 'wrzesień', 'październik', 'listopad', 'grudzień'],
  MMM: ['sty', 'lut', 'mar', 'kwi', 'maj', 'cze', 'lip', 'sie', 'wrz', 'paź', 'lis', 'gru'],
  WWWW: ['niedziela', 'poniedziałek', 'wtorek', 'środa', 'czwartek', 'piątek', 'sobota'],
  WWW: ['nd', 'pn', 'wt', 'śr', 'cz', 'pt', 'sb'],
};
function plDate(tpl) {
  tpl = tpl.replace('{h}', '{H}').replace('{aa}', '').replace('{M}/{D}/{YY}', '{D}.{M}.{YY}').replace('{M}/{D}', '{D}.{M}');
  return uPlot.fmtDate(tpl, PL_NAMES);
}

function draw(d, from, to) {
  const cols = toColumns(d);
  const series = [{ label: 'czas' }];
  const bands = [];
  for (let k = 0; k < 8; k++) {
    series.push({ label: 'min ' + (k + 1), stroke: COLORS[k] + '55', width: 1, show: shown[k], spanGaps: false });
    series.push({ label: 'czujnik ' + (k + 1), stroke: COLORS[k], width: 2, show: shown[k], spanGaps: false,
      value: (u, v) => v === null || v === undefined ? '—' : fmtNumber(v) + ' °C' });
    series.push({ label: 'max ' + (k + 1), stroke: COLORS[k] + '55', width: 1, show: shown[k], spanGaps: false });
    bands.push({ series: [3 + 3 * k, 1 + 3 * k], fill: COLORS[k] + '22' });
  }
  const box = document.getElementById('chart');
  const opts = {
    width: box.clientWidth || 800, height: Math.max(300, Math.round(window.innerHeight * 0.55)),
    series, bands, cursor: { drag: { x: true, y: false } }, fmtDate: plDate,
    // The asked range, whatever part of it holds readings.
    scales: { x: { time: true, range: () => [d.from.ms / 1000, d.to.ms / 1000] } },
    // Polish numbers on the temperature axis: a decimal comma.
    axes: [{}, { label: '°C', values: (u, splits) => splits.map(v => v.toLocaleString('pl-PL', { maximumFractionDigits: 2 })) }],
    hooks: { setSelect: [u => { if (u.select.width > 4) { const a = u.posToVal(u.select.left, 'x'), b = u.posToVal(u.select.left + u.select.width, 'x'); load(a * 1000, b * 1000); } }] },
  };
  if (plot) plot.destroy();
  plot = new uPlot(opts, cols, box);
  box.addEventListener('dblclick', () => load(range.from, range.to), { once: true });
}

function load(from, to, all) {
  const status = document.getElementById('status');
  status.textContent = 'Wczytywanie…';
  const points = Math.min(4000, Math.max(200, document.getElementById('chart').clientWidth || 1000));
  const q = all ? 'from=all&to=now' : 'from=' + Math.round(from) + '&to=' + Math.round(to);
  const which = thermometer ? '&thermometer=' + encodeURIComponent(thermometer) : '';
  fetch('/api/v1/history?' + q + '&points=' + points + which).then(r => r.json()).then(d => {
    if (d.error) { status.textContent = 'Błąd: ' + d.error; return; }
    if (!all && from === range.from) range = { from, to };
    status.textContent = 'Od ' + fmtTime(d.from.ms) + ' do ' + fmtTime(d.to.ms) + '; odczytów: ' + d.readings +
      (d.readings === 0 ? ' (brak danych w tym zakresie)' : '');
    draw(d, from, to);
    performance.mark('drawn');  // for the page's own timing (the browser test reads it)
  }).catch(() => { status.textContent = 'Nie można pobrać historii.'; });
}

for (const b of document.querySelectorAll('[data-range]')) b.addEventListener('click', () => {
  const now = Date.now();
  if (b.dataset.range === 'all') { range = { from: 0, to: now }; load(0, now, true); }
  else { range = { from: now - Number(b.dataset.range), to: now }; load(range.from, range.to); }
});
document.getElementById('apply').addEventListener('click', () => {
  const f = new Date(document.getElementById('from').value).getTime(), t = new Date(document.getElementById('to').value).getTime();
  if (isFinite(f) && isFinite(t) && f < t) { range = { from: f, to: t }; load(f, t); }
  else document.getElementById('status').textContent = 'Podaj początek i koniec zakresu (początek wcześniej).';
});
buildSensors();
// ?from=&to= (Unix ms): a range to open with, e.g. from a bookmark.
const asked = new URLSearchParams(location.search);
if (Number(asked.get('from')) > 0 && Number(asked.get('to')) > Number(asked.get('from')))
  range = { from: Number(asked.get('from')), to: Number(asked.get('to')) };
thermometer = asked.get('thermometer') || '';
load(range.from, range.to);
// Several thermometers: a choice of them (?thermometer=NAME opens with one).
fetch('/api/v1/now').then(r => r.json()).then(d => {
  if (!d.thermometers) return;
  const select = document.getElementById('thermometer');
  for (const t of d.thermometers) {
    const o = el('option', { value: t.thermometer }, t.thermometer);
    if (t.thermometer === (thermometer || d.thermometer)) o.selected = true;
    select.append(o);
  }
  document.getElementById('pick').classList.remove('hidden');
  select.addEventListener('change', () => { thermometer = select.value; load(range.from, range.to); });
}).catch(() => {});
