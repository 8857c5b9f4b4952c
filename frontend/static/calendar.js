// The month calendar: the day panel, the add and reschedule dialogs, marking and deleting.
//
// The grid is drawn on the server. Opening a day fetches that day's appointments (the page
// does not carry every appointment of the month twice); marking or deleting updates the
// panel and the day's cell from the server's answer without a reload. Adding and rescheduling
// are plain form posts: the server redirects back to the month with the day panel open.

import { postJson, requestJson, showNotice } from './api.js';
import { attachDateTimePicker } from './datetime_picker.js';

const data = JSON.parse(document.getElementById('calendar-data').textContent);
// The days fetched so far, date -> event maps.
const events = {};
const today = data.today;

const panel = document.getElementById('day-panel');
const panelTitle = document.getElementById('day-panel-title');
const panelCount = document.getElementById('day-panel-count');
const panelList = document.getElementById('day-panel-list');
const panelEmpty = document.getElementById('day-panel-empty');
const addDialog = document.getElementById('add-dialog');
const addForm = document.getElementById('add-form');
const editDialog = document.getElementById('edit-dialog');
const editForm = document.getElementById('edit-form');

const TYPES = ['consultation', 'follow-up', 'check-in', 'plan-review'];
const STATUS_ACTIONS = [
  { key: 'completed', label: 'Done', pastOnly: true },
  { key: 'no_show', label: 'No-show', pastOnly: true },
  { key: 'cancelled', label: 'Cancel' },
  { key: 'scheduled', label: 'Scheduled' },
];
const BADGE = { scheduled: 'badge-accent', completed: 'badge-success', no_show: 'badge-danger', cancelled: 'badge-neutral' };
const MAX_CHIPS = 3;

let openDay = '';

// URLs are built on the server with id 0 and filled in here.
const urlFor = (kind, id) => data.urls[kind].replace(/\/0(\/|$)/, `/${encodeURIComponent(id)}$1`);
const dayUrl = (iso) => data.urls.day.replace('0000-00-00', encodeURIComponent(iso));

function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value === null || value === undefined || value === false) continue;
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = value;
    else if (key.startsWith('data-') || key.startsWith('aria-') || key === 'title' || key === 'type') node.setAttribute(key, value === true ? '' : value);
    else node[key] = value;
  }
  for (const child of children) if (child) node.append(child);
  return node;
}

function dayLabel(iso) {
  const cell = document.querySelector(`[data-open-day="${CSS.escape(iso)}"]`);
  const label = cell?.getAttribute('aria-label') || iso;
  return label.split(', ').slice(0, 2).join(', ');
}

function findEvent(id) {
  for (const list of Object.values(events)) {
    const ev = list.find((e) => String(e.id) === String(id));
    if (ev) return ev;
  }
  return null;
}

// ------------------------------------------------------------------ grid cells

function chipFor(ev) {
  const type = TYPES.includes(ev.type) ? ev.type : 'other';
  const title = `${ev.time_label ? `${ev.time_label} · ` : ''}${ev.client_name} · ${ev.label} · ${ev.status_label}`;
  const highlight = data.highlight_id && String(ev.id) === String(data.highlight_id) ? ' is-highlight' : '';
  return el('li', { class: `cal-chip type-${type} status-${ev.status}${highlight}`, 'data-id': ev.id, title },
    ev.time_label ? el('span', { class: 'cal-chip-time', text: ev.time_label }) : null,
    el('span', { class: 'cal-chip-name', text: ev.client_name }));
}

function renderCell(iso) {
  const list = document.querySelector(`[data-chips="${CSS.escape(iso)}"]`);
  if (!list) return;
  const dayEvents = events[iso] || [];
  list.replaceChildren(...dayEvents.slice(0, MAX_CHIPS).map(chipFor));
  if (dayEvents.length > MAX_CHIPS) list.append(el('li', { class: 'cal-more', text: `+${dayEvents.length - MAX_CHIPS} more` }));
  const button = document.querySelector(`[data-open-day="${CSS.escape(iso)}"]`);
  if (button) {
    const base = button.getAttribute('aria-label').split(', ').slice(0, 2).join(', ');
    const n = dayEvents.length;
    button.setAttribute('aria-label', n ? `${base}, ${n} appointment${n === 1 ? '' : 's'}` : base);
  }
}

// ------------------------------------------------------------------ day panel

function eventItem(ev) {
  const future = ev.date > today;
  const actions = el('div', { class: 'cal-event-actions' });
  actions.append(el('button', { type: 'button', class: 'btn btn-secondary btn-sm', 'data-edit': ev.id, text: 'Reschedule' }));
  const marks = el('div', { class: 'btn-group', 'aria-label': 'Mark as' });
  for (const action of STATUS_ACTIONS) {
    if (action.key === ev.status) continue;
    const blocked = action.pastOnly && future;
    marks.append(el('button', {
      type: 'button',
      class: 'btn btn-secondary btn-sm',
      'data-status': action.key,
      'data-id': ev.id,
      disabled: blocked,
      title: blocked ? 'A future appointment can only be cancelled.' : `Mark as ${action.label.toLowerCase()}`,
      text: action.label,
    }));
  }
  actions.append(marks);
  actions.append(el('button', { type: 'button', class: 'btn btn-ghost btn-danger btn-sm', 'data-delete': ev.id, text: 'Delete' }));

  const type = TYPES.includes(ev.type) ? ev.type : 'other';
  return el('li', { class: `cal-event type-${type} status-${ev.status}`, 'data-event': ev.id },
    el('div', { class: 'cal-event-head' },
      el('span', { class: 'cal-event-time', text: ev.time_label || 'Any time' }),
      el('span', { class: `badge ${BADGE[ev.status] || 'badge-neutral'}`, text: ev.status_label })),
    el('div', { class: 'cal-event-title' },
      ev.client_id && data.urls.client ? el('a', { href: urlFor('client', ev.client_id), text: ev.client_name }) : el('span', { text: ev.client_name }),
      el('span', { class: 'text-muted', text: ` · ${ev.label}` })),
    ev.note ? el('p', { class: 'cal-event-note', text: ev.note }) : null,
    actions);
}

function renderPanel() {
  if (!openDay) return;
  const dayEvents = events[openDay] || [];
  panelTitle.textContent = dayLabel(openDay);
  panelCount.textContent = dayEvents.length ? `${dayEvents.length} appointment${dayEvents.length === 1 ? '' : 's'}` : '';
  panelList.replaceChildren(...dayEvents.map(eventItem));
  panelEmpty.hidden = dayEvents.length > 0;
  document.getElementById('day-panel-add').hidden = openDay < today;
}

async function loadDay(iso) {
  const answer = await requestJson(dayUrl(iso));
  events[iso] = answer.events || [];
  return events[iso];
}

async function showDay(iso) {
  openDay = iso;
  panelTitle.textContent = dayLabel(iso);
  panelCount.textContent = '';
  panelList.replaceChildren();
  panelEmpty.hidden = true;
  panel.setAttribute('aria-busy', 'true');
  if (!panel.open) panel.showModal();
  try {
    await loadDay(iso);
  } finally {
    panel.removeAttribute('aria-busy');
  }
  if (openDay !== iso) return;
  renderCell(iso);
  renderPanel();
}

// ------------------------------------------------------------------ dialogs

async function checkClash(form, ignoreId) {
  const box = form.querySelector('[data-clash]');
  const date = form.elements.date.value;
  const time = form.elements.time.value;
  box.hidden = true;
  if (!date || !time) return;
  let answer;
  try {
    answer = await requestJson(dayUrl(date), { quiet: true });
  } catch {
    return;
  }
  // The form may have changed while the answer was on its way.
  if (form.elements.date.value !== date || form.elements.time.value !== time) return;
  const hhmm = time.slice(0, 5);
  const others = (answer.events || []).filter((e) => e.time === hhmm && e.status !== 'cancelled' && String(e.id) !== String(ignoreId ?? ''));
  if (!others.length) return;
  const names = others.map((e) => `${e.client_name} (${e.label})`).join(', ');
  box.querySelector('.notice-text').textContent = `Another appointment is already at ${others[0].time_label}: ${names}.`;
  box.hidden = false;
}

function wireClash(form, ignore) {
  const run = () => checkClash(form, ignore());
  form.elements.date.addEventListener('change', run);
  form.elements.time.addEventListener('change', run);
  return run;
}

function openAdd(iso) {
  addForm.reset();
  const start = iso && iso >= today ? iso : today;
  addForm.elements.date.value = start;
  addForm.elements.date.min = today;
  addForm.querySelector('[data-clash]').hidden = true;
  refreshPickers(addForm);
  const filter = addForm.querySelector('.cal-client-filter');
  if (filter) filterClients(filter, '');
  if (panel.open) panel.close();
  addDialog.showModal();
  (filter || addForm.elements.client_id)?.focus?.();
  runAddClash();
}

function openEdit(id) {
  const ev = findEvent(id);
  if (!ev) return;
  editForm.action = urlFor('edit', ev.id);
  editForm.elements.date.value = ev.date;
  // Past dates stay allowed only for the date the appointment already has.
  editForm.elements.date.min = ev.date < today ? ev.date : today;
  editForm.elements.time.value = ev.time || '';
  editForm.elements.type.value = TYPES.includes(ev.type) ? ev.type : 'consultation';
  editForm.elements.note.value = ev.note || '';
  editForm.dataset.id = ev.id;
  document.getElementById('edit-dialog-client').textContent = `${ev.client_name} · ${ev.label}`;
  editForm.querySelector('[data-clash]').hidden = true;
  updateCounter(editForm.elements.note);
  refreshPickers(editForm);
  if (panel.open) panel.close();
  editDialog.showModal();
  runEditClash();
}

// Values set from code fire no events; the quick-pick chips and the counter listen for input.
function refreshPickers(form) {
  for (const name of ['date', 'time', 'note']) form.elements[name]?.dispatchEvent(new Event('input'));
}

function filterClients(input, text) {
  const select = input.parentElement.querySelector('select[name="client_id"]');
  if (!select) return;
  input.value = text;
  const needle = text.trim().toLowerCase();
  let firstMatch = null;
  for (const option of select.options) {
    if (!option.value) continue;
    const show = !needle || option.textContent.toLowerCase().includes(needle);
    option.hidden = !show;
    if (show && !firstMatch) firstMatch = option;
  }
  if (needle && firstMatch && (select.selectedOptions[0]?.hidden ?? true)) select.value = firstMatch.value;
}

function updateCounter(textarea) {
  const hint = document.getElementById(textarea.dataset.noteCounter);
  if (!hint) return;
  const used = [...textarea.value].length;
  hint.textContent = used ? `${used} / ${textarea.maxLength} characters` : `At most ${textarea.maxLength} characters.`;
}

// ------------------------------------------------------------------ status and delete

// The month's counts follow each change: cancelled ones are not counted, and past ones still
// shown as scheduled are the "not marked" ones.
function summaryWeight(ev) {
  if (!ev || ev.date < data.month_first || ev.date > data.month_last) return { total: 0, open: 0 };
  return { total: ev.status === 'cancelled' ? 0 : 1, open: ev.status === 'scheduled' && ev.date < today ? 1 : 0 };
}

function updateSummary(before, after) {
  const a = summaryWeight(before);
  const b = summaryWeight(after);
  data.summary.total += b.total - a.total;
  data.summary.open_past += b.open - a.open;
  const total = document.querySelector('[data-summary="total"]');
  const open = document.querySelector('[data-summary="open_past"]');
  if (total) total.textContent = `${data.summary.total} appointment${data.summary.total === 1 ? '' : 's'}`;
  if (open) {
    open.textContent = `${data.summary.open_past} not marked`;
    open.hidden = data.summary.open_past <= 0;
  }
}

async function changeStatus(id, status) {
  const ev = findEvent(id);
  if (!ev) return;
  const answer = await postJson(urlFor('status', id), { status });
  const list = events[ev.date] || [];
  const i = list.findIndex((e) => String(e.id) === String(id));
  if (i >= 0) list[i] = answer.event;
  updateSummary(ev, answer.event);
  renderCell(ev.date);
  renderPanel();
  showNotice(`Marked as ${answer.event.status_label.toLowerCase()}.`, 'success');
}

async function removeEvent(id) {
  const ev = findEvent(id);
  if (!ev) return;
  if (!window.confirm(`Delete the ${ev.label.toLowerCase()} with ${ev.client_name}?`)) return;
  await postJson(urlFor('delete', id), {});
  events[ev.date] = (events[ev.date] || []).filter((e) => String(e.id) !== String(id));
  updateSummary(ev, null);
  renderCell(ev.date);
  renderPanel();
  showNotice('Appointment removed.', 'success');
}

// ------------------------------------------------------------------ wiring

const runAddClash = wireClash(addForm, () => null);
const runEditClash = wireClash(editForm, () => editForm.dataset.id);
attachDateTimePicker(addForm, { today });
attachDateTimePicker(editForm, { today });

document.addEventListener('click', (event) => {
  const target = event.target instanceof Element ? event.target : null;
  if (!target) return;
  const add = target.closest('[data-add-appointment]');
  if (add) {
    openAdd(add.dataset.addAppointment);
    return;
  }
  if (target.closest('#day-panel-add')) {
    openAdd(openDay);
    return;
  }
  const edit = target.closest('[data-edit]');
  if (edit) {
    openEdit(edit.dataset.edit);
    return;
  }
  const mark = target.closest('[data-status]');
  if (mark && !mark.disabled) {
    mark.disabled = true;
    changeStatus(mark.dataset.id, mark.dataset.status).catch(() => { mark.disabled = false; });
    return;
  }
  const del = target.closest('[data-delete]');
  if (del) {
    removeEvent(del.dataset.delete).catch(() => {});
    return;
  }
  const cell = target.closest('.cal-day');
  if (cell && cell.dataset.day && !target.closest('a')) showDay(cell.dataset.day).catch(() => {});
});

// A practice with more clients than the chooser holds asks the server for the matches.
let findTimer = null;
let finding = null;
async function findClients(input) {
  const select = input.parentElement.querySelector('select[name="client_id"]');
  const text = input.value.trim();
  if (!select || text.length < 2) return;
  finding?.abort();
  finding = new AbortController();
  try {
    const res = await fetch(`/calendar/clients?${new URLSearchParams({ q: text })}`, { signal: finding.signal });
    if (!res.ok) return;
    const { clients } = await res.json();
    const known = new Set([...select.options].map((o) => o.value));
    for (const c of clients) {
      if (known.has(String(c.id))) continue;
      const option = document.createElement('option');
      option.value = String(c.id);
      option.textContent = c.label;
      select.append(option);
    }
    filterClients(input, input.value);
  } catch (err) {
    if (err.name !== 'AbortError') throw err;
  }
}

for (const input of document.querySelectorAll('.cal-client-filter')) {
  input.addEventListener('input', () => {
    filterClients(input, input.value);
    const select = input.parentElement.querySelector('select[name="client_id"]');
    if (select?.dataset.more !== '1') return;
    clearTimeout(findTimer);
    findTimer = setTimeout(() => findClients(input), 180);
  });
}
for (const textarea of document.querySelectorAll('[data-note-counter]')) {
  textarea.addEventListener('input', () => updateCounter(textarea));
}

if (data.open_day) showDay(data.open_day).catch(() => {});
