'use strict';
// "/": each thermometer's sensors with their latest values and alarm states,
// and its link, live from the event stream. With one thermometer the ids are
// the plain ones (#link, #age, #tile-t1); with several each thermometer's
// carry its name (#link-hall, #tile-t1-hall) under a heading of its own.
const groups = new Map();
let several = false;
function group(name) {
  let g = groups.get(name);
  if (g) return g;
  const sfx = several ? '-' + name : '';
  const section = el('section', { class: 'thermometer', id: 'thermometer' + sfx });
  if (several) {
    section.setAttribute('aria-labelledby', 'heading' + sfx);
    section.append(el('h2', { id: 'heading' + sfx }, 'Termometr ' + name));
  }
  const p = el('p', {}, 'Stan łącza: ');
  const link = el('span', { id: 'link' + sfx, class: 'link down', role: 'status' }, 'brak łącza');
  p.append(link);
  const age = el('p', { class: 'age', id: 'age' + sfx, 'aria-live': 'off' }, 'Brak odczytu.');
  const list = el('ul', { class: 'tiles', id: 'tiles' + sfx,
    'aria-label': several ? 'Czujniki termometru ' + name : 'Czujniki' });
  const tiles = [];
  for (let k = 1; k <= 8; k++) {
    const id = 't' + k + sfx;
    const li = el('li', { class: 'tile', id: 'tile-' + id, 'aria-labelledby': 'name-' + id });
    li.append(el('div', { class: 'name', id: 'name-' + id }, 'Czujnik ' + k));
    const value = el('div', { class: 'value', id: 'value-' + id }, '—');
    const state = el('div', { class: 'state', id: 'state-' + id }, 'brak odczytu');
    li.append(value, state);
    list.append(li);
    tiles.push({ li, value, state });
  }
  section.append(p, age, list);
  document.getElementById('thermometers').append(section);
  g = { link, age, tiles, last: null };
  groups.set(name, g);
  return g;
}
function render(now) {
  const g = group(now.thermometer);
  g.last = now;
  g.link.className = 'link ' + now.link.state;
  g.link.textContent = LINK_TEXT[now.link.state] || now.link.state;
  const sensors = now.reading ? now.reading.sensors : [];
  for (let k = 0; k < 8; k++) {
    const t = g.tiles[k];
    const s = sensors[k];
    const alarms = s ? s.alarms : [];
    if (s && s.celsius !== null) {
      t.value.textContent = fmtNumber(s.celsius) + '\u00a0';
      t.value.append(el('span', { class: 'unit' }, '°C'));
    } else {
      t.value.textContent = '—';
    }
    t.li.classList.toggle('alarm', alarms.length > 0);
    if (alarms.length > 0) {
      t.state.className = 'state';
      t.state.textContent = 'ALARM: ' + alarms.map(a => KIND_TEXT[a] || a).join(', ');
    } else {
      t.state.className = 'state ok';
      t.state.textContent = s && s.celsius !== null ? 'bez alarmu' : 'brak temperatury';
    }
  }
  showAge(g);
}
// The whole state (the stream's first event, or /api/v1/now): every thermometer, in its order.
function renderAll(now) {
  const list = now.thermometers || [now];
  if ((list.length > 1) !== several) {
    several = list.length > 1;
    groups.clear();
    document.getElementById('thermometers').replaceChildren();
  }
  for (const t of list) render(t);
}
function showAge(g) {
  if (!g.last || !g.last.reading) { g.age.textContent = 'Brak odczytu.'; return; }
  const r = g.last.reading;
  g.age.textContent = 'Odczyt nr ' + (r.number === null ? '—' : r.number) + ' z ' + fmtTime(r.received.ms) +
    ' (' + fmtAge(Date.now() - r.received.ms) + ')';
}
function connect() {
  const events = new EventSource('/api/v1/events');
  // With one thermometer every event holds the whole state; with several, an
  // event holds its own thermometer's.
  const take = e => { const d = JSON.parse(e.data); const now = d.now || d; if (now.thermometers) renderAll(now); else render(now); };
  events.addEventListener('now', e => renderAll(JSON.parse(e.data)));
  for (const type of ['reading', 'link', 'alarm']) events.addEventListener(type, take);
  events.onerror = () => {
    for (const g of groups.values()) {
      g.link.className = 'link down';
      g.link.textContent = 'brak połączenia z rejestratorem; ponawianie…';
    }
  };
}
connect();
setInterval(() => { for (const g of groups.values()) showAge(g); }, 1000);
