// The plan builder: every slot of every day, filled from the picker, with the day's analysis
// beside it. The page holds the whole plan and always saves it whole; nothing typed is lost
// when a save fails, the page just stays "unsaved" and says why.
import { requestJson, postJson, showNotice } from './api.js';
import { Picker, RECIPE_ID_BASE } from './plan_picker.js';
import { itemServings, itemValue, totals, show, portionText, baseGrams } from './plan_nutrition.js';
import { alternativesFrom, alternativesPayload, alternativesHtml, alternativesButton, setupAlternatives } from './plan_alternatives.js';
import { LIMITS, setAmount as setQty } from './plan_amounts.js';
import { dietGuard, startsVegOnly } from './plan_diet.js';

const WEEKDAYS = ['Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday', 'Sunday'];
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
let savedMeals = data.saved_meals || [];

// Recipes picked in this session become dishes; their allergy marks move with them.
const adopted = {};
const catalog = {
  dishes,
  recipes,
  flagOf: (id) => data.dish_flags[id] || null,
  allergyOf(id, name) {
    const direct = data.allergen_flags[id] || data.allergen_flags[adopted[id]];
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

function dayLabel(n) {
  if (n <= 7) return WEEKDAYS[n - 1];
  return `Week ${Math.floor((n - 1) / 7) + 1} · ${WEEKDAYS[(n - 1) % 7]}`;
}

function labelFromStart(start, i) {
  const name = WEEKDAYS[(start + i) % 7];
  return i < 7 ? name : `Week ${Math.floor(i / 7) + 1} · ${name}`;
}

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

function payload() {
  const meals = [];
  const notes = [];
  for (let d = 1; d <= state.days; d++) {
    for (const slot of slotKeys()) {
      for (const it of itemsOf(d, slot)) {
        const out = { day: d, slot, dish_id: it.dish_id, servings: round6(itemServings(it, entryOf(it))), custom_name: it.custom_name };
        if (it.measure_label) {
          Object.assign(out, {
            measure_label: it.measure_label, measure_quantity: it.measure_quantity, measure_grams: it.measure_grams,
            measure_unit: it.measure_unit, total_grams: round6(it.measure_quantity * it.measure_grams),
          });
        }
        const alternatives = alternativesPayload(it, entryOf);
        if (alternatives) out.alternatives = alternatives;
        meals.push(out);
      }
      const note = (state.notes[`${d}|${slot}`] || '').trim();
      if (note) notes.push({ day: d, slot, note });
    }
  }
  // A note the page holds but does not show (its slot since switched off) is sent as it came:
  // the save replaces every note, and nobody chose to delete this one.
  const shown = new Set(slotKeys());
  for (const [key, text] of Object.entries(state.notes)) {
    const [d, slot] = [Number(key.split('|')[0]), key.slice(key.indexOf('|') + 1)];
    const note = (text || '').trim();
    if (note && !shown.has(slot) && d >= 1 && d <= state.days) notes.push({ day: d, slot, note });
  }
  const dayNotes = {};
  for (let d = 1; d <= state.days; d++) {
    const n = (state.dayNotes[d] || '').trim();
    if (n) dayNotes[d] = n;
  }
  const body = {
    meals,
    days: state.days,
    meal_times: Object.fromEntries(Object.entries(state.mealTimes).filter(([, v]) => /^\d\d:\d\d$/.test(v || ''))),
    guidelines: state.guidelines.split('\n').map((l) => l.trim()).filter(Boolean),
    day_notes: dayNotes,
    notes,
  };
  // Labels go out only when they say something the defaults do not (or did before), so a
  // plan that keeps Monday, Tuesday … never stores them.
  const labels = state.labels.slice(0, state.days);
  if (initialLabelsCustom || !isDefaultLabels(labels)) body.day_labels = labels;
  return body;
}

function isDefaultLabels(labels) {
  return labels.every((l, i) => l === dayLabel(i + 1));
}

function round6(x) { return Math.round(x * 1e6) / 1e6; }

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

function esc(s) {
  return String(s ?? '').replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
}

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

function measureOptions(item, entry) {
  const cat = String(entry?.category || '').toLowerCase();
  const fits = [];
  const rest = [];
  portions.forEach((p, i) => {
    const opt = `<option value="m:${i}"${item.measure_label === p.label && Number(item.measure_grams) === Number(p.grams) ? ' selected' : ''}>${esc(p.label)} · ${show(p.grams)} ${esc(p.unit)}</option>`;
    ((p.cats || []).some((c) => String(c).toLowerCase() === cat) ? fits : rest).push(opt);
  });
  const matched = item.measure_label && item.measure_label !== 'Custom grams'
    && portions.some((p) => p.label === item.measure_label && Number(p.grams) === Number(item.measure_grams));
  const basis = entry?.nutrition_basis === 'per_100g' ? '100 g' : (entry?.serving_desc || 'serving');
  let html = `<option value="serving"${item.measure_label ? '' : ' selected'}>serving · ${esc(basis)}</option>`;
  html += `<option value="grams"${item.measure_label === 'Custom grams' ? ' selected' : ''}>grams (custom)</option>`;
  if (item.measure_label && item.measure_label !== 'Custom grams' && !matched) {
    html += `<option value="snap" selected>${esc(item.measure_label)} · ${show(item.measure_grams)} ${esc(item.measure_unit)}</option>`;
  }
  if (fits.length) html += `<optgroup label="For this food">${fits.join('')}</optgroup>`;
  if (rest.length) html += `<optgroup label="${fits.length ? 'Other measures' : 'Household measures'}">${rest.join('')}</optgroup>`;
  return html;
}

function qtyOf(item) {
  if (!item.measure_label) return round6(item.servings);
  if (item.measure_label === 'Custom grams') return round6(item.measure_quantity * item.measure_grams);
  return round6(item.measure_quantity);
}

function itemHtml(item, day, slot) {
  const entry = entryOf(item);
  const name = entry ? entry.name : `Food #${item.dish_id} (no longer in the database)`;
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
        ${entry ? alternativesButton(item.custom_name || name, esc) : ''}</div>
      ${alternativesHtml(item, entryOf, esc, catalog)}
    </div>
    <input class="input item-qty" data-field="qty" type="number" min="0" step="any" inputmode="decimal" value="${qtyOf(item)}" aria-label="Amount">
    <select class="select item-measure" data-field="measure" aria-label="Measure">${measureOptions(item, entry)}</select>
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

// Energy, carbohydrate and fat are "about" targets, protein, fibre and minerals "at least",
// sodium "at most"; the server's plan view and PDFs judge them by the same rule.
function targetState(kind, value, target) {
  if (kind === 'at_most') return value > target ? 'is-over' : '';
  if (kind === 'at_least') return value < target ? 'is-low' : '';
  return value * 100 > target * 110 ? 'is-over' : value * 100 < target * 90 ? 'is-low' : '';
}

function bar(label, value, target, unit, { kind = 'about', cls = '' } = {}) {
  const known = value !== null;
  const hasTarget = Number(target) > 0;
  const pct = known && hasTarget ? (value / target) * 100 : 0;
  const limit = kind === 'at_most';
  const state = known && hasTarget ? targetState(kind, value, Number(target)) : '';
  const valueText = known ? `${show(value, value < 10 ? 1 : 0)} ${unit}` : 'Unknown';
  const targetText = hasTarget ? ` / ${show(target)} ${unit}${limit ? ' max' : ''}` : '';
  return `<div class="an-row ${cls}" data-nutrient-row="${esc(label)}">
    <div class="spread text-small"><span>${esc(label)}</span><span class="num${known ? '' : ' is-unknown'}" data-value>${valueText}<span class="text-subtle">${targetText}</span></span></div>
    <div class="meter ${state}"><div class="meter-fill" style="width:${Math.min(100, pct).toFixed(1)}%"></div></div>
  </div>`;
}

function renderAnalysis() {
  els.analysisTitle.textContent = `${state.labels[currentDay - 1]} totals`;
  if (simple) {
    els.analysis.innerHTML = '<p class="text-small text-muted">Simple mode: nutrition figures are hidden. Switch it off in Settings to see day totals.</p>';
    return;
  }
  const t = dayTotals(currentDay);
  const tg = data.targets;
  const kcal = t.calories;
  const macroKcal = (t.protein_g ?? 0) * 4 + (t.carbs_g ?? 0) * 4 + (t.fat_g ?? 0) * 9;
  const share = (g, f) => (macroKcal > 0 && g !== null ? Math.round((g * f / macroKcal) * 100) : 0);
  let html = `<div class="an-energy"><span class="an-kcal num" data-total="calories">${show(kcal)}</span><span class="text-muted"> kcal${Number(tg.calories) > 0 ? ` of ${show(tg.calories)}` : ''}</span></div>`;
  html += `<div class="macro-bar macro-bar-lg" aria-hidden="true"><span class="macro-seg macro-protein" style="width:${share(t.protein_g, 4)}%"></span><span class="macro-seg macro-carbs" style="width:${share(t.carbs_g, 4)}%"></span><span class="macro-seg macro-fat" style="width:${share(t.fat_g, 9)}%"></span></div>`;
  html += bar('Energy', kcal, tg.calories, 'kcal');
  html += bar('Protein', t.protein_g, tg.protein_g, 'g', { kind: 'at_least', cls: 'an-protein' });
  html += bar('Carbohydrate', t.carbs_g, tg.carbs_g, 'g', { cls: 'an-carbs' });
  html += bar('Fat', t.fat_g, tg.fat_g, 'g', { cls: 'an-fat' });
  html += bar('Fibre', t.fiber_g, data.fiber_rda, 'g', { kind: 'at_least', cls: 'an-fiber' });
  html += '<h3 class="an-sub">Minerals</h3>';
  for (const m of data.analysis_micros) html += bar(m.label, t[m.key], m.rda, m.unit, { kind: m.kind || (m.limit ? 'at_most' : 'at_least') });
  const unknown = NUTRIENTS.filter((k) => t[k] === null);
  if (unknown.length) html += '<p class="text-small text-muted an-note">“Unknown”: a food of this day has no value recorded for it, so the day total cannot be known.</p>';
  els.analysis.innerHTML = html;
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
    const item = findItem(Number(t.closest('.item').dataset.uid))?.item;
    if (!item) return;
    let others = 0;
    for (const items of Object.values(state.slots)) {
      for (const it of items) {
        if (it !== item && it.dish_id === item.dish_id && it.custom_name !== item.custom_name) {
          it.custom_name = item.custom_name;
          others += 1;
        }
      }
    }
    if (others) {
      renderDay();
      renderTabs();
      changed();
    }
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
  } else if (t.dataset.field === 'name' && !t.value.trim()) {
    const item = findItem(Number(t.closest('.item').dataset.uid))?.item;
    if (item) t.value = entryOf(item)?.name || '';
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

// ------------------------------------------------------------------ copy

const copyDialog = document.getElementById('copy-dialog');
let copyWhat = null;

function openCopy(what) {
  copyWhat = what;
  document.getElementById('copy-title').textContent = what ? `Copy ${what.label} to other days` : `Copy ${state.labels[currentDay - 1]} to other days`;
  document.getElementById('copy-help').textContent = what
    ? `The ${what.label} foods and note of ${state.labels[currentDay - 1]} replace the ${what.label} of the days you tick.`
    : `Every meal and meal note of ${state.labels[currentDay - 1]} replaces what the days you tick hold.`;
  const boxes = [];
  for (let d = 1; d <= state.days; d++) {
    if (d === currentDay) continue;
    const filled = what ? itemsOf(d, what.slot).length : dayItems(d).length;
    boxes.push(`<label class="check"><input type="checkbox" name="copy-day" value="${d}"> ${esc(state.labels[d - 1])}${filled ? ' <span class="text-small text-warning">(has foods)</span>' : ''}</label>`);
  }
  document.getElementById('copy-days').innerHTML = boxes.join('') || '<p class="text-muted">This plan has only one day. Add days under Plan settings.</p>';
  copyDialog.showModal();
}

copyDialog.addEventListener('click', (e) => {
  if (e.target.closest('[data-copy-all]')) copyDialog.querySelectorAll('[name="copy-day"]').forEach((b) => { b.checked = true; });
  if (e.target.closest('[data-copy-none]')) copyDialog.querySelectorAll('[name="copy-day"]').forEach((b) => { b.checked = false; });
});

document.getElementById('copy-form').addEventListener('submit', (e) => {
  const targets = [...copyDialog.querySelectorAll('[name="copy-day"]:checked')].map((b) => Number(b.value));
  if (!targets.length) { e.preventDefault(); showNotice('Tick at least one day to copy to.', 'warning'); return; }
  remember();
  const clone = (items) => items.map((it) => ({ ...it, uid: nextUid() }));
  let notesCopied = 0;
  for (const d of targets) {
    const slots = copyWhat ? [copyWhat.slot] : slotKeys();
    for (const slot of slots) {
      const from = itemsOf(currentDay, slot);
      if (from.length) state.slots[`${d}|${slot}`] = clone(from); else delete state.slots[`${d}|${slot}`];
      const note = state.notes[`${currentDay}|${slot}`];
      if (note) { state.notes[`${d}|${slot}`] = note; notesCopied += 1; } else delete state.notes[`${d}|${slot}`];
    }
  }
  renderTabs();
  changed();
  const where = `${targets.length} day${targets.length === 1 ? '' : 's'}`;
  // Notes travel with the foods; saying so keeps a note from outliving the food it was about.
  showNotice(notesCopied ? `Copied to ${where}, with the meal notes — check them if you change the foods.` : `Copied to ${where}.`, 'success');
});

// ------------------------------------------------------------------ saved meals

const mealDialog = document.getElementById('meal-dialog');
let mealSlot = null;

function openSaveMeal(slot) {
  mealSlot = slot;
  const def = slotDefs.find((s) => s.key === slot);
  const input = document.getElementById('meal-name');
  input.value = itemsOf(currentDay, slot).map((it) => it.custom_name || entryOf(it)?.name).filter(Boolean).slice(0, 3).join(' + ').slice(0, 120);
  document.getElementById('meal-title').textContent = `Save ${def.label} as a meal`;
  document.getElementById('meal-error').hidden = true;
  mealDialog.showModal();
  input.select();
}

document.getElementById('meal-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  const name = document.getElementById('meal-name').value.trim();
  const error = document.getElementById('meal-error');
  const items = itemsOf(currentDay, mealSlot).map((it) => {
    const out = { dish_id: it.dish_id, servings: round6(itemServings(it, entryOf(it))) };
    if (it.measure_label) Object.assign(out, { measure_label: it.measure_label, measure_quantity: it.measure_quantity, measure_grams: it.measure_grams, measure_unit: it.measure_unit, total_grams: round6(it.measure_quantity * it.measure_grams) });
    const alternatives = alternativesPayload(it, entryOf);
    if (alternatives) out.alternatives = alternatives;
    return out;
  });
  try {
    const answer = await postJson('/plans/saved-meals', { name, items }, { quiet: true });
    savedMeals = [answer.meal, ...savedMeals];
    mealDialog.close();
    showNotice(`Saved “${answer.meal.name}”.`, 'success');
  } catch (err) {
    error.textContent = err.message;
    error.hidden = false;
  }
});

const savedMealsApi = {
  list: () => savedMeals,
  insert(meal) {
    const usable = (meal.items || []).filter((it) => dishes[it.dish_id]);
    if (!usable.length) { showNotice('The foods of this meal are no longer in the database.', 'warning'); return; }
    remember();
    const key = `${picker.day}|${picker.slot}`;
    (state.slots[key] ||= []).push(...usable.map(itemFrom));
    if (picker.day === currentDay) renderDay();
    refreshFigures();
    changed();
    if (usable.length < meal.items.length) showNotice('Some foods of this meal are no longer in the database and were left out.', 'warning');
  },
  async remove(meal) {
    if (!window.confirm(`Delete the saved meal “${meal.name}”? Plans that used it keep their foods.`)) return;
    try {
      await postJson(`/plans/saved-meals/${meal.id}/delete`, {});
      savedMeals = savedMeals.filter((m) => m.id !== meal.id);
    } catch { /* said by the request helper */ }
  },
};

// ------------------------------------------------------------------ picker, menus, keys

// A vegetarian client's picker starts on vegetarian foods; the dietitian can still widen it.
if (startsVegOnly(diet)) document.getElementById('picker-veg').checked = true;
const picker = new Picker({
  dialog: document.getElementById('picker'),
  catalog,
  slotTypes: data.slot_types,
  simple,
  savedMeals: savedMealsApi,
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

function closeMenus(except = null) {
  document.querySelectorAll('.menu-list:not([hidden])').forEach((m) => {
    if (m === except) return;
    m.hidden = true;
    m.parentElement.querySelector('[data-menu-toggle]')?.setAttribute('aria-expanded', 'false');
  });
}

const menuItems = (list) => [...list.querySelectorAll('[role="menuitem"]:not([disabled])')];

document.addEventListener('click', (e) => {
  const toggle = e.target.closest('[data-menu-toggle]');
  if (toggle) {
    const list = toggle.parentElement.querySelector('.menu-list');
    closeMenus(list);
    list.hidden = !list.hidden;
    toggle.setAttribute('aria-expanded', String(!list.hidden));
    // A menu opened from the keyboard (Enter or Space on the button) is worked from the keyboard.
    if (!list.hidden && e.detail === 0) menuItems(list)[0]?.focus();
    return;
  }
  if (!e.target.closest('.menu-list')) closeMenus();
});

// The meal's "More" menu answers the keys a menu promises: arrows, Home and End move, Escape
// closes it and returns to its button, Tab leaves it closed.
document.addEventListener('keydown', (e) => {
  const list = e.target.closest?.('.menu-list');
  const toggle = e.target.closest?.('[data-menu-toggle]');
  if (toggle && e.key === 'ArrowDown') {
    e.preventDefault();
    const menu = toggle.parentElement.querySelector('.menu-list');
    closeMenus(menu);
    menu.hidden = false;
    toggle.setAttribute('aria-expanded', 'true');
    menuItems(menu)[0]?.focus();
    return;
  }
  if (!list) return;
  const items = menuItems(list);
  const at = items.indexOf(document.activeElement);
  const move = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: items.length - 1 }[e.key];
  if (move !== undefined && items.length) {
    e.preventDefault();
    items[(move + items.length) % items.length].focus();
  } else if (e.key === 'Escape') {
    e.preventDefault();
    e.stopPropagation();
    closeMenus();
    list.parentElement.querySelector('[data-menu-toggle]')?.focus();
  } else if (e.key === 'Tab') {
    closeMenus();
  }
});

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
  for (const m of savedMeals) for (const it of m.items || []) if (!dishes[it.dish_id] && it.dish_id < RECIPE_ID_BASE) missing.add(it.dish_id);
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
