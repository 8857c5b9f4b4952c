// Quick picks for the appointment forms' date and time fields.
//
//   import { attachDateTimePicker } from './datetime_picker.js';
//   attachDateTimePicker(form, { today: '2026-09-15' });
//
// Every <input type="date" data-date-picker> inside `root` gets a row of chips (Today,
// Tomorrow, In 1 week, In 2 weeks, In 1 month) and every <input type="time" data-time-picker>
// a row of common consultation times. "Today" is the server's date (passed in, or the input's
// data-today), never the browser's, so the chips agree with what the server accepts. A chip
// sets the value and fires "change" as typing would, so listeners (the same-time warning)
// run as usual. The fields stay ordinary inputs: the server checks everything again.

const DATE_PICKS = [
  { label: 'Today', days: 0 },
  { label: 'Tomorrow', days: 1 },
  { label: 'In 1 week', days: 7 },
  { label: 'In 2 weeks', days: 14 },
  { label: 'In 1 month', months: 1 },
];
const TIME_PICKS = ['09:00', '10:00', '11:00', '12:00', '15:00', '16:00', '17:00', '18:00'];

function parseIso(iso) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(iso || '');
  if (!m) return null;
  const date = new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3])));
  return date.getUTCDate() === Number(m[3]) ? date : null;
}

function toIso(date) {
  return date.toISOString().slice(0, 10);
}

/** The date `days` days or `months` months after `iso` (the month's last day when shorter). */
export function shiftDate(iso, { days = 0, months = 0 } = {}) {
  const date = parseIso(iso);
  if (!date) return '';
  if (months) {
    const day = date.getUTCDate();
    date.setUTCDate(1);
    date.setUTCMonth(date.getUTCMonth() + months);
    const last = new Date(Date.UTC(date.getUTCFullYear(), date.getUTCMonth() + 1, 0)).getUTCDate();
    date.setUTCDate(Math.min(day, last));
  }
  date.setUTCDate(date.getUTCDate() + days);
  return toIso(date);
}

/** "14:30" -> "2:30 PM", as the server writes appointment times. */
export function formatTime(hhmm) {
  const m = /^(\d{1,2}):(\d{2})$/.exec((hhmm || '').trim());
  if (!m || Number(m[1]) > 23 || Number(m[2]) > 59) return hhmm || '';
  const h = Number(m[1]);
  return `${h % 12 === 0 ? 12 : h % 12}:${m[2]} ${h < 12 ? 'AM' : 'PM'}`;
}

function setValue(input, value) {
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  input.dispatchEvent(new Event('change', { bubbles: true }));
}

function chipRow(label, picks, onPick) {
  const row = document.createElement('div');
  row.className = 'picker-chips';
  row.setAttribute('role', 'group');
  row.setAttribute('aria-label', label);
  for (const pick of picks) {
    const chip = document.createElement('button');
    chip.type = 'button';
    chip.className = 'chip';
    chip.textContent = pick.label;
    chip.addEventListener('click', () => onPick(pick));
    row.append(chip);
  }
  return row;
}

function markCurrent(row, value, valueOf) {
  for (const [i, chip] of [...row.children].entries()) chip.setAttribute('aria-pressed', String(valueOf(i) === value));
}

export function attachDateTimePicker(root, { today } = {}) {
  for (const input of root.querySelectorAll('input[type="date"][data-date-picker]')) {
    if (input.dataset.pickerReady) continue;
    input.dataset.pickerReady = '1';
    const base = () => today || input.dataset.today || toIso(new Date());
    const valueOf = (i) => shiftDate(base(), DATE_PICKS[i]);
    const row = chipRow('Quick dates', DATE_PICKS, (pick) => setValue(input, shiftDate(base(), pick)));
    input.insertAdjacentElement('afterend', row);
    const sync = () => markCurrent(row, input.value, valueOf);
    input.addEventListener('change', sync);
    input.addEventListener('input', sync);
    sync();
  }
  for (const input of root.querySelectorAll('input[type="time"][data-time-picker]')) {
    if (input.dataset.pickerReady) continue;
    input.dataset.pickerReady = '1';
    const picks = TIME_PICKS.map((t) => ({ label: formatTime(t), value: t }));
    const row = chipRow('Quick times', picks, (pick) => setValue(input, pick.value));
    input.insertAdjacentElement('afterend', row);
    const sync = () => markCurrent(row, input.value, (i) => picks[i].value);
    input.addEventListener('change', sync);
    input.addEventListener('input', sync);
    sync();
  }
}
