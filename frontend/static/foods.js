// The Food Database pages.
//
// The list: filters that apply on change, and the detail panel of a food with every nutrient
// per 100 g scaled to a household measure, rich-in chips and limit warnings. The panel draws
// from the page's embedded detail map; a food not on the page (an address like /foods#d123)
// is fetched from /foods/detail/<type>/<id>.
//
// The dish form: ingredients found by name and added as recipe lines, with a live preview of
// the nine core nutrients per serving and per 100 g from the embedded ingredient values.
import { requestJson } from './api.js';
import {
  amountGrams, display, formatAmount, limitWarnings, macroShares, measuresFor, percentOfReference,
  richIn, scaleMap,
} from './nutrition_values.js';

function readJson(id, fallback) {
  const el = document.getElementById(id);
  if (!el) return fallback;
  try {
    return JSON.parse(el.textContent);
  } catch {
    return fallback;
  }
}

const el = (tag, cls, text) => {
  const node = document.createElement(tag);
  if (cls) node.className = cls;
  if (text !== undefined) node.textContent = text;
  return node;
};

function initList(panel) {
  const detail = readJson('foods-detail', {});
  const meta = readJson('foods-nutrient-meta', []);
  // Our pages spell it "Fibre" (the macro legend beside this table does); the definition's own
  // label stays as it is for the documents that quote it.
  for (const group of meta) {
    for (const item of group.items ?? []) if (item.key === 'fiber_g') item.label = 'Fibre';
  }
  const portions = readJson('foods-portions', []);
  const allKeys = meta.flatMap((g) => (g.items ?? []).map((item) => item.key));
  const units = Object.fromEntries(meta.flatMap((g) => (g.items ?? []).map((item) => [item.key, item.unit])));
  const $ = (sel) => panel.querySelector(sel);

  let current = null;  // {key, food, category}

  // ---- filters

  const filters = document.querySelector('[data-foods-filters]');
  for (const select of filters?.querySelectorAll('[data-autosubmit]') ?? []) {
    select.addEventListener('change', () => filters.requestSubmit());
  }
  filters?.addEventListener('submit', () => {
    // Empty filters stay out of the address.
    for (const field of filters.querySelectorAll('input[name], select[name]')) {
      if (field.value.trim() === '') field.disabled = true;
    }
  });

  // ---- panel

  // A measure's name with its weight once: "1 katori (250 g)" already says it, and a name
  // with its own bracket gets the weight inside it ("1 katori (small, 150 g)").
  function withGrams(label, amount) {
    const text = String(label).trim();
    if (text.replace(/\s+/g, '').includes(amount.replace(/\s+/g, ''))) return text;
    if (text.endsWith(')')) return `${text.slice(0, -1)}, ${amount})`;
    return `${text} (${amount})`;
  }

  function amountText(grams, unit = 'g') {
    return `${display(Number(grams), Number.isInteger(Number(grams)) ? 0 : 1)} ${unit}`;
  }

  function measureOptions(category, food) {
    const select = $('[data-panel-measure]');
    select.replaceChildren();
    // A dish's own serving is how it is eaten, so it comes first.
    const servingGrams = Number(food?.serving_grams);
    const ownServing = String(food?.serving_desc ?? '').trim();
    // A dish counted per 100 g says "100 g" as its serving: that one is offered next anyway.
    if (food?.type === 'dish' && ownServing && !/^100\s*g$/i.test(ownServing) && servingGrams > 0) {
      const option = new Option(withGrams(food.serving_desc, amountText(servingGrams)), String(servingGrams));
      option.dataset.measure = food.serving_desc;
      option.dataset.serving = '';
      select.append(option);
    }
    // Its own piece before the household measure of the same piece, which is left out.
    const piece = food?.type === 'dish' ? food.piece : null;
    if (piece) {
      const option = new Option(withGrams(piece.label, amountText(piece.grams)), String(piece.grams));
      option.dataset.measure = piece.label;
      select.append(option);
    }
    select.append(new Option('100 g', '100'));
    select.append(new Option('grams', '1'));
    for (const m of measuresFor(portions, category)) {
      if (piece && m.piece === piece.kind) continue;
      const option = new Option(withGrams(m.label, amountText(m.grams, m.unit === 'ml' ? 'ml' : 'g')), String(m.grams));
      option.dataset.measure = m.label;
      select.append(option);
    }
    select.value = '100';
    $('[data-panel-qty]').value = '1';
  }

  function chip(text, cls, title) {
    const c = el('span', `chip ${cls}`, text);
    if (title) c.title = title;
    return c;
  }

  function renderValues() {
    if (!current) return;
    const { food } = current;
    const qty = $('[data-panel-qty]').value;
    const select = $('[data-panel-measure]');
    const grams = amountGrams(qty === '' ? 0 : qty, select.value);
    const values = scaleMap(food, grams, allKeys);
    const measure = select.selectedOptions[0]?.dataset.measure;
    $('[data-panel-grams]').textContent = measure
      ? `= ${display(grams, grams % 1 === 0 ? 0 : 1)} g`
      : '';

    $('[data-panel-kcal]').textContent = display(values.calories);
    const shares = macroShares(values);
    const macros = $('[data-panel-macros]');
    macros.replaceChildren();
    const bar = el('div', 'macro-bar macro-bar-lg');
    for (const [cls, share] of [['macro-protein', shares.protein], ['macro-carbs', shares.carbs], ['macro-fat', shares.fat]]) {
      const seg = el('span', `macro-seg ${cls}`);
      seg.style.width = `${share}%`;
      bar.append(seg);
    }
    const legend = el('div', 'macro-legend');
    for (const [cls, label, key] of [['macro-protein', 'Protein', 'protein_g'], ['macro-carbs', 'Carbs', 'carbs_g'],
      ['macro-fat', 'Fat', 'fat_g'], ['macro-fiber', 'Fibre', 'fiber_g']]) {
      const item = el('span');
      item.append(el('i', `macro-dot ${cls}`), `${label} ${formatAmount(values[key], 'g')}`);
      legend.append(item);
    }
    macros.append(bar, legend);

    const chips = $('[data-panel-chips]');
    chips.replaceChildren();
    for (const r of richIn(values, meta).slice(0, 6)) {
      chips.append(chip(`Rich in ${r.label}`, 'foods-chip-rich', `${Math.round(r.percent)}% of the daily reference`));
    }
    for (const w of limitWarnings(values, meta)) {
      chips.append(chip(`High ${w.label.toLowerCase()} · ${Math.round(w.percent)}%`, 'foods-chip-limit',
        `${Math.round(w.percent)}% of the daily limit`));
    }

    const groups = $('[data-panel-groups]');
    groups.replaceChildren();
    let hidden = 0;
    for (const group of meta) {
      // An extended nutrient nobody measured is left out rather than shown as a row of dashes;
      // the core nutrients always show, a dash meaning unknown.
      const rows = (group.items ?? []).filter((item) => {
        const known = food[item.key] !== null && food[item.key] !== undefined;
        if (!known && !['calories', 'protein_g', 'carbs_g', 'fat_g', 'fiber_g', 'potassium_mg', 'sodium_mg',
          'calcium_mg', 'iron_mg'].includes(item.key)) {
          hidden += 1;
          return false;
        }
        return true;
      });
      if (!rows.length) continue;
      const section = el('section', 'foods-panel-group');
      section.append(el('h3', 'section-title', group.group));
      const table = el('table', 'table table-compact foods-nutrient-table');
      const body = el('tbody');
      for (const item of rows) {
        const tr = el('tr');
        tr.dataset.nutrient = item.key;
        const value = values[item.key];
        const pct = percentOfReference(value, item.rda);
        tr.append(el('th', '', item.label));
        const v = el('td', 'num nowrap', formatAmount(value, units[item.key] ?? ''));
        if (value === null) v.classList.add('is-unknown');
        tr.append(v);
        const bar = el('td', 'foods-rda');
        if (pct !== null) {
          const meter = el('span', `meter${item.limit && pct >= 20 ? ' is-over' : ''}`);
          const fill = el('span', 'meter-fill');
          fill.style.width = `${Math.min(100, pct)}%`;
          meter.append(fill);
          bar.append(meter, el('span', 'foods-rda-pct text-small text-subtle', `${Math.round(pct)}%`));
        }
        tr.append(bar);
        body.append(tr);
      }
      table.append(body);
      section.append(table);
      groups.append(section);
    }
    $('[data-panel-note]').textContent = (hidden ? `${hidden} nutrients not measured for this food are not shown. ` : '')
      + 'Percentages are of the daily reference amount.';
  }

  function fillPanel(key, food, category) {
    current = { key, food, category };
    $('#food-panel-title').textContent = food.name ?? 'Food';
    // The practice's own name is the title; the catalog's says what the food is.
    const catalogName = $('[data-panel-catalog-name]');
    catalogName.textContent = food.catalog_name ? `Catalog name: ${food.catalog_name}` : '';
    catalogName.hidden = !food.catalog_name;
    const metaLine = $('[data-panel-meta]');
    metaLine.replaceChildren();
    const parts = [food.type === 'dish' ? 'Dish' : 'Ingredient', category, food.source].filter(Boolean);
    metaLine.append(parts.join(' · '));
    if (food.scie) metaLine.append(el('span', 'foods-scie', ` · ${food.scie}`));
    if (food.type === 'dish' && food.serving_desc) {
      metaLine.append(el('span', '', ` · serving: ${Number(food.serving_grams) > 0 ? withGrams(food.serving_desc, amountText(food.serving_grams)) : food.serving_desc}`));
    }
    const localNames = $('[data-panel-local-names]');
    localNames.replaceChildren();
    for (const entry of food.local_names ?? []) {
      localNames.append(el('dt', '', entry.language), el('dd', '', entry.names.join(', ')));
    }
    const languages = (food.local_names ?? []).length;
    localNames.closest('[data-panel-local]').hidden = !languages;
    $('[data-panel-local-summary]').textContent = `Local names (${languages} ${languages === 1 ? 'language' : 'languages'})`;
    measureOptions(category, food);
    renderValues();

    const id = food.id;
    const edit = $('[data-panel-edit]');
    const del = $('[data-panel-delete]');
    if (food.type === 'dish') {
      edit.href = `/foods/dishes/${id}/edit`;
      del.action = `/foods/dishes/${id}/delete`;
    } else {
      edit.href = `/foods/ingredients/${id}/edit`;
      del.action = `/foods/ingredients/${id}/delete`;
    }
  }

  function markSelected(key) {
    for (const row of document.querySelectorAll('.foods-row')) row.classList.toggle('is-selected', row.dataset.foodKey === key);
  }

  async function openFood(key, categoryHint) {
    let food = detail[key];
    let category = categoryHint;
    if (!food) {
      const match = /^([di])(\d+)$/.exec(key);
      if (!match) return;
      try {
        food = await requestJson(`/foods/detail/${match[1] === 'd' ? 'dish' : 'ingredient'}/${match[2]}`);
      } catch {
        return;
      }
    }
    if (!category) category = food.display_category ?? food.category;
    fillPanel(key, food, category);
    markSelected(key);
    if (!panel.open) panel.showModal();
    history.replaceState(null, '', `#${key}`);
  }

  for (const row of document.querySelectorAll('.foods-row')) {
    const open = () => openFood(row.dataset.foodKey, row.dataset.foodCategory);
    row.addEventListener('click', open);
    row.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' || event.key === ' ') {
        event.preventDefault();
        open();
      }
    });
  }

  $('[data-panel-measure]').addEventListener('change', renderValues);
  $('[data-panel-qty]').addEventListener('input', renderValues);
  panel.addEventListener('close', () => {
    current = null;
    markSelected(null);
    if (/^#[di]\d+$/.test(window.location.hash)) history.replaceState(null, '', window.location.pathname + window.location.search);
  });

  const fromHash = /^#([di]\d+)$/.exec(window.location.hash);
  if (fromHash) {
    const row = document.querySelector(`.foods-row[data-food-key="${fromHash[1]}"]`);
    openFood(fromHash[1], row?.dataset.foodCategory);
  }
}

// ---------------------------------------------------------------- dish form

function initDishForm(form) {
  // The page carries the dish's own ingredients; the whole table for the search is fetched
  // (and kept by the window until the catalog changes) and folded when first searched.
  const ingData = readJson('dish-ing-data', {});
  const labels = readJson('dish-nutrient-labels', {});
  const keys = Object.keys(labels);
  let index = null;
  const searchIndex = () => {
    index ||= Object.entries(ingData).map(([id, v]) => ({ id, name: String(v.name ?? ''), lower: String(v.name ?? '').toLowerCase() }));
    return index;
  };
  const lines = form.querySelector('[data-dish-lines]');
  const empty = form.querySelector('[data-lines-empty]');
  const search = form.querySelector('[data-ingredient-search]');
  const results = form.querySelector('[data-ingredient-results]');
  const servingGrams = form.querySelector('[data-serving-grams]');
  const MAX_RESULTS = 30;
  let active = -1;

  const lineKcal = (id, grams) => {
    const v = ingData[id]?.calories;
    return v === null || v === undefined ? null : (v * grams) / 100;
  };

  function totals() {
    const sum = Object.fromEntries(keys.map((k) => [k, 0]));
    let grams = 0;
    for (const row of lines.querySelectorAll('[data-line]')) {
      const id = row.querySelector('input[name="ingredient_id"]').value;
      const qty = Number(row.querySelector('[data-line-qty]').value);
      if (!Number.isFinite(qty) || qty <= 0) continue;
      grams += qty;
      // An ingredient value nobody recorded adds nothing, as the server counts it.
      for (const k of keys) sum[k] += ((ingData[id]?.[k] ?? 0) * qty) / 100;
    }
    return { sum, grams };
  }

  function digits(key, value) {
    return key === 'calories' || Math.abs(value) >= 100 ? 0 : 1;
  }

  function refresh() {
    const rows = lines.querySelectorAll('[data-line]');
    empty.hidden = rows.length > 0;
    for (const row of rows) {
      const id = row.querySelector('input[name="ingredient_id"]').value;
      const qty = Number(row.querySelector('[data-line-qty]').value);
      const kcal = Number.isFinite(qty) && qty > 0 ? lineKcal(id, qty) : 0;
      row.querySelector('[data-line-kcal]').textContent = display(kcal);
    }
    const { sum, grams } = totals();
    const declared = Number(servingGrams.value);
    const weight = servingGrams.value.trim() !== '' && declared > 0 ? declared : grams;
    servingGrams.placeholder = grams > 0 ? `${display(grams, 0)} (sum of the ingredients)` : 'Sum of the ingredients';
    for (const k of keys) {
      const unit = labels[k][1];
      form.querySelector(`[data-preview-serving="${k}"]`).textContent = rows.length ? `${display(sum[k], digits(k, sum[k]))} ${unit}` : '—';
      form.querySelector(`[data-preview-100g="${k}"]`).textContent = rows.length && weight > 0
        ? `${display((sum[k] * 100) / weight, digits(k, (sum[k] * 100) / weight))} ${unit}` : '—';
    }
    form.querySelector('[data-preview-weight]').textContent = rows.length
      ? `One serving weighs ${display(weight, 0)} g${servingGrams.value.trim() === '' ? ' (sum of the ingredients)' : ''}.`
      : 'Add ingredients to see the nutrition.';
  }

  function addLine(id) {
    const food = ingData[id];
    if (!food) return;
    const row = form.ownerDocument.querySelector('[data-line-template]').content.firstElementChild.cloneNode(true);
    row.querySelector('[data-line-name]').textContent = food.name;
    row.querySelector('input[name="ingredient_id"]').value = id;
    const qty = row.querySelector('[data-line-qty]');
    qty.setAttribute('aria-label', `Grams of ${food.name}`);
    row.querySelector('[data-line-remove]').setAttribute('aria-label', `Remove ${food.name}`);
    lines.append(row);
    refresh();
    qty.focus();
    qty.select();
  }

  function matches(text) {
    const words = text.toLowerCase().split(/\s+/).filter(Boolean);
    if (!words.length) return [];
    const whole = words.join(' ');
    const found = searchIndex().filter((f) => words.every((w) => f.lower.includes(w)));
    const wordStart = new RegExp(`^${whole.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}(?![a-z])`);
    const rank = (f) => (f.lower === whole ? 0 : wordStart.test(f.lower) ? 1 : f.lower.startsWith(whole) ? 2 : 3);
    found.sort((a, b) => rank(a) - rank(b) || a.name.length - b.name.length || a.lower.localeCompare(b.lower));
    return found.slice(0, MAX_RESULTS);
  }

  function closeResults() {
    results.replaceChildren();
    search.setAttribute('aria-expanded', 'false');
    active = -1;
  }

  function showResults() {
    const found = matches(search.value);
    results.replaceChildren();
    active = -1;
    for (const f of found) {
      const li = el('li');
      li.setAttribute('role', 'option');
      const button = el('button', 'ingredient-result');
      button.type = 'button';
      button.dataset.ingredientId = f.id;
      const kcal = ingData[f.id]?.calories;
      button.append(el('span', '', f.name), el('span', 'text-subtle', kcal === null || kcal === undefined ? '— kcal' : `${display(kcal)} kcal/100 g`));
      li.append(button);
      results.append(li);
    }
    if (search.value.trim() && !found.length) {
      const li = el('li', 'text-small text-muted ingredient-result', 'No ingredient matches.');
      results.append(li);
    }
    search.setAttribute('aria-expanded', String(results.children.length > 0));
  }

  function choose(id) {
    addLine(id);
    search.value = '';
    closeResults();
  }

  search.addEventListener('input', showResults);
  search.addEventListener('keydown', (event) => {
    const buttons = [...results.querySelectorAll('button.ingredient-result')];
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      if (!buttons.length) return;
      event.preventDefault();
      active = (active + (event.key === 'ArrowDown' ? 1 : buttons.length - 1)) % buttons.length;
      buttons.forEach((b, i) => b.classList.toggle('is-active', i === active));
      buttons[active].scrollIntoView({ block: 'nearest' });
    } else if (event.key === 'Enter') {
      // Enter picks an ingredient rather than submitting the form half-filled.
      event.preventDefault();
      const pick = buttons[active >= 0 ? active : 0];
      if (pick) choose(pick.dataset.ingredientId);
    } else if (event.key === 'Escape') {
      closeResults();
    }
  });
  results.addEventListener('click', (event) => {
    const button = event.target.closest('button.ingredient-result');
    if (button) choose(button.dataset.ingredientId);
  });
  document.addEventListener('click', (event) => {
    if (!event.target.closest('.ingredient-search')) closeResults();
  });

  lines.addEventListener('input', (event) => {
    if (event.target.matches('[data-line-qty]')) refresh();
  });
  lines.addEventListener('click', (event) => {
    const remove = event.target.closest('[data-line-remove]');
    if (!remove) return;
    remove.closest('[data-line]').remove();
    refresh();
  });
  servingGrams.addEventListener('input', refresh);
  // Read once the form has been drawn: parsing the table takes the page's thread a moment.
  const tableUrl = document.getElementById('dish-ing-data')?.dataset.catalogUrl;
  if (tableUrl) requestAnimationFrame(() => setTimeout(() => {
    fetch(tableUrl, { credentials: 'same-origin' })
      .then((res) => (res.ok ? res.json() : Promise.reject(new Error(`catalog ${res.status}`))))
      .then((all) => {
        for (const [id, v] of Object.entries(all)) if (!(id in ingData)) ingData[id] = v;
        index = null;
        if (search.value.trim()) showResults();
      })
      .catch(() => { /* the dish's own lines still compute */ })
      .finally(() => { form.dataset.catalog = 'loaded'; });
  }, 0));
  form.addEventListener('submit', () => {
    // Without a usable declared weight one serving weighs what its ingredients weigh, so the
    // per-100 g values shown here are the ones the Food Database will show.
    const { grams } = totals();
    const declared = Number(servingGrams.value);
    const usable = servingGrams.value.trim() !== '' && Number.isFinite(declared) && declared > 0;
    if (!usable && grams > 0) servingGrams.value = String(Math.round(grams * 10) / 10);
  });
  refresh();
}

const listPanel = document.getElementById('food-panel');
if (listPanel) initList(listPanel);
const dishForm = document.querySelector('[data-dish-form]');
if (dishForm) initDishForm(dishForm);
