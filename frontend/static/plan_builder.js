// The plan builder: every slot of every day, filled from the picker, with the day's analysis
// beside it. The page holds the whole plan and always saves it whole; nothing typed is lost
// when a save fails, the page just stays "unsaved" and says why.
//
// Split by concern: plan_builder_render.js draws measures and the analysis, plan_builder_payload.js
// is what a save sends, plan_builder_dialogs.js the copy and saved-meal dialogs,
// plan_builder_names.js food names, plan_builder_menus.js the meals' menus.
import { requestJson, postJson, showNotice } from './api.js';
import { Picker, RECIPE_ID_BASE } from './plan_picker.js';
import { itemServings, itemValue, totals, show, portionText, baseGrams } from './plan_nutrition.js';
import { alternativesFrom, alternativesHtml, alternativesButton, setupAlternatives } from './plan_alternatives.js';
import { LIMITS, setAmount as setQty } from './plan_amounts.js';
import { dietGuard, startsVegOnly } from './plan_diet.js';
import { esc, measureOptions, qtyOf, round6, analysisHtml } from './plan_builder_render.js';
import { WEEKDAYS, dayLabel, labelFromStart, isDefaultLabels, payload as payloadOf } from './plan_builder_payload.js';
import { setupCopyDialog, setupSavedMeals } from './plan_builder_dialogs.js';
import { shownName, renameEverywhere, nameActionHtml, setPracticeName } from './plan_builder_names.js';
import { closeMenus, setupMenus } from './plan_builder_menus.js';

const MAX_DAYS = 30;
const UNDO_DEPTH = 80;
const COALESCE_MS = 1200;

const data = JSON.parse(document.getElementById('builder-data').textContent);
// The page carries only the foods this plan uses; the picker's whole catalog is fetched below.
const dishesEl = document.getElementById('builder-dishes');
const dishes = JSON.parse(dishesEl.textContent || '{}');
const recipes = {};
const planId = data.plan_id;
const simple = Boolean(data.simple_mode);
const NUTRIENTS = data.nutrients;
const slotDefs = data.meal_slots.map(([key, label]) => ({ key, label }));
const defaultTimes = data.meal_times || {};
const portions = data.portions || [];

// The page sends each flag once with the foods it marks ({flag: [food ids]}), a third of a
// flag per food; looked up by food here.
function byFood(grouped) {
  const out = {};
  for (const [flag, ids] of Object.entries(grouped || {})) for (const id of ids) out[id] = flag;
  return out;
}
const dishFlags = byFood(data.dish_flags);
const allergenFlags = byFood(data.allergen_flags);

// Recipes picked in this session become dishes; their allergy marks move with them.
const adopted = {};
const catalog = {
  dishes,
  recipes,
  flagOf: (id) => dishFlags[id] || null,
  allergyOf(id, name) {
    const direct = allergenFlags[id] || allergenFlags[adopted[id]];
    if (direct) return direct;
    for (const rule of compiledRules) if (rule.re.test(name || '')) return rule.label;
    return null;
  },
  adopt(recipeId, dishId) { adopted[dishId] = recipeId; },
  confirmDiet(id, entry) { return confirmDiet(id, entry); },
};

const diet = data.diet || null;
const confirmDiet = dietGuard(diet);
const compiledRules = (data.allergy_rules || []).flatMap((r) => {
  try { return [{ label: r.label, re: new RegExp(r.pattern, 'i') }]; } catch { return []; }
});

// ------------------------------------------------------------------ state

let uidSeq = 0;
const nextUid = () => ++uidSeq;

function itemFrom(src) {
  const it = {
    uid: nextUid(),
    dish_id: Number(src.dish_id),
    servings: Number(src.servings) > 0 ? Number(src.servings) : 1,
    custom_name: src.custom_name || null,
    measure_label: src.measure_label || null,
    measure_quantity: src.measure_label ? Number(src.measure_quantity) : null,
    measure_grams: src.measure_label ? Number(src.measure_grams) : null,
    measure_unit: src.measure_label ? (src.measure_unit === 'ml' ? 'ml' : 'g') : null,
    alternatives: alternativesFrom(src.alternatives),
  };
  return it;
}

function initialState() {
  const s = {
    days: Math.min(MAX_DAYS, Math.max(1, Number(data.days) || 1)),
    labels: [...data.day_labels],
    slots: {},
    notes: {},
    dayNotes: { ...(data.plan_extras.day_notes || {}) },
    guidelines: (data.plan_extras.guidelines || []).join('\n'),
    mealTimes: { ...(data.plan_extras.meal_times || {}) },
  };
  while (s.labels.length < s.days) s.labels.push(dayLabel(s.labels.length + 1));
  for (const [day, slots] of Object.entries(data.existing || {})) {
    for (const [slot, items] of Object.entries(slots)) s.slots[`${day}|${slot}`] = items.map(itemFrom);
  }
  for (const [day, slots] of Object.entries(data.existing_notes || {})) {
    for (const [slot, note] of Object.entries(slots)) if (note) s.notes[`${day}|${slot}`] = note;
  }
  return s;
}

let state = initialState();
const initialLabelsCustom = !isDefaultLabels(state.labels.slice(0, state.days));
let currentDay = 1;
const undoStack = [];
let lastUndoKey = null;
let lastUndoAt = 0;

const slotKeys = () => slotDefs.map((s) => s.key);
const itemsOf = (day, slot) => state.slots[`${day}|${slot}`] || [];
const entryOf = (item) => dishes[item.dish_id];

function payload() { return payloadOf(state, slotKeys(), entryOf, initialLabelsCustom); }

let savedText = JSON.stringify(payload());

// A plan started from a template opens with the template's foods, scaled to this plan's target,
// as changes not yet saved: the dietitian looks them over and saves, or leaves and nothing is kept.
function applyDraft(draft) {
  if (!draft) return;
  for (const [day, slots] of Object.entries(draft.meals || {})) {
    if (Number(day) > state.days) continue;
    for (const [slot, items] of Object.entries(slots)) state.slots[`${day}|${slot}`] = items.map(itemFrom);
  }
  for (const [day, slots] of Object.entries(draft.notes || {})) {
    for (const [slot, note] of Object.entries(slots)) if (note && Number(day) <= state.days) state.notes[`${day}|${slot}`] = note;
  }
  const extras = draft.extras || {};
  if (Array.isArray(extras.guidelines) && extras.guidelines.length) state.guidelines = extras.guidelines.join('\n');
  if (extras.meal_times && typeof extras.meal_times === 'object') Object.assign(state.mealTimes, extras.meal_times);
  if (extras.day_notes && typeof extras.day_notes === 'object') Object.assign(state.dayNotes, extras.day_notes);
}
applyDraft(data.draft);
let saving = false;
let saveError = '';

// Before every change: the state it replaces goes on the undo stack. Typing in one field
// is one step, not one per keystroke.
function remember(key = null) {
  const now = Date.now();
  if (key && key === lastUndoKey && now - lastUndoAt < COALESCE_MS) { lastUndoAt = now; return; }
  undoStack.push(JSON.stringify(state));
  if (undoStack.length > UNDO_DEPTH) undoStack.shift();
  lastUndoKey = key;
  lastUndoAt = now;
  els.undo.disabled = false;
}

function undo() {
  const prev = undoStack.pop();
  if (!prev) return;
  state = JSON.parse(prev);
  lastUndoKey = null;
  if (currentDay > state.days) currentDay = state.days;
  els.undo.disabled = undoStack.length === 0;
  renderAll();
  changed();
}

function isDirty() { return JSON.stringify(payload()) !== savedText; }

function changed() {
  saveError = '';
  updateSaveState();
}

function updateSaveState() {
  const dirty = isDirty();
  let text;
  let kind;
  if (saving) { text = 'Saving…'; kind = 'saving'; }
  else if (saveError) { text = `Not saved: ${saveError}`; kind = 'error'; }
  else if (dirty) { text = 'Unsaved changes'; kind = 'dirty'; }
  else { text = 'All changes saved'; kind = 'saved'; }
  els.saveState.textContent = text;
  els.saveState.dataset.state = kind;
  els.save.disabled = saving;
}

async function save() {
  if (saving) return;
  const body = payload();
  const text = JSON.stringify(body);
  saving = true;
  updateSaveState();
  try {
    await postJson(`/plans/${planId}/save`, body, { quiet: true });
    savedText = text;
    saveError = '';
    showNotice('Plan saved.', 'success');
  } catch (err) {
    saveError = err.message || 'the server did not answer';
    showNotice(`The plan was not saved: ${saveError} Your changes are still here.`, 'error');
  } finally {
    saving = false;
    updateSaveState();
  }
}

// ------------------------------------------------------------------ rendering

const els = {
  tabs: document.getElementById('day-tabs'),
  slots: document.getElementById('slots'),
  label: document.getElementById('day-label'),
  dayNote: document.getElementById('day-note'),
  analysis: document.getElementById('analysis-body'),
  analysisTitle: document.getElementById('analysis-title'),
  saveState: document.getElementById('save-state'),
  save: document.getElementById('save-btn'),
  undo: document.getElementById('undo-btn'),
  days: document.getElementById('plan-days'),
  guidelines: document.getElementById('guidelines'),
  status: document.getElementById('plan-status'),
};

function dayItems(day) {
  const out = [];
  for (const slot of slotKeys()) out.push(...itemsOf(day, slot));
  return out;
}

const dayTotals = (day) => totals(dayItems(day), NUTRIENTS, entryOf);

function renderTabs() {
  const parts = [];
  for (let d = 1; d <= state.days; d++) {
    const n = dayItems(d).length;
    const kcal = n ? totals(dayItems(d), ['calories'], entryOf).calories : null;
    parts.push(`<button type="button" class="day-tab${d === currentDay ? ' is-active' : ''}" data-day="${d}" aria-current="${d === currentDay ? 'true' : 'false'}">
      <span class="day-tab-label">${esc(state.labels[d - 1])}</span>
      <span class="day-tab-meta text-small">${n ? `${n} item${n === 1 ? '' : 's'}${simple ? '' : ` · ${show(kcal)} kcal`}` : 'Empty'}</span></button>`);
  }
  els.tabs.innerHTML = parts.join('');
}

function itemHtml(item, day, slot) {
  const entry = entryOf(item);
  const name = shownName({ ...item, custom_name: null }, entry);
  const flag = catalog.flagOf(item.dish_id);
  const allergy = catalog.allergyOf(item.dish_id, entry?.name);
  const kcal = itemValue(item, entry, 'calories');
  return `<li class="item${entry ? '' : ' is-missing'}" draggable="true" data-uid="${item.uid}" tabindex="-1">
    <span class="drag-handle" title="Drag to reorder or move to another meal (Alt+↑/↓ moves it within the meal, Alt+Shift+↑/↓ to the meal before or after)" aria-hidden="true">⠿</span>
    <span class="${entry?.veg ? 'veg-mark' : 'nonveg-mark'}" title="${entry?.veg ? 'Vegetarian' : 'Non-vegetarian'}"></span>
    <div class="item-main">
      <input class="item-name" data-field="name" value="${esc(item.custom_name || name)}" maxlength="200" aria-label="Name shown on the plan" title="Rename for this plan">
      <div class="item-sub text-small text-muted"><span class="item-portion">${esc(portionText(item, entry))}</span>
        ${flag === 'avoid' ? '<span class="badge badge-danger">Avoid for this client</span>' : flag === 'good' ? '<span class="badge badge-success">Good for this client</span>' : ''}
        ${allergy ? `<span class="badge badge-warning">Allergy: ${esc(allergy)}</span>` : ''}
        ${entry ? alternativesButton(item.custom_name || name, esc) : ''}
        ${nameActionHtml(item, entry)}</div>
      ${alternativesHtml(item, entryOf, esc, catalog)}
    </div>
    <input class="input item-qty" data-field="qty" type="number" min="0" step="any" inputmode="decimal" value="${qtyOf(item)}" aria-label="Amount">
    <select class="select item-measure" data-field="measure" aria-label="Measure">${measureOptions(item, entry, portions)}</select>
    <span class="item-kcal num nutri">${show(kcal)} kcal</span>
    <button type="button" class="btn btn-ghost btn-icon btn-sm item-remove" data-action="remove-item" aria-label="Remove ${esc(item.custom_name || name)}">✕</button>
  </li>`;
}

function slotHtml(def, day) {
  const items = itemsOf(day, def.key);
  const kcal = totals(items, ['calories'], entryOf).calories;
  const time = state.mealTimes[def.key] || '';
  const note = state.notes[`${day}|${def.key}`] || '';
  return `<section class="slot card" data-slot="${esc(def.key)}">
    <header class="slot-head">
      <h2 class="slot-title">${esc(def.label)}</h2>
      <label class="slot-time"><span class="sr-only">Time of ${esc(def.label)}</span>
        <input class="input input-sm" type="time" data-field="time" value="${esc(time)}" title="Time on this plan${defaultTimes[def.key] ? ` (default ${esc(defaultTimes[def.key])})` : ''}"></label>
      ${!time && defaultTimes[def.key] ? `<span class="text-small text-subtle">${esc(defaultTimes[def.key])}</span>` : ''}
      <span class="slot-kcal num nutri">${items.length ? `${show(kcal)} kcal` : ''}</span>
      <div class="slot-actions cluster">
        <button type="button" class="btn btn-secondary btn-sm" data-action="add">+ Add food</button>
        <div class="menu"><button type="button" class="btn btn-ghost btn-sm" data-menu-toggle aria-haspopup="true" aria-expanded="false" aria-label="More for ${esc(def.label)}">⋯</button>
          <div class="menu-list" role="menu" hidden>
            <button type="button" role="menuitem" class="menu-item" data-action="copy-slot"${items.length ? '' : ' disabled'}>Copy to other days…</button>
            <button type="button" role="menuitem" class="menu-item" data-action="save-meal"${items.length ? '' : ' disabled'}>Save as meal…</button>
            <button type="button" role="menuitem" class="menu-item" data-action="insert-meal">Add a saved meal…</button>
            <button type="button" role="menuitem" class="menu-item" data-action="clear-slot"${items.length || note ? '' : ' disabled'}>Clear this meal</button>
          </div></div>
      </div>
    </header>
    <ol class="slot-items" data-slot="${esc(def.key)}">${items.map((it) => itemHtml(it, day, def.key)).join('')}</ol>
    ${items.length ? '' : '<p class="slot-empty text-small text-subtle">Nothing yet — add a food, or drop one here.</p>'}
    <textarea class="input slot-note" data-field="note" rows="1" maxlength="1000" placeholder="Note for ${esc(def.label)}">${esc(note)}</textarea>
  </section>`;
}

function renderDay() {
  els.label.value = state.labels[currentDay - 1];
  els.dayNote.value = state.dayNotes[currentDay] || '';
  els.slots.innerHTML = slotDefs.map((def) => slotHtml(def, currentDay)).join('');
}

function renderAnalysis() {
  els.analysisTitle.textContent = `${state.labels[currentDay - 1]} totals`;
  if (simple) {
    els.analysis.innerHTML = '<p class="text-small text-muted">Simple mode: nutrition figures are hidden. Switch it off in Settings to see day totals.</p>';
    return;
  }
  els.analysis.innerHTML = analysisHtml(dayTotals(currentDay), data, NUTRIENTS);
}

function renderAll() {
  renderTabs();
  renderDay();
  renderAnalysis();
  els.days.value = state.days;
  els.guidelines.value = state.guidelines;
}

// After an amount changes only the figures move; the focused field stays as it is.
function refreshFigures(li, item) {
  if (li && item) {
    const entry = entryOf(item);
    li.querySelector('.item-portion').textContent = portionText(item, entry);
    li.querySelector('.item-kcal').textContent = `${show(itemValue(item, entry, 'calories'))} kcal`;
  }
  for (const section of els.slots.querySelectorAll('.slot')) {
    const items = itemsOf(currentDay, section.dataset.slot);
    section.querySelector('.slot-kcal').textContent = items.length ? `${show(totals(items, ['calories'], entryOf).calories)} kcal` : '';
  }
  renderTabs();
  renderAnalysis();
}

// ------------------------------------------------------------------ editing

function findItem(uid) {
  for (const [key, items] of Object.entries(state.slots)) {
    const i = items.findIndex((it) => it.uid === uid);
    if (i >= 0) return { key, items, i, item: items[i] };
  }
  return null;
}

function addItem(dishId, day, slot, src = null) {
  remember();
  const key = `${day}|${slot}`;
  const item = itemFrom(src || { dish_id: dishId, servings: 1 });
  (state.slots[key] ||= []).push(item);
  if (day === currentDay) {
    renderDay();
    renderAnalysis();
  }
  renderTabs();
  changed();
}

function setMeasure(item, value) {
  const entry = entryOf(item);
  const grams = itemServings(item, entry) * baseGrams(entry);
  if (value === 'serving') {
    item.servings = round6(itemServings(item, entry)) || 1;
    Object.assign(item, { measure_label: null, measure_quantity: null, measure_grams: null, measure_unit: null });
  } else if (value === 'grams') {
    item.servings = itemServings(item, entry);
    const g = Number.isFinite(grams) && grams > 0 ? Math.min(LIMITS.grams, Math.round(grams)) : 100;
    Object.assign(item, { measure_label: 'Custom grams', measure_quantity: 1, measure_grams: g, measure_unit: 'g' });
  } else if (value === 'piece' && entry?.piece) {
    Object.assign(item, { measure_label: String(entry.piece.label).slice(0, 100), measure_quantity: 1, measure_grams: Number(entry.piece.grams), measure_unit: 'g' });
  } else if (value.startsWith('m:')) {
    const p = portions[Number(value.slice(2))];
    if (!p) return;
    Object.assign(item, { measure_label: String(p.label).slice(0, 100), measure_quantity: 1, measure_grams: Number(p.grams), measure_unit: p.unit === 'ml' ? 'ml' : 'g' });
  }
}

function moveItem(uid, toSlot, toIndex) {
  const found = findItem(uid);
  if (!found) return;
  remember();
  found.items.splice(found.i, 1);
  const key = `${currentDay}|${toSlot}`;
  const target = (state.slots[key] ||= []);
  const at = found.key === key && toIndex > found.i ? toIndex - 1 : toIndex;
  target.splice(Math.max(0, Math.min(at, target.length)), 0, found.item);
  renderDay();
  refreshFigures();
  changed();
  els.slots.querySelector(`[data-uid="${uid}"]`)?.focus();
}

function validity(input, message) {
  input.classList.toggle('is-invalid', Boolean(message));
  input.setCustomValidity(message);
  input.title = message || '';
  if (message) input.reportValidity();
}

els.slots.addEventListener('input', (e) => {
  const t = e.target;
  const section = t.closest('.slot');
  if (!section) return;
  const slot = section.dataset.slot;
  if (t.dataset.field === 'qty') {
    const li = t.closest('.item');
    const item = findItem(Number(li.dataset.uid))?.item;
    if (!item) return;
    const copy = { ...item };
    const problem = setQty(copy, t.value.trim());
    validity(t, problem);
    if (problem) return;
    remember(`qty:${item.uid}`);
    Object.assign(item, copy);
    refreshFigures(li, item);
    changed();
  } else if (t.dataset.field === 'note') {
    remember(`note:${currentDay}|${slot}`);
    const v = t.value;
    if (v.trim()) state.notes[`${currentDay}|${slot}`] = v; else delete state.notes[`${currentDay}|${slot}`];
    changed();
  } else if (t.dataset.field === 'name') {
    const item = findItem(Number(t.closest('.item').dataset.uid))?.item;
    if (!item) return;
    remember(`name:${item.uid}`);
    const typed = t.value.trim();
    item.custom_name = typed && typed !== entryOf(item)?.name ? typed.slice(0, 200) : null;
    changed();
  }
});

els.slots.addEventListener('change', (e) => {
  const t = e.target;
  const section = t.closest('.slot');
  if (!section) return;
  if (t.dataset.field === 'name') {
    // A food renamed once is renamed wherever it is in this plan, so "Chaas (low-fat)" is
    // typed once for the week, not once a day.
    const li = t.closest('.item');
    const item = findItem(Number(li.dataset.uid))?.item;
    if (!item) return;
    if (!t.value.trim()) t.value = entryOf(item)?.name || '';
    const others = renameEverywhere(state, item);
    if (others) {
      renderDay();
      renderTabs();
      changed();
      return;
    }
    // The offer to keep the name for every plan follows the name just typed.
    li.querySelector('.item-name-action')?.remove();
    li.querySelector('.item-sub').insertAdjacentHTML('beforeend', nameActionHtml(item, entryOf(item)));
    return;
  }
  if (t.dataset.field === 'measure') {
    const li = t.closest('.item');
    const item = findItem(Number(li.dataset.uid))?.item;
    if (!item) return;
    remember();
    setMeasure(item, t.value);
    const qty = li.querySelector('.item-qty');
    qty.value = qtyOf(item);
    validity(qty, '');
    refreshFigures(li, item);
    changed();
  } else if (t.dataset.field === 'time') {
    remember();
    if (/^\d\d:\d\d$/.test(t.value)) state.mealTimes[section.dataset.slot] = t.value;
    else delete state.mealTimes[section.dataset.slot];
    renderDay();
    changed();
  }
});

els.slots.addEventListener('click', (e) => {
  const btn = e.target.closest('[data-action]');
  if (!btn) return;
  const section = btn.closest('.slot');
  const slot = section?.dataset.slot;
  const def = slotDefs.find((s) => s.key === slot);
  closeMenus();
  switch (btn.dataset.action) {
    case 'add':
      picker.open(currentDay, slot, `Add to ${def.label} · ${state.labels[currentDay - 1]}`);
      break;
    case 'insert-meal':
      picker.open(currentDay, slot, `Add to ${def.label} · ${state.labels[currentDay - 1]}`);
      picker.showTab('saved');
      break;
    case 'remove-item': {
      const found = findItem(Number(btn.closest('.item').dataset.uid));
      if (!found) return;
      remember();
      found.items.splice(found.i, 1);
      renderDay();
      refreshFigures();
      changed();
      break;
    }
    case 'clear-slot':
      // The note goes with the foods: it was written about them. Undo brings both back.
      remember();
      delete state.slots[`${currentDay}|${slot}`];
      delete state.notes[`${currentDay}|${slot}`];
      renderDay();
      refreshFigures();
      changed();
      break;
    case 'copy-slot':
      openCopy({ slot, label: def.label });
      break;
    case 'save-meal':
      openSaveMeal(slot);
      break;
    case 'name-everywhere':
    case 'name-catalog': {
      const item = findItem(Number(btn.closest('.item').dataset.uid))?.item;
      if (item) setPracticeName(ctx, item, btn.dataset.action === 'name-everywhere' ? item.custom_name : null);
      break;
    }
    default:
  }
});

// Alt+arrow moves the focused item within its meal, Alt+Shift+arrow to the end of the meal
// shown before or after it: drag and drop for the keyboard.
els.slots.addEventListener('keydown', (e) => {
  if (!e.altKey || (e.key !== 'ArrowUp' && e.key !== 'ArrowDown')) return;
  const li = e.target.closest('.item');
  if (!li) return;
  const found = findItem(Number(li.dataset.uid));
  const slot = li.closest('.slot-items').dataset.slot;
  e.preventDefault();
  if (e.shiftKey) {
    const shown = [...els.slots.querySelectorAll('.slot-items')].map((l) => l.dataset.slot);
    const next = shown[shown.indexOf(slot) + (e.key === 'ArrowUp' ? -1 : 1)];
    if (next) moveItem(found.item.uid, next, (state.slots[`${currentDay}|${next}`] || []).length);
    return;
  }
  const to = e.key === 'ArrowUp' ? found.i - 1 : found.i + 2;
  if (to < 0 || to > found.items.length) return;
  moveItem(found.item.uid, slot, to);
});

// Drag and drop within a day: reorder inside a meal or move to another meal.
let dragUid = null;
els.slots.addEventListener('dragstart', (e) => {
  const li = e.target.closest?.('.item');
  if (!li || e.target.matches('input, select, textarea')) return;
  dragUid = Number(li.dataset.uid);
  li.classList.add('is-dragging');
  e.dataTransfer.effectAllowed = 'move';
  e.dataTransfer.setData('text/plain', String(dragUid));
});
els.slots.addEventListener('dragend', () => {
  dragUid = null;
  els.slots.querySelectorAll('.is-dragging, .is-drop').forEach((el) => el.classList.remove('is-dragging', 'is-drop'));
});
function dropIndex(list, y) {
  const rows = [...list.querySelectorAll('.item')];
  const i = rows.findIndex((r) => { const b = r.getBoundingClientRect(); return y < b.top + b.height / 2; });
  return i < 0 ? rows.length : i;
}
els.slots.addEventListener('dragover', (e) => {
  if (dragUid === null) return;
  const section = e.target.closest('.slot');
  if (!section) return;
  e.preventDefault();
  els.slots.querySelectorAll('.is-drop').forEach((el) => el !== section && el.classList.remove('is-drop'));
  section.classList.add('is-drop');
});
els.slots.addEventListener('drop', (e) => {
  if (dragUid === null) return;
  const section = e.target.closest('.slot');
  if (!section) return;
  e.preventDefault();
  const list = section.querySelector('.slot-items');
  moveItem(dragUid, section.dataset.slot, dropIndex(list, e.clientY));
  dragUid = null;
});

// ------------------------------------------------------------------ days

els.tabs.addEventListener('click', (e) => {
  const tab = e.target.closest('[data-day]');
  if (!tab) return;
  currentDay = Number(tab.dataset.day);
  renderAll();
});

els.label.addEventListener('change', () => {
  const v = els.label.value.replace(/\s+/g, ' ').trim().slice(0, 40);
  if (!v) { els.label.value = state.labels[currentDay - 1]; return; }
  const clash = state.labels.findIndex((l, i) => i !== currentDay - 1 && l.toLowerCase() === v.toLowerCase());
  if (clash >= 0) {
    showNotice(`Another day is already called “${state.labels[clash]}”.`, 'warning');
    els.label.value = state.labels[currentDay - 1];
    return;
  }
  remember();
  state.labels[currentDay - 1] = v;
  renderTabs();
  renderAnalysis();
  changed();
});

els.dayNote.addEventListener('input', () => {
  remember(`daynote:${currentDay}`);
  state.dayNotes[currentDay] = els.dayNote.value;
  changed();
});

els.guidelines.addEventListener('input', () => {
  remember('guidelines');
  state.guidelines = els.guidelines.value;
  changed();
});

function clearDay(day) {
  for (const slot of Object.keys(state.slots)) if (slot.startsWith(`${day}|`)) delete state.slots[slot];
  for (const slot of Object.keys(state.notes)) if (slot.startsWith(`${day}|`)) delete state.notes[slot];
}

document.querySelector('.day-head').addEventListener('click', (e) => {
  const btn = e.target.closest('[data-action]');
  if (!btn) return;
  if (btn.dataset.action === 'copy-day') openCopy(null);
  if (btn.dataset.action === 'clear-day') {
    if (!dayItems(currentDay).length && !Object.keys(state.notes).some((k) => k.startsWith(`${currentDay}|`))) return;
    if (!window.confirm(`Remove every food and meal note of ${state.labels[currentDay - 1]}?`)) return;
    remember();
    clearDay(currentDay);
    renderAll();
    changed();
  }
});

document.querySelector('.plan-extras').addEventListener('click', (e) => {
  const btn = e.target.closest('[data-action]');
  if (!btn) return;
  if (btn.dataset.action === 'add-day') {
    if (state.days >= MAX_DAYS) { showNotice(`A plan has at most ${MAX_DAYS} days.`, 'warning'); return; }
    remember();
    const start = WEEKDAYS.indexOf(state.labels[0]);
    const n = state.days + 1;
    let label = start >= 0 ? labelFromStart(start, n - 1) : dayLabel(n);
    if (state.labels.slice(0, state.days).some((l) => l.toLowerCase() === label.toLowerCase())) label = `Day ${n}`;
    state.labels[n - 1] = label;
    state.days = n;
  } else if (btn.dataset.action === 'remove-day') {
    if (state.days <= 1) return;
    const last = state.days;
    if (dayItems(last).length && !window.confirm(`${state.labels[last - 1]} has foods. Remove the day with them?`)) return;
    remember();
    clearDay(last);
    delete state.dayNotes[last];
    state.days = last - 1;
    state.labels.length = state.days;
    if (currentDay > state.days) currentDay = state.days;
  } else return;
  renderAll();
  changed();
});

// ------------------------------------------------------------------ dialogs

// The builder's state as the split-out parts see it; getters, because undo replaces `state`.
const ctx = {
  get state() { return state; },
  get currentDay() { return currentDay; },
  get picker() { return picker; },
  dishes,
  slotDefs,
  slotKeys,
  itemsOf,
  dayItems,
  entryOf,
  itemFrom,
  nextUid,
  remember,
  changed,
  renderDay: () => renderDay(),
  renderTabs: () => renderTabs(),
  refreshFigures: () => refreshFigures(),
};
const copyDialog = setupCopyDialog(ctx);
const openCopy = (what) => copyDialog.open(what);
const savedMeals = setupSavedMeals(ctx, data.saved_meals);
const openSaveMeal = (slot) => savedMeals.open(slot);

// ------------------------------------------------------------------ picker, menus, keys

// A vegetarian client's picker starts on vegetarian foods; the dietitian can still widen it.
if (startsVegOnly(diet)) document.getElementById('picker-veg').checked = true;
const picker = new Picker({
  dialog: document.getElementById('picker'),
  catalog,
  slotTypes: data.slot_types,
  simple,
  savedMeals: savedMeals.api,
  onPick: (dishId, day, slot) => { if (!alternatives.takePick(dishId)) addItem(dishId, day, slot); },
});

const alternatives = setupAlternatives({
  slots: els.slots,
  planId,
  dishes,
  entryOf,
  findItem,
  remember,
  changed,
  rerender: () => { renderDay(); refreshFigures(); },
  addDish: (id, entry) => picker.addDish(id, entry),
  picker,
  currentDay: () => currentDay,
  slotOf: (uid) => findItem(uid)?.key.split('|')[1],
  esc,
  marks: catalog,
});

setupMenus();

// The slots are drawn anew after a pick, so the button that opened the picker is gone when it
// closes: focus goes to the same meal's "+ Add food" instead of the page.
document.getElementById('picker')?.addEventListener('close', () => {
  document.querySelector(`.slot[data-slot="${CSS.escape(String(picker.slot))}"] [data-action="add"]`)?.focus();
});

document.addEventListener('keydown', (e) => {
  if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 's') {
    e.preventDefault();
    save();
  } else if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'z' && !e.shiftKey && !e.target.matches('input, textarea')) {
    e.preventDefault();
    undo();
  } else if (e.key === 'Escape') closeMenus();
});

els.save.addEventListener('click', save);
els.undo.addEventListener('click', undo);

els.status.addEventListener('change', async () => {
  try {
    const answer = await postJson(`/plans/${planId}/status`, { status: els.status.value });
    els.status.dataset.saved = answer.status;
    showNotice(`Plan marked ${answer.status}.`, 'success');
  } catch {
    els.status.value = els.status.dataset.saved || data.status;
  }
});
els.status.dataset.saved = data.status;

window.addEventListener('beforeunload', (e) => {
  if (!isDirty()) return;
  e.preventDefault();
  e.returnValue = '';
});

// Foods of the saved plan that arrived after the page's catalog was prepared.
async function fetchMissingDishes() {
  const missing = new Set();
  for (const items of Object.values(state.slots)) for (const it of items) if (!dishes[it.dish_id]) missing.add(it.dish_id);
  for (const items of Object.values(state.slots)) for (const it of items) for (const a of it.alternatives || []) if (!dishes[a.dish_id]) missing.add(a.dish_id);
  for (const m of savedMeals.all()) for (const it of m.items || []) if (!dishes[it.dish_id] && it.dish_id < RECIPE_ID_BASE) missing.add(it.dish_id);
  if (!missing.size) return;
  try {
    const got = await requestJson(`/plans/dish-entries?ids=${[...missing].slice(0, 200).join(',')}`, { quiet: true });
    for (const [id, e] of Object.entries(got.dishes || {})) picker.addDish(id, e);
    renderAll();
  } catch { /* shown as missing foods */ }
}

// The catalog's addresses carry its version, so after the first open the window answers from
// its own cache. Until it is here the picker still finds foods through the server search.
// Reading it takes the page's thread for a moment, so that waits until the plan has been
// drawn (the bytes are already on their way: the page preloads them).
async function loadCatalog() {
  const get = async (url) => {
    const res = await fetch(url, { credentials: 'same-origin' });
    if (!res.ok) throw new Error(`catalog ${res.status}`);
    return res.json();
  };
  try {
    const [allDishes, allRecipes] = await Promise.all([get(dishesEl.dataset.catalogDishes), get(dishesEl.dataset.catalogRecipes)]);
    for (const [id, e] of Object.entries(allDishes)) if (!(id in dishes)) dishes[id] = e;
    // A recipe picked before the catalog came is a dish by now.
    const picked = new Set(Object.values(adopted).map(String));
    for (const [id, e] of Object.entries(allRecipes)) if (!picked.has(id)) recipes[id] = e;
    picker.catalogChanged();
  } catch { /* the server search still answers */ }
  await fetchMissingDishes();
  document.getElementById('builder').dataset.catalog = 'loaded';
}

renderAll();
updateSaveState();
requestAnimationFrame(() => setTimeout(loadCatalog, 0));
document.getElementById('builder').dataset.ready = '1';

// Exposed for the browser journeys and for measuring the analysis update.
window.quorvinaBuilder = { payload, isDirty, refresh: () => refreshFigures(), dayTotals: (d) => dayTotals(d ?? currentDay) };
