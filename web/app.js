// The operator's page: the terminals, today's punches per hour, the day of one terminal or
// one employee, and a CSV download of a span. Serial and employee numbers are whatever the
// terminals sent, so every text reaches the page through textContent or an attribute set by
// the DOM, never through markup.
'use strict';

const API = 'api/v1/';           // relative: the page may live under a path prefix
const REFRESH_MS = 30000;        // the terminals and the chart are read again this often
const RETRY_MS = 5000;           // after a failed read, unless the server says when (Retry-After)
// Rows of the terminals table at a time: with 10,000 terminals, a sort that lays out every
// row took headless Chromium 0.63 s, one of 100 rows 13 ms.
const PAGE_ROWS = 100;
const SVG_NS = 'http://www.w3.org/2000/svg';

// --- Small helpers ------------------------------------------------------------------------

// el('td', {className: 'n', text: '3'}, child...): an element with its text set as text.
function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  if (props.className) node.className = props.className;
  if (props.text !== undefined) node.textContent = props.text;
  for (const [name, value] of Object.entries(props.attrs || {})) node.setAttribute(name, value);
  for (const child of children) node.append(child);
  return node;
}

function svg(tag, attrs = {}, text) {
  const node = document.createElementNS(SVG_NS, tag);
  for (const [name, value] of Object.entries(attrs)) node.setAttribute(name, String(value));
  if (text !== undefined) node.textContent = text;
  return node;
}

const pad = (n) => String(n).padStart(2, '0');
// A text field of a punch; null where another program left the column NULL.
const shown = (text) => text ?? '';
const punches = (n) => `${n} ${n === 1 ? 'punch' : 'punches'}`;

// A date as YYYY-MM-DD in this browser's zone.
function dateText(d) {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

// Unix seconds as local YYYY-MM-DD HH:MM:SS; null (never) as a dash.
function timeText(unix) {
  if (unix === null || unix === undefined) return '—';
  const d = new Date(unix * 1000);
  return `${dateText(d)} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

// Local midnight of a YYYY-MM-DD text, plus `days`, as unix seconds; null for an empty text.
function midnight(text, days = 0) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (!m) return null;
  return Math.floor(new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]) + days).getTime() / 1000);
}

// GET a JSON reply; a failed request throws with the server's message when it sent one, and
// with retryMs when the server said when to ask again (503 while it reads the store at start).
async function getJson(path) {
  const reply = await fetch(path, {headers: {Accept: 'application/json'}, cache: 'no-store'});
  let body = null;
  try {
    body = await reply.json();
  } catch (_) {
    // not JSON: the status says enough
  }
  if (!reply.ok) {
    const message = body && typeof body.message === 'string' ? body.message : reply.statusText;
    const error = new Error(`${reply.status} ${message}`);
    const after = Number(reply.headers.get('Retry-After'));
    if (after > 0) error.retryMs = after * 1000;
    throw error;
  }
  return body;
}

function setStatus(text, isError = false) {
  const status = document.getElementById('status');
  status.textContent = text;
  status.classList.toggle('error', isError);
}

// --- Terminals ----------------------------------------------------------------------------

const terminals = {rows: [], key: 'serial_number', direction: 1, page: 0};

// Silent as velto-web decides it: no sync for longer than its limit, or punches but never a
// sync (then silent_since is null).
function isSilent(t) {
  return t.silent === true;
}

// The value a column sorts by; null sorts last in both directions.
function sortValue(t, key) {
  if (key === 'silent_since') {
    if (t.silent_since !== null) return t.silent_since;
    return isSilent(t) ? -Infinity : null;  // never synced: silent the longest
  }
  return t[key];
}

function compareTerminals(a, b) {
  const x = sortValue(a, terminals.key);
  const y = sortValue(b, terminals.key);
  if ((x === null) !== (y === null)) return x === null ? 1 : -1;
  if (x !== null && x < y) return -terminals.direction;
  if (x !== null && x > y) return terminals.direction;
  return a.serial_number < b.serial_number ? -1 : a.serial_number > b.serial_number ? 1 : 0;
}

function silentCell(t) {
  const cell = el('td', {className: 'silent-since'});
  if (!isSilent(t)) {
    cell.textContent = '—';
    return cell;
  }
  cell.append(el('span', {className: 'badge', text: 'silent'}), ' ',
              t.silent_since !== null ? `since ${timeText(t.silent_since)}` : 'never synced');
  return cell;
}

// The rows the filter form lets through: with thousands of terminals an operator looks for
// the silent ones or for a few serial numbers.
function shownTerminals() {
  const form = document.getElementById('terminals-filter');
  const part = form.elements.serial.value;
  return terminals.rows.filter((t) => (!form.elements.silent.checked || isSilent(t)) &&
                                      (part === '' || shown(t.serial_number).includes(part)));
}

function renderTerminals() {
  const all = shownTerminals().sort(compareTerminals);
  const pages = Math.max(1, Math.ceil(all.length / PAGE_ROWS));
  terminals.page = Math.min(terminals.page, pages - 1);
  const first = terminals.page * PAGE_ROWS;
  const rows = all.slice(first, first + PAGE_ROWS).map((t) => {
    const row = el('tr', {},
        el('th', {attrs: {scope: 'row'}, className: 'serial', text: shown(t.serial_number)}),
        el('td', {className: 'time', text: timeText(t.last_sync)}),
        el('td', {className: 'time', text: timeText(t.last_punch)}),
        el('td', {className: 'n', text: String(t.punches_today)}),
        el('td', {className: 'n', text: String(t.punches_7d)}),
        silentCell(t));
    row.dataset.serial = shown(t.serial_number);
    if (isSilent(t)) row.classList.add('silent');
    return row;
  });
  const table = document.getElementById('terminals');
  table.tBodies[0].replaceChildren(...rows);
  table.dataset.shown = String(all.length);
  document.getElementById('terminals-range').textContent = all.length === 0
      ? 'No terminal to show.'
      : `${first + 1}–${first + rows.length} of ${all.length}`;
  document.getElementById('terminals-previous').disabled = terminals.page === 0;
  document.getElementById('terminals-next').disabled = terminals.page >= pages - 1;
  for (const th of table.tHead.rows[0].cells) {
    if (th.dataset.key === terminals.key) {
      th.setAttribute('aria-sort', terminals.direction > 0 ? 'ascending' : 'descending');
    } else {
      th.removeAttribute('aria-sort');
    }
  }
}

// A new order or filter starts again at the first page; a refresh keeps the page.
function sortBy(key) {
  terminals.direction = terminals.key === key ? -terminals.direction : 1;
  terminals.key = key;
  terminals.page = 0;
  renderTerminals();
}

function turnPage(step) {
  terminals.page = Math.max(0, terminals.page + step);
  renderTerminals();
}

async function loadTerminals() {
  const reply = await getJson(`${API}terminals`);
  terminals.rows = reply.terminals;
  renderTerminals();
  const silent = reply.terminals.filter(isSilent).length;
  document.getElementById('terminals-note').textContent =
      `${reply.terminals.length} terminals, ${silent} silent (no sync for more than ` +
      `${Math.round(reply.silent_after / 60)} minutes). As of ${timeText(reply.now)}.`;
  const list = document.getElementById('serials');
  list.replaceChildren(...reply.terminals.map((t) => {
    const option = document.createElement('option');
    option.value = shown(t.serial_number);
    return option;
  }));
  document.getElementById('terminals').dataset.now = String(reply.now);
}

// --- Punches per hour ---------------------------------------------------------------------

const CHART = {width: 760, height: 230, left: 44, right: 8, top: 18, bottom: 28};

function renderHourly(reply) {
  const chart = document.getElementById('hourly-chart');
  const hours = reply.hours;
  const top = Math.max(1, ...hours);
  const plotWidth = CHART.width - CHART.left - CHART.right;
  const plotHeight = CHART.height - CHART.top - CHART.bottom;
  const step = plotWidth / hours.length;
  const base = CHART.top + plotHeight;
  const parts = [
    svg('line', {class: 'axis', x1: CHART.left, y1: base, x2: CHART.width - CHART.right, y2: base}),
    svg('line', {class: 'grid', x1: CHART.left, y1: CHART.top, x2: CHART.width - CHART.right, y2: CHART.top}),
    svg('text', {class: 'scale', x: CHART.left - 6, y: CHART.top + 4, 'text-anchor': 'end'}, String(top)),
    svg('text', {class: 'scale', x: CHART.left - 6, y: base + 4, 'text-anchor': 'end'}, '0'),
  ];
  hours.forEach((count, hour) => {
    const height = (count / top) * plotHeight;
    const x = CHART.left + hour * step;
    const bar = svg('g', {class: 'bar', 'data-hour': hour, 'data-count': count});
    const label = `${pad(hour)}:00–${pad((hour + 1) % 24)}:00: ${punches(count)}`;
    bar.append(svg('title', {}, label),
               svg('rect', {x: x + 2, y: base - height, width: step - 4, height}),
               svg('text', {class: 'hour', x: x + step / 2, y: base + 16, 'text-anchor': 'middle'}, pad(hour)));
    if (count > 0) {
      bar.append(svg('text', {class: 'count', x: x + step / 2, y: base - height - 4, 'text-anchor': 'middle'},
                     String(count)));
    }
    parts.push(bar);
  });
  chart.replaceChildren(...parts);
  chart.dataset.date = reply.date;
  document.getElementById('hourly-date').textContent = reply.date;
  const total = hours.reduce((sum, n) => sum + n, 0);
  document.getElementById('hourly-total').textContent = `${punches(total)} on ${reply.date}.`;
}

async function loadHourly() {
  renderHourly(await getJson(`${API}hourly`));  // no date: the server's today
}

// --- The day of a terminal or an employee -------------------------------------------------

function renderDay(reply, kind, value) {
  const employees = document.querySelector('#day-employees tbody');
  employees.replaceChildren(...reply.employees.map((e) => el('tr', {},
      el('th', {attrs: {scope: 'row'}, className: 'employee', text: shown(e.employee_number)}),
      el('td', {className: 'time', text: timeText(e.first)}),
      el('td', {className: 'time', text: timeText(e.last)}),
      el('td', {className: 'n', text: String(e.punches)}))));
  const list = document.querySelector('#day-punches tbody');
  list.replaceChildren(...reply.punches.map((p) => el('tr', {},
      el('td', {className: 'time', text: timeText(p.time)}),
      el('td', {className: 'terminal-text', text: `${shown(p.date)} ${shown(p.clock)}`.trim()}),
      el('td', {className: 'serial', text: shown(p.serial_number)}),
      el('td', {className: 'employee', text: shown(p.employee_number)}))));
  const who = kind === 'sn' ? `the terminal ${value}` : `the employee ${value}`;
  document.getElementById('day-message').textContent =
      `${punches(reply.punches.length)} of ${who} on ${reply.date}.`;
  document.getElementById('day-result').hidden = false;
}

async function showDay(event) {
  event.preventDefault();
  const form = event.target;
  const kind = form.elements.kind.value;
  const value = form.elements.value.value;
  const query = new URLSearchParams({date: form.elements.date.value, [kind]: value});
  const message = document.getElementById('day-message');
  message.classList.remove('error');
  try {
    renderDay(await getJson(`${API}day?${query}`), kind, value);
  } catch (error) {
    document.getElementById('day-result').hidden = true;
    message.textContent = `Could not read that day: ${error.message}`;
    message.classList.add('error');
  }
}

// --- CSV download -------------------------------------------------------------------------

// The link always carries the span that the form shows: local days, both included.
function updateCsvLink() {
  const form = document.getElementById('csv-form');
  const query = new URLSearchParams();
  const from = midnight(form.elements.from.value);
  const to = midnight(form.elements.to.value, 1);
  if (from !== null) query.set('from', String(from));
  if (to !== null) query.set('to', String(to));
  const serials = form.elements.sn.value.split(',').map((s) => s.trim()).filter((s) => s !== '');
  if (serials.length > 0) query.set('sn', serials.join(','));
  const link = document.getElementById('csv-link');
  link.href = `${API}punches.csv?${query}`;
  const name = `punches-${form.elements.from.value || 'start'}-${form.elements.to.value || 'end'}.csv`;
  link.setAttribute('download', name);
}

// --- Start --------------------------------------------------------------------------------

let refreshTimer = null;

// Reads the terminals and the chart, then schedules the next read: soon after a failure, so
// that a page opened while velto-web starts fills in once it is ready.
async function refresh() {
  clearTimeout(refreshTimer);
  if (document.hidden) return;  // read again when the page is looked at (visibilitychange)
  let next = REFRESH_MS;
  try {
    await Promise.all([loadTerminals(), loadHourly()]);
    // When the page first shows its figures, for whoever measures it (performance entries).
    if (performance.getEntriesByName('velto-filled').length === 0) performance.mark('velto-filled');
    setStatus(`Updated at ${timeText(Math.floor(Date.now() / 1000))}; read again every ${REFRESH_MS / 1000} s.`);
  } catch (error) {
    next = error.retryMs || RETRY_MS;
    setStatus(`Could not read from velto-web: ${error.message}. Trying again in ${next / 1000} s.`, true);
  }
  refreshTimer = setTimeout(refresh, next);
}

function start() {
  for (const th of document.querySelectorAll('#terminals thead th')) {
    th.querySelector('button').addEventListener('click', () => sortBy(th.dataset.key));
  }
  const filter = document.getElementById('terminals-filter');
  filter.addEventListener('input', () => {
    terminals.page = 0;
    renderTerminals();
  });
  document.getElementById('terminals-previous').addEventListener('click', () => turnPage(-1));
  document.getElementById('terminals-next').addEventListener('click', () => turnPage(1));
  filter.addEventListener('submit', (event) => event.preventDefault());
  document.addEventListener('visibilitychange', refresh);
  const today = dateText(new Date());
  const dayForm = document.getElementById('day-form');
  dayForm.elements.date.value = today;
  dayForm.addEventListener('submit', showDay);
  const csvForm = document.getElementById('csv-form');
  csvForm.elements.from.value = today;
  csvForm.elements.to.value = today;
  csvForm.addEventListener('input', updateCsvLink);
  csvForm.addEventListener('submit', (event) => event.preventDefault());
  updateCsvLink();
  refresh();
}

start();
