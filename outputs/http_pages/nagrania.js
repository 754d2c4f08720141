'use strict';
// "/nagrania": the recordings with their times and sizes, each as the file and as CSV.
fetch('/api/v1/recordings').then(r => r.json()).then(d => {
  const body = document.getElementById('list');
  document.getElementById('status').textContent = d.recordings.length === 0 ? 'Brak nagrań.' : 'Nagrania: ' + d.recordings.length;
  for (const rec of d.recordings) {
    const tr = el('tr');
    // With several thermometers each names its own.
    tr.append(el('td', {}, (rec.thermometer ? rec.thermometer + ': ' : '') + rec.name + (rec.live ? ' (trwa zapis)' : '')));
    tr.append(el('td', {}, fmtTime(rec.modified.ms)));
    tr.append(el('td', {}, fmtBytes(rec.bytes)));
    const td = el('td');
    td.append(el('a', { href: rec.file, download: rec.name }, 'plik'), ' ', el('a', { href: rec.csv }, 'CSV'));
    tr.append(td);
    body.append(tr);
  }
}).catch(() => { document.getElementById('status').textContent = 'Nie można pobrać listy nagrań.'; });
