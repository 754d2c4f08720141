'use strict';
// "/alarmy": the alarms running now and the recent starts and ends, refreshed by the event stream.
// With several thermometers an alarm names its thermometer first.
function sensorName(a) { return (a.thermometer ? a.thermometer + ', ' : '') + (a.sensor === 'link' ? 'łącze' : 'czujnik ' + a.sensor.slice(1)); }
function load() {
  fetch('/api/v1/alarms').then(r => r.json()).then(d => {
    const active = document.getElementById('active');
    active.replaceChildren();
    if (d.active.length === 0) active.append(el('li', {}, 'Żaden alarm nie trwa.'));
    for (const a of d.active)
      active.append(el('li', { class: 'alarm' }, sensorName(a) + ': ' + (KIND_TEXT[a.kind] || a.kind) + ' od ' + fmtTime(a.time.ms)));
    const recent = document.getElementById('recent');
    recent.replaceChildren();
    for (const a of d.recent) {
      const tr = el('tr');
      tr.append(el('td', {}, fmtTime(a.time.ms)), el('td', {}, sensorName(a)), el('td', {}, a.text),
        el('td', {}, a.value === null ? '—' : fmtNumber(a.value) + ' °C'));
      recent.append(tr);
    }
  });
}
load();
const events = new EventSource('/api/v1/events');
events.addEventListener('alarm', load);
