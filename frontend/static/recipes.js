// The Recipes pages: the library's slide-out detail panel (live recomputation while the
// dietitian edits ingredient lines, save, reset, delete) and the add-recipe form.
//
// Live numbers follow the server's rules: a line adds value x edible grams / 100, a line of
// 0 edible grams adds nothing even when its value is unknown, and a banana leaf used for
// wrapping weighs nothing for nutrition. Values the lines only partly know are shown, marked
// incomplete, rather than hidden.

import { requestJson, postJson, showNotice } from './api.js';
import {
  WRAPPING_MATERIALS, MACROS, MACRO_LABEL, DASH, MAX_LINE_GRAMS, edibleGrams, roundHalfEven, fmt, parseGrams,
  metricFactor, parseQuantity, weightForQuantity, unitWeight, computeTotals, macroPicture,
} from './recipe_numbers.js';

// ---------------------------------------------------------------- DOM helpers

function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) {
    if (value === null || value === undefined || value === false) continue;
    if (name === 'class') node.className = value;
    else if (name === 'text') node.textContent = value;
    else if (name === 'style') node.setAttribute('style', value);
    else if (name.startsWith('on') && typeof value === 'function') node.addEventListener(name.slice(2), value);
    else node.setAttribute(name, value === true ? '' : String(value));
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

function valueNode(value, { digits = 0, unit = '', partial = false } = {}) {
  if (value === null || value === undefined) return el('span', { class: 'is-unknown', title: 'Not known', text: DASH });
  const text = fmt(value, digits) + unit;
  if (partial) return el('span', { class: 'recipe-partial', title: 'Incomplete: some ingredients have no value', text });
  return el('span', { text });
}

function debounce(fn, ms) {
  let timer;
  return (...args) => {
    clearTimeout(timer);
    timer = setTimeout(() => fn(...args), ms);
  };
}

// ---------------------------------------------------------------- ingredient search

const searchCache = new Map();

async function searchIngredients(query) {
  const q = query.trim();
  if (q === '') return [];
  if (searchCache.has(q)) return searchCache.get(q);
  const results = await requestJson(`/recipes/ingredients/search?q=${encodeURIComponent(q)}`, { quiet: true });
  searchCache.set(q, results);
  return results;
}

let comboCount = 0;

// Turns an item input into a combobox over the ingredient search; `onPick(result)` runs when
// the dietitian chooses a suggestion.
function attachIngredientSearch(input, onPick) {
  const wrap = input.parentElement;
  const listId = `ing-results-${++comboCount}`;
  const list = el('ul', { class: 'ing-results', id: listId, role: 'listbox', hidden: true });
  wrap.append(list);
  input.setAttribute('role', 'combobox');
  input.setAttribute('aria-autocomplete', 'list');
  input.setAttribute('aria-controls', listId);
  input.setAttribute('aria-expanded', 'false');
  let results = [];
  let active = -1;
  let seq = 0;

  const close = () => {
    list.hidden = true;
    input.setAttribute('aria-expanded', 'false');
    active = -1;
  };
  const highlight = (index) => {
    active = index;
    [...list.children].forEach((li, i) => li.setAttribute('aria-selected', String(i === index)));
  };
  const pick = (index) => {
    const result = results[index];
    if (!result) return;
    input.value = result.name;
    close();
    onPick(result);
  };
  // The list floats over the page: tables and the panel scroll, and would clip it.
  const place = () => {
    const box = input.getBoundingClientRect();
    const below = window.innerHeight - box.bottom;
    list.style.left = `${box.left}px`;
    list.style.width = `${Math.max(box.width, 280)}px`;
    if (below < 200 && box.top > below) {
      list.style.top = '';
      list.style.bottom = `${window.innerHeight - box.top + 2}px`;
    } else {
      list.style.bottom = '';
      list.style.top = `${box.bottom + 2}px`;
    }
  };
  const render = () => {
    list.replaceChildren();
    if (results.length === 0) {
      list.append(el('li', { class: 'ing-result-empty', text: 'No ingredient found. Check the spelling or try a shorter word.' }));
    }
    results.forEach((r, i) => {
      const kcal = r.energy === null || r.energy === undefined ? DASH : `${fmt(r.energy)} kcal`;
      list.append(el('li', {
        role: 'option', class: 'ing-result', 'aria-selected': 'false',
        onmousedown: (e) => { e.preventDefault(); pick(i); },
      }, el('span', { class: 'ing-result-name', text: r.name }),
      el('span', { class: 'ing-result-meta', text: `${kcal} / 100 g${r.source ? ` · ${r.source}` : ''}` })));
    });
    place();
    list.hidden = false;
    input.setAttribute('aria-expanded', 'true');
    active = -1;
  };
  const run = debounce(async () => {
    const mine = ++seq;
    const q = input.value;
    if (q.trim().length < 2) { close(); return; }
    try {
      const found = await searchIngredients(q);
      if (mine !== seq || document.activeElement !== input) return;
      results = found;
      render();
    } catch {
      close();
    }
  }, 180);

  input.addEventListener('input', run);
  input.addEventListener('blur', () => setTimeout(close, 120));
  window.addEventListener('resize', close);
  document.addEventListener('scroll', () => { if (!list.hidden) close(); }, true);
  input.addEventListener('keydown', (e) => {
    if (list.hidden || results.length === 0) return;
    if (e.key === 'ArrowDown') { e.preventDefault(); highlight(Math.min(results.length - 1, active + 1)); }
    else if (e.key === 'ArrowUp') { e.preventDefault(); highlight(Math.max(0, active - 1)); }
    else if (e.key === 'Enter' && active >= 0) { e.preventDefault(); pick(active); }
    else if (e.key === 'Escape') { e.stopPropagation(); close(); }
  });
}

// ---------------------------------------------------------------- line editor

function hasValues(per100) {
  return !!per100 && Object.values(per100).some((v) => v !== null && v !== undefined);
}

// An editable table of ingredient lines. `lines` are {item, qty, unit, weight_g, per100,
// picked}; `onChange()` runs after every edit.
class LineEditor {
  constructor(tbody, lines, onChange) {
    this.tbody = tbody;
    this.lines = lines.map((l) => ({
      item: l.item ?? '',
      qty: l.qty ?? '',
      unit: l.unit ?? '',
      weight_g: l.stored_weight_g ?? l.weight_g ?? '',
      per100: hasValues(l.per100) ? l.per100 : null,
      original: { key: String(l.item ?? '').trim().toLowerCase(), per100: hasValues(l.per100) ? l.per100 : null },
      picked: false,
    }));
    for (const line of this.lines) line.gramsPerUnit = unitWeight(line);
    this.onChange = onChange;
    this.render();
  }

  add() {
    this.lines.push({ item: '', qty: '', unit: '', weight_g: '', per100: null, original: { key: '', per100: null }, picked: false, gramsPerUnit: null });
    this.render();
    this.tbody.lastElementChild?.querySelector('input')?.focus();
    this.onChange();
  }

  render() {
    this.tbody.replaceChildren(...this.lines.map((line, index) => this.row(line, index)));
  }

  kcalText(line) {
    const g = edibleGrams(line.item, parseGrams(line.weight_g));
    const e = line.per100 ? line.per100.energy : null;
    if (e === null || e === undefined) return g === 0 && line.item.trim() !== '' && line.per100 ? '0' : DASH;
    return fmt(Number(e) * g / 100);
  }

  row(line, index) {
    const kcal = el('td', { class: 'num recipe-line-kcal', text: this.kcalText(line) });
    const note = el('div', { class: 'recipe-line-note' });
    const setNote = () => {
      const key = line.item.trim().toLowerCase();
      if (WRAPPING_MATERIALS.includes(key)) note.textContent = 'Used for wrapping: not counted in nutrition.';
      else if (line.item.trim() !== '' && !line.per100) note.textContent = 'No nutrient values: pick a suggestion to count it.';
      else note.textContent = '';
    };
    setNote();
    const refresh = () => { kcal.textContent = this.kcalText(line); setNote(); this.onChange(); };

    const itemInput = el('input', {
      class: 'input input-sm', type: 'text', value: line.item, 'aria-label': 'Ingredient', autocomplete: 'off',
      'data-line-field': 'item',
    });
    itemInput.addEventListener('input', () => {
      line.item = itemInput.value;
      const key = line.item.trim().toLowerCase();
      // Typing back the line's own ingredient keeps its values; any other text is unknown
      // until a suggestion is picked.
      line.picked = false;
      line.per100 = key === line.original.key ? line.original.per100 : null;
      refresh();
    });
    const itemCell = el('td', { class: 'recipe-line-item' }, el('div', { class: 'ing-combo' }, itemInput), note);
    attachIngredientSearch(itemInput, (result) => {
      line.item = result.name;
      line.per100 = { energy: result.energy, protein: result.protein, carbs: result.carbs, fat: result.fat, fiber: result.fiber };
      line.picked = true;
      refresh();
    });

    const qty = el('input', { class: 'input input-sm num', type: 'text', value: line.qty ?? '', 'aria-label': 'Quantity', inputmode: 'decimal', 'data-line-field': 'qty' });
    const unit = el('input', { class: 'input input-sm', type: 'text', value: line.unit ?? '', 'aria-label': 'Unit', 'data-line-field': 'unit' });
    const grams = el('input', {
      class: 'input input-sm num', type: 'number', min: '0', step: 'any', value: line.weight_g, 'aria-label': 'Grams',
      inputmode: 'decimal', 'data-line-field': 'weight_g',
    });
    // Quantity, unit and grams describe one amount: whichever the dietitian edits, the others
    // follow where the unit can be weighed, so the values and the saved line agree.
    const reweigh = () => {
      const w = weightForQuantity(line.qty, line.unit, line.gramsPerUnit);
      if (w !== null) { line.weight_g = String(w); grams.value = line.weight_g; }
      refresh();
    };
    qty.addEventListener('input', () => { line.qty = qty.value; reweigh(); });
    unit.addEventListener('input', () => {
      line.unit = unit.value;
      if (metricFactor(line.unit) === null) { line.gramsPerUnit = unitWeight(line); refresh(); } else reweigh();
    });
    grams.addEventListener('input', () => {
      line.weight_g = grams.value;
      const factor = metricFactor(line.unit);
      const g = parseGrams(line.weight_g);
      if (factor !== null && g > 0 && parseQuantity(line.qty) !== null) {
        line.qty = String(roundHalfEven(g / factor, 3));
        qty.value = line.qty;
      } else if (factor === null) {
        line.gramsPerUnit = unitWeight(line);
      }
      refresh();
    });
    const remove = el('button', {
      type: 'button', class: 'btn btn-ghost btn-icon btn-sm', 'aria-label': 'Remove ingredient', title: 'Remove',
      onclick: () => { this.lines.splice(index, 1); this.render(); this.onChange(); },
    }, '\u00d7');

    return el('tr', { 'data-line-index': index },
      itemCell,
      el('td', { class: 'recipe-line-qty' }, qty),
      el('td', { class: 'recipe-line-unit' }, unit),
      el('td', { class: 'recipe-line-grams' }, grams),
      kcal,
      el('td', { class: 'actions' }, remove));
  }

  // Lines as the server computes them (live totals).
  computable() {
    return this.lines.map((l) => ({ item: l.item, weight_g: parseGrams(l.weight_g), per100: l.per100 }));
  }

  // The first line that names an ingredient without usable grams, as the server words it;
  // null when every line can be saved. Such a line is never dropped quietly.
  problem() {
    const index = this.lines.findIndex((l) => {
      if (l.item.trim() === '') return false;
      const g = Number(String(l.weight_g ?? '').trim() || NaN);
      return !(g > 0 && g <= MAX_LINE_GRAMS);
    });
    if (index < 0) return null;
    const name = this.lines[index].item.trim();
    const shown = [...name].length > 60 ? [...name].slice(0, 60).join('') : name;
    return { index, message: `Ingredient row ${index + 1} (${shown}): enter its grams as a number above 0 and at most ${MAX_LINE_GRAMS}.` };
  }

  // Marks the grams of line `index` (or none) and puts the cursor there.
  markProblem(index) {
    this.tbody.querySelectorAll('[data-line-field="weight_g"]').forEach((input, i) => {
      if (i === index) { input.setAttribute('aria-invalid', 'true'); input.focus(); } else input.removeAttribute('aria-invalid');
    });
  }

  // The save payload; values go with lines taken from the search so a new ingredient can
  // join the recipe master with them.
  payload(gramsKey = 'weight_g') {
    return this.lines
      .filter((l) => l.item.trim() !== '')
      .map((l) => {
        const out = { item: l.item.trim(), qty: String(l.qty ?? '').trim(), unit: String(l.unit ?? '').trim() };
        out[gramsKey] = parseGrams(l.weight_g);
        if (l.picked && l.per100) out.per100 = l.per100;
        return out;
      });
  }
}

// ---------------------------------------------------------------- detail panel

class RecipePanel {
  constructor(dialog) {
    this.dialog = dialog;
    this.body = dialog.querySelector('[data-panel-body]');
    this.actions = dialog.querySelector('[data-panel-actions]');
    this.title = dialog.querySelector('#recipe-panel-title');
    this.subtitle = dialog.querySelector('[data-field="subtitle"]');
    this.saveButton = this.actions.querySelector('[data-action="save"]');
    this.recipe = null;
    this.dirty = false;
    this.busy = false;
    this.actions.querySelector('[data-action="save"]').addEventListener('click', () => this.save());
    this.actions.querySelector('[data-action="reset"]').addEventListener('click', () => this.reset());
    this.actions.querySelector('[data-action="delete"]').addEventListener('click', () => this.remove());
    dialog.addEventListener('cancel', (e) => { if (!this.confirmDiscard()) e.preventDefault(); });
    dialog.addEventListener('close', () => this.closed());
    // The layout's close button and backdrop click close the dialog directly; ask first
    // when there are unsaved edits.
    dialog.addEventListener('click', (e) => {
      const closer = e.target.closest('[data-dialog-close]');
      const box = dialog.getBoundingClientRect();
      const outside = e.target === dialog && (e.clientX < box.left || e.clientX > box.right
        || e.clientY < box.top || e.clientY > box.bottom);
      if ((closer || outside) && this.dirty && !window.confirm('Discard your unsaved changes?')) {
        e.stopImmediatePropagation();
        e.preventDefault();
      }
    }, true);
  }

  confirmDiscard() {
    return !this.dirty || window.confirm('Discard your unsaved changes?');
  }

  closed() {
    this.dirty = false;
    this.recipe = null;
    const url = new URL(window.location.href);
    if (url.searchParams.has('open')) {
      url.searchParams.delete('open');
      window.history.replaceState(null, '', url);
    }
  }

  async open(id) {
    if (!this.dialog.open) this.dialog.showModal();
    this.title.textContent = 'Recipe';
    this.subtitle.textContent = '';
    this.actions.hidden = true;
    this.body.replaceChildren(el('div', { class: 'recipe-panel-loading' }, el('span', { class: 'spinner' }), ' Loading\u2026'));
    try {
      const recipe = await requestJson(`/recipes/${id}`);
      this.show(recipe);
    } catch (err) {
      this.body.replaceChildren(el('div', { class: 'empty-state' },
        el('div', { class: 'empty-state-title', text: err.status === 404 ? 'This recipe no longer exists.' : 'The recipe could not be loaded.' })));
    }
  }

  setDirty(dirty) {
    this.dirty = dirty;
    this.saveButton.disabled = !dirty || this.busy;
    this.body.querySelector('[data-full-note]')?.toggleAttribute('hidden', !dirty);
  }

  show(recipe) {
    this.recipe = recipe;
    this.title.textContent = recipe.display_name + (recipe.variant ? ` (variant ${recipe.variant})` : '');
    this.subtitle.textContent = recipe.subtitle || (recipe.display_name !== recipe.name ? recipe.name : '');
    this.actions.hidden = false;

    const badges = el('div', { class: 'cluster recipe-panel-badges' },
      el('span', { class: recipe.veg ? 'chip chip-veg' : 'chip chip-nonveg', text: recipe.veg ? 'Vegetarian' : 'Non-vegetarian' }),
      el('span', { class: 'badge badge-neutral', text: recipe.category }),
      recipe.hidden ? el('span', { class: 'badge badge-warning', text: 'Hidden from the menu' }) : null,
      recipe.prep_time ? el('span', { class: 'badge', text: `Prep ${recipe.prep_time}` }) : null,
      recipe.cook_time ? el('span', { class: 'badge', text: `Cook ${recipe.cook_time}` }) : null);

    this.summary = el('section', { class: 'recipe-summary', 'data-summary': '' });
    this.editor = null;
    const tbody = el('tbody', { 'data-lines': '' });
    const linesSection = el('section', { class: 'recipe-panel-section' },
      el('div', { class: 'spread' },
        el('h3', { class: 'section-title', text: 'Ingredients' }),
        el('span', { class: 'text-small text-muted', 'data-weights': '' })),
      el('div', { class: 'table-wrap' },
        el('table', { class: 'table table-compact recipe-lines-table' },
          el('thead', {}, el('tr', {},
            el('th', { text: 'Ingredient' }), el('th', { class: 'num', text: 'Qty' }), el('th', { text: 'Unit' }),
            el('th', { class: 'num', text: 'Grams' }), el('th', { class: 'num', text: 'kcal' }),
            el('th', {}, el('span', { class: 'sr-only', text: 'Remove' })))),
          tbody)),
      el('button', { type: 'button', class: 'btn btn-secondary btn-sm', 'data-action': 'add-line', onclick: () => this.editor.add() }, '+ Add ingredient'));

    const full = this.fullPanel(recipe);
    const steps = recipe.instructions.length
      ? el('section', { class: 'recipe-panel-section' },
        el('h3', { class: 'section-title', text: 'Method' }),
        el('ol', { class: 'recipe-steps' }, recipe.instructions.map((s) => el('li', { text: String(s) }))))
      : null;

    this.body.replaceChildren(...[badges, this.summary, linesSection, full, steps].filter(Boolean));
    this.editor = new LineEditor(tbody, recipe.lines, () => { this.setDirty(true); this.renderLive(); });
    this.renderSummary({
      perServing: recipe.nutrition,
      per100g: recipe.nutrition_100g,
      partial: recipe.nutrition_partial,
      picture: { donut: recipe.donut, bars: recipe.bars },
      servingWeight: recipe.serving_weight,
      cooked: recipe.cooked_weight,
    });
    this.setDirty(false);
  }

  renderLive() {
    const r = this.recipe;
    const t = computeTotals(this.editor.computable(), r.servings, r.yield_factor);
    const hasNull = [t.perServing.protein, t.perServing.carbs, t.perServing.fat].some((v) => v === null)
      || ['protein', 'carbs', 'fat'].some((k) => t.partial.includes(k));
    const picture = hasNull ? macroPicture({ protein: null }) : macroPicture(t.perServing);
    this.renderSummary({
      perServing: t.perServing, per100g: t.per100g, partial: t.partial, picture,
      servingWeight: roundHalfEven(t.servingWeight), cooked: roundHalfEven(t.cooked), live: true,
    });
  }

  renderSummary({ perServing, per100g, partial, picture, servingWeight, cooked, live = false }) {
    const r = this.recipe;
    const row = (values, digits) => MACROS.map((key) => el('div', { class: 'recipe-stat' },
      el('span', { class: 'recipe-stat-label', text: MACRO_LABEL[key] }),
      el('span', { class: 'recipe-stat-value', 'data-macro': key },
        valueNode(values[key], { digits, unit: key === 'kcal' ? ' kcal' : ' g', partial: partial.includes(key) }))));
    const { donut, bars } = picture;
    const kcal = perServing.kcal;
    const donutNode = el('div', { class: 'donut', style: `--protein:${donut.p};--carbs:${donut.c};--fat:${donut.f}`, role: 'img',
      'aria-label': `Energy from protein ${donut.p}%, carbs ${donut.c}%, fat ${donut.f}%` },
    el('div', { class: 'donut-label' },
      el('span', { class: 'donut-value', 'data-donut-kcal': '' }, valueNode(kcal, { partial: partial.includes('kcal') })),
      el('span', { class: 'donut-caption', text: 'kcal / serving' })));
    const bar = (label, cls, pct) => el('div', { class: 'recipe-bar' },
      el('span', { class: 'recipe-bar-label', text: label }),
      el('span', { class: 'meter' }, el('span', { class: `meter-fill ${cls}`, style: `width:${pct}%` })));
    const parts = [
      el('div', { class: 'recipe-summary-top' },
        donutNode,
        el('div', { class: 'recipe-summary-side' },
          el('div', { class: 'macro-legend' },
            el('span', {}, el('i', { class: 'macro-dot macro-protein' }), `Protein ${donut.p}%`),
            el('span', {}, el('i', { class: 'macro-dot macro-carbs' }), `Carbs ${donut.c}%`),
            el('span', {}, el('i', { class: 'macro-dot macro-fat' }), `Fat ${donut.f}%`)),
          el('div', { class: 'recipe-bars' },
            bar('Protein', 'macro-protein', bars.p), bar('Carbs', 'macro-carbs', bars.c),
            bar('Fat', 'macro-fat', bars.f), bar('Fibre', 'macro-fiber', bars.fiber)))),
      el('div', { class: 'recipe-stats-head' },
        el('span', { text: 'Per serving' }),
        el('span', { class: 'text-subtle', text: `about ${servingWeight} g · serves ${fmt(r.servings, 2)}` })),
      el('div', { class: 'recipe-stats', 'data-per-serving': '' }, row(perServing, 0)),
      el('div', { class: 'recipe-stats-head' },
        el('span', { text: 'Per 100 g cooked' }),
        el('span', { class: 'text-subtle', text: `cooked weight ${cooked} g` })),
      el('div', { class: 'recipe-stats recipe-stats-100', 'data-per-100': '' }, row(per100g, 1)),
      live ? el('p', { class: 'recipe-live-note text-small', text: 'Unsaved changes: values update as you edit.' }) : null,
      partial.length ? el('p', { class: 'text-small text-muted' },
        el('span', { class: 'recipe-partial', text: 'Marked values' }),
        ' are incomplete: some ingredients have no value for them.') : null];
    this.summary.replaceChildren(...parts.filter(Boolean));
    const weights = this.body.querySelector('[data-weights]');
    if (weights) weights.textContent = `Yield \u00d7${fmt(r.yield_factor, 2)}`;
  }

  fullPanel(recipe) {
    const incomplete = new Set(recipe.full_incomplete);
    const servingFactor = recipe.serving_weight / 100;
    const groups = recipe.nutrient_meta.map((group) => {
      const rows = group.items.map((item) => {
        const v = recipe.full_100g[item.key];
        const partial = incomplete.has(item.key) && v !== null;
        const perServing = v === null || v === undefined ? null : v * servingFactor;
        const pct = item.rda && perServing !== null ? roundHalfEven(perServing / item.rda * 100) : null;
        return el('tr', { class: incomplete.has(item.key) ? 'is-incomplete' : null },
          el('th', { scope: 'row', text: item.key === 'fiber_g' || item.key === 'fiber' ? 'Fibre' : item.label }),
          el('td', { class: 'num' }, valueNode(v, { digits: item.unit === 'g' ? 1 : 1, unit: ` ${item.unit}`, partial })),
          el('td', { class: 'num' }, valueNode(perServing, { digits: 1, unit: ` ${item.unit}`, partial })),
          el('td', { class: 'num text-subtle' }, pct === null ? '' : `${pct}%${item.limit ? ' (limit)' : ''}`));
      });
      return el('tbody', {}, el('tr', { class: 'recipe-full-group' }, el('th', { colspan: 4, text: group.group })), rows);
    });
    const energy = recipe.full_100g.energy_kcal;
    return el('section', { class: 'recipe-panel-section' },
      el('h3', { class: 'section-title', text: 'All nutrients' }),
      el('p', { class: 'text-small text-muted' },
        'Energy ', valueNode(energy, { digits: 0, unit: ' kcal', partial: incomplete.has('energy_kcal') && energy !== null }),
        ' per 100 g. ', el('span', { class: 'recipe-partial', text: 'Marked' }), ' values are incomplete, ', DASH, ' is not known.'),
      el('p', { class: 'recipe-live-note text-small', 'data-full-note': '', hidden: true,
        text: 'These are the saved values; they update when you save.' }),
      el('div', { class: 'table-wrap' },
        el('table', { class: 'table table-compact recipe-full' },
          el('thead', {}, el('tr', {}, el('th', { text: 'Nutrient' }), el('th', { class: 'num', text: 'Per 100 g' }),
            el('th', { class: 'num', text: 'Per serving' }), el('th', { class: 'num', text: '% daily' }))),
          groups)));
  }

  async save() {
    if (!this.recipe || this.busy) return;
    const problem = this.editor.problem();
    this.editor.markProblem(problem ? problem.index : -1);
    if (problem) { showNotice(problem.message, 'error'); return; }
    this.busy = true;
    this.saveButton.disabled = true;
    try {
      const recipe = await postJson(`/recipes/${this.recipe.id}/save`, { lines: this.editor.payload() });
      this.show(recipe);
      updateCard(recipe);
      showNotice('Recipe saved.', 'success');
    } catch {
      /* the request helper has shown the failure */
    } finally {
      this.busy = false;
      this.saveButton.disabled = !this.dirty;
    }
  }

  async reset() {
    if (!this.recipe || this.busy) return;
    if (!window.confirm('Reset this recipe to its original ingredients? Your changes to its lines are lost.')) return;
    this.busy = true;
    try {
      const recipe = await postJson(`/recipes/${this.recipe.id}/reset`, {});
      this.show(recipe);
      updateCard(recipe);
      showNotice('Recipe reset to its original ingredients.', 'success');
    } catch {
      /* shown by the request helper */
    } finally {
      this.busy = false;
    }
  }

  async remove() {
    if (!this.recipe || this.busy) return;
    if (!window.confirm(`Delete \u201c${this.recipe.display_name}\u201d? This cannot be undone.`)) return;
    this.busy = true;
    const id = this.recipe.id;
    try {
      const answer = await postJson(`/recipes/${id}/delete`, {});
      this.dirty = false;
      this.dialog.close();
      document.querySelector(`.recipe-card[data-recipe-id="${id}"]`)?.remove();
      showNotice(answer.ok ? 'Recipe deleted.' : 'This recipe was already deleted.', answer.ok ? 'success' : 'info');
    } catch {
      /* shown by the request helper */
    } finally {
      this.busy = false;
    }
  }
}

function updateCard(recipe) {
  const card = document.querySelector(`.recipe-card[data-recipe-id="${recipe.id}"]`);
  if (!card) return;
  for (const key of MACROS) {
    const slot = card.querySelector(`[data-card-value="${key}"]`);
    if (!slot) continue;
    const unit = key === 'kcal' ? '' : ' g';
    slot.replaceChildren(valueNode(recipe.nutrition[key], { unit, partial: recipe.nutrition_partial.includes(key) }));
  }
  const top = card.querySelector('.recipe-card-top');
  if (recipe.edited && top && !top.querySelector('[data-card-edited]')) {
    top.append(el('span', { class: 'badge badge-accent', 'data-card-edited': '', text: 'Edited' }));
  }
}

function initLibrary(page) {
  const dialog = document.getElementById('recipe-panel');
  const panel = new RecipePanel(dialog);
  page.addEventListener('click', (e) => {
    const card = e.target.closest('.recipe-card[data-recipe-id]');
    if (!card) return;
    panel.open(card.dataset.recipeId);
    const url = new URL(window.location.href);
    url.searchParams.set('open', card.dataset.recipeId);
    window.history.replaceState(null, '', url);
  });
  const filters = page.querySelector('[data-recipes-filters]');
  filters?.querySelectorAll('[data-autosubmit]').forEach((input) => input.addEventListener('change', () => filters.requestSubmit()));
  const open = new URL(window.location.href).searchParams.get('open');
  if (open && /^\d+$/.test(open)) panel.open(open);
}

// ---------------------------------------------------------------- add-recipe form

function initForm(form) {
  const tbody = form.querySelector('[data-lines]');
  const summary = form.querySelector('[data-live-summary]');
  const servingsInput = form.elements.servings;
  const update = () => {
    const servings = Math.max(1, Math.trunc(Number(servingsInput.value)) || 1);
    const t = computeTotals(editor.computable(), servings, 1);
    const part = (key, unit) => {
      const v = t.perServing[key];
      if (v === null) return `${MACRO_LABEL[key]} ${DASH}`;
      return `${MACRO_LABEL[key]} ${fmt(v)}${unit}${t.partial.includes(key) ? '*' : ''}`;
    };
    summary.textContent = t.raw > 0
      ? `Per serving: ${part('kcal', ' kcal')} · ${part('protein', ' g')} · ${part('carbs', ' g')} · ${part('fat', ' g')}`
      : '';
  };
  const editor = new LineEditor(tbody, [{}, {}, {}], update);
  form.querySelector('[data-action="add-line"]').addEventListener('click', () => editor.add());
  servingsInput.addEventListener('input', update);

  const errorBox = form.querySelector('[data-form-error]');
  const showError = (field, message) => {
    form.querySelectorAll('[data-field-error]').forEach((node) => { node.hidden = true; node.textContent = ''; });
    form.querySelectorAll('.field.has-error').forEach((node) => node.classList.remove('has-error'));
    errorBox.hidden = !message;
    form.querySelector('[data-form-error-text]').textContent = message || '';
    const slot = field && form.querySelector(`[data-field-error="${field}"]`);
    if (slot && message) {
      slot.textContent = message;
      slot.hidden = false;
      slot.closest('.field')?.classList.add('has-error');
    }
  };

  let sending = false;
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    if (sending) return;
    const payload = {
      name: form.elements.name.value.trim(),
      category: form.elements.category.value,
      veg: form.elements.veg.value,
      servings: form.elements.servings.value,
      prep_time: form.elements.prep_time.value.trim(),
      cook_time: form.elements.cook_time.value.trim(),
      instructions: form.elements.instructions.value.split('\n').map((s) => s.trim()).filter(Boolean),
      ingredients: editor.payload('grams'),
    };
    if (!payload.name) { showError('name', 'Please enter a recipe name.'); form.elements.name.focus(); return; }
    const problem = editor.problem();
    editor.markProblem(problem ? problem.index : -1);
    if (problem) { showError('ingredients', problem.message); return; }
    if (payload.ingredients.length === 0) { showError('ingredients', 'Add at least one ingredient with grams.'); return; }
    sending = true;
    const submit = form.querySelector('button[type="submit"]');
    submit.disabled = true;
    try {
      const answer = await postJson(form.dataset.createUrl, payload, { quiet: true });
      const url = new URL(form.dataset.listUrl, window.location.href);
      url.searchParams.set('q', payload.name);
      url.searchParams.set('open', answer.id);
      window.location.assign(url);
    } catch (err) {
      const message = err.body && err.body.error ? err.body.error : err.message;
      showError(message === 'Please enter a recipe name.' ? 'name' : (/^(Add at least|Ingredient row)/.test(message) ? 'ingredients' : null), message);
      submit.disabled = false;
      sending = false;
    }
  });
}

const libraryPage = document.querySelector('[data-recipes-page]');
if (libraryPage) initLibrary(libraryPage);
const recipeForm = document.querySelector('[data-recipe-form]');
if (recipeForm) initForm(recipeForm);
