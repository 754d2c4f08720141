'use strict';
// "/": each sensor's latest value, its alarm state and the link, live from the event stream.
let last = null;
const tiles = [];
function buildTiles() {
  const list = document.getElementById('tiles');
  for (let k = 1; k <= 8; k++) {
    const li = el('li', { class: 'tile', id: 'tile-t' + k, 'aria-labelledby': 'name-t' + k });
    li.append(el('div', { class: 'name', id: 'name-t' + k }, 'Czujnik ' + k));
    const value = el('div', { class: 'value', id: 'value-t' + k }, '—');
    li.append(value);
    const state = el('div', { class: 'state', id: 'state-t' + k }, 'brak odczytu');
    li.append(state);
    list.append(li);
    tiles.push({ li, value, state });
  }
}
function render(now) {
  last = now;
  const link = document.getElementById('link');
  link.className = 'link ' + now.link.state;
  link.textContent = LINK_TEXT[now.link.state] || now.link.state;
  const sensors = now.reading ? now.reading.sensors : [];
  for (let k = 0; k < 8; k++) {
    const t = tiles[k];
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
  showAge();
}
function showAge() {
  const age = document.getElementById('age');
  if (!last || !last.reading) { age.textContent = 'Brak odczytu.'; return; }
  const r = last.reading;
  age.textContent = 'Odczyt nr ' + (r.number === null ? '—' : r.number) + ' z ' + fmtTime(r.received.ms) +
    ' (' + fmtAge(Date.now() - r.received.ms) + ')';
}
function connect() {
  const events = new EventSource('/api/v1/events');
  const take = e => { const d = JSON.parse(e.data); render(d.now || d); };
  for (const type of ['now', 'reading', 'link', 'alarm']) events.addEventListener(type, take);
  events.onerror = () => {
    const link = document.getElementById('link');
    link.className = 'link down';
    link.textContent = 'brak połączenia z rejestratorem; ponawianie…';
  };
}
buildTiles();
connect();
setInterval(showAge, 1000);
