// The plan view's quick edit: amounts and removals saved through the builder's save, which
// keeps every meal note, time and day label because the request leaves them out.
import { postJson, showNotice } from './api.js';
import { setAmount } from './plan_amounts.js';

const root = document.getElementById('plan-view');
const planId = root.dataset.planId;
const items = JSON.parse(document.getElementById('editable-meals').textContent || '[]');
const toggle = document.getElementById('quick-edit');
const bar = document.getElementById('quick-edit-bar');
let editing = false;

document.addEventListener('click', (e) => {
  const t = e.target.closest('[data-menu-toggle]');
  document.querySelectorAll('.menu-list').forEach((list) => {
    const mine = t && t.parentElement.contains(list);
    list.hidden = mine ? !list.hidden : true;
  });
});

const keyOf = (day, slot, vi) => `${day}|${slot}|${vi}`;
const byKey = new Map(items.map((it) => [keyOf(it.day, it.slot, it._view_index), it]));

function amountOf(it) {
  if (!it.measure_label) return it.servings;
  if (it.measure_label === 'Custom grams') return it.measure_quantity * it.measure_grams;
  return it.measure_quantity;
}

function unitOf(it) {
  if (!it.measure_label) return 'serving';
  if (it.measure_label === 'Custom grams') return it.measure_unit || 'g';
  return it.measure_label;
}

function start() {
  editing = true;
  bar.hidden = false;
  toggle.disabled = true;
  for (const row of root.querySelectorAll('tr[data-vi]')) {
    const it = byKey.get(keyOf(Number(row.dataset.day), row.dataset.slot, Number(row.dataset.vi)));
    if (!it) continue;
    const cell = row.querySelector('.view-portion');
    cell.dataset.before = cell.innerHTML;
    cell.innerHTML = '';
    const wrap = document.createElement('div');
    wrap.className = 'cluster quick-edit-cell';
    const input = document.createElement('input');
    input.type = 'number';
    input.className = 'input input-sm';
    input.min = '0';
    input.step = 'any';
    input.value = String(Math.round(amountOf(it) * 1000) / 1000);
    input.setAttribute('aria-label', 'Amount');
    const unit = document.createElement('span');
    unit.className = 'text-small text-muted';
    unit.textContent = unitOf(it);
    const remove = document.createElement('label');
    remove.className = 'check text-small';
    remove.innerHTML = '<input type="checkbox" data-remove> Remove';
    wrap.append(input, unit, remove);
    cell.append(wrap);
  }
}

function stop() {
  editing = false;
  bar.hidden = true;
  toggle.disabled = false;
  for (const cell of root.querySelectorAll('.view-portion[data-before]')) {
    cell.innerHTML = cell.dataset.before;
    delete cell.dataset.before;
  }
}

async function saveEdits() {
  const meals = [];
  let problem = '';
  const edited = new Map();
  for (const row of root.querySelectorAll('tr[data-vi]')) {
    const input = row.querySelector('.view-portion input[type=number]');
    if (!input) continue;
    edited.set(keyOf(Number(row.dataset.day), row.dataset.slot, Number(row.dataset.vi)),
      { raw: input.value.trim(), remove: row.querySelector('[data-remove]').checked, input });
  }
  for (const it of items) {
    const e = edited.get(keyOf(it.day, it.slot, it._view_index));
    const out = { ...it };
    if (e) {
      if (e.remove) continue;
      const why = setAmount(out, e.raw);
      if (why) {
        problem = why === 'Enter an amount above 0.' ? 'Enter an amount above 0, or tick Remove.' : why;
        e.input.focus();
        break;
      }
      if (out.measure_label) out.total_grams = out.measure_quantity * out.measure_grams;
    }
    meals.push(out);
  }
  if (problem) { showNotice(problem, 'error'); return; }
  try {
    await postJson(`/plans/${planId}/save`, { meals });
    editing = false;
    window.location.reload();
  } catch { /* the request helper said why; the typed amounts stay */ }
}

toggle?.addEventListener('click', start);
document.getElementById('quick-cancel')?.addEventListener('click', stop);
document.getElementById('quick-save')?.addEventListener('click', saveEdits);
window.addEventListener('beforeunload', (e) => { if (editing) { e.preventDefault(); e.returnValue = ''; } });
