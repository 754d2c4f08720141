'use strict';
// Shared by the pages: Polish names of states, times and numbers.
const LINK_TEXT = { up: 'łącze działa', silent: 'łącze milczy (brak odczytów)', unplugged: 'adapter odłączony', down: 'brak łącza' };
const KIND_TEXT = { low: 'za niska temperatura', high: 'za wysoka temperatura', missing: 'brak odczytów czujnika', quiet: 'brak odczytów' };
function fmtNumber(v) { return v === null || v === undefined ? '—' : v.toLocaleString('pl-PL', { minimumFractionDigits: 1, maximumFractionDigits: 2 }); }
function fmtTime(ms) { return new Date(ms).toLocaleString('pl-PL'); }
function fmtAge(ms) {
  const s = Math.max(0, Math.round(ms / 1000));
  if (s < 60) return s + ' s temu';
  if (s < 3600) return Math.floor(s / 60) + ' min temu';
  if (s < 86400) return Math.floor(s / 3600) + ' godz. temu';
  return Math.floor(s / 86400) + ' dni temu';
}
function fmtBytes(n) {
  if (n < 1024) return n + ' B';
  if (n < 1048576) return (n / 1024).toLocaleString('pl-PL', { maximumFractionDigits: 1 }) + ' KiB';
  return (n / 1048576).toLocaleString('pl-PL', { maximumFractionDigits: 1 }) + ' MiB';
}
function el(tag, attrs, text) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  return e;
}
