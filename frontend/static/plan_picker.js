// The builder's food picker: instant search over the foods embedded in the page, refined by
// the server search (synonyms, ranking, raw ingredients), with keyboard use throughout.
import { requestJson, postJson } from './api.js';
import { show } from './plan_nutrition.js';

export const RECIPE_ID_BASE = 10000000;
export const INGREDIENT_ID_BASE = 20000000;
const SHOWN = 60;
const SERVER_DELAY_MS = 160;

function words(text) {
  return String(text).toLowerCase().split(/[^a-z0-9]+/).filter((w) => w.length >= 2);
}

function escapeHtml(s) {
  return String(s ?? '').replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
}

// Names folded once: " moong dal halwa" lets a typed word match the start of any word.
function indexRow(id, e) {
  const lname = String(e.name).toLowerCase();
  return { id: Number(id), lname, words: ` ${lname.replace(/[^a-z0-9]+/g, ' ')}`, e };
}

export class Picker {
  constructor({ dialog, catalog, slotTypes, simple, onPick, savedMeals }) {
    this.dialog = dialog;
    this.catalog = catalog;   // { dishes, recipes, flagOf(id), allergyOf(id, name) }
    this.slotTypes = slotTypes || {};
    this.simple = simple;
    this.onPick = onPick;
    this.savedMeals = savedMeals;  // { list(), insert(meal), remove(meal) }
    this.q = dialog.querySelector('#picker-q');
    this.veg = dialog.querySelector('#picker-veg');
    this.list = dialog.querySelector('#picker-results');
    this.savedList = dialog.querySelector('#saved-results');
    this.added = dialog.querySelector('#picker-added');
    this.title = dialog.querySelector('#picker-title');
    this.ids = [];
    this.active = 0;
    this.serverSeq = 0;
    this.ingredients = {};
    this.busy = false;
    this.buildIndex();

    this.q.addEventListener('input', () => this.search());
    this.veg.addEventListener('change', () => this.search());
    this.q.addEventListener('keydown', (e) => this.onKey(e));
    this.list.addEventListener('click', (e) => {
      const li = e.target.closest('[data-id]');
      if (li) this.pick(Number(li.dataset.id));
    });
    this.list.addEventListener('mousemove', (e) => {
      const li = e.target.closest('[data-index]');
      if (li && Number(li.dataset.index) !== this.active) {
        this.moved = true;
        this.setActive(Number(li.dataset.index), false);
      }
    });
    dialog.querySelectorAll('#picker-tabs [data-tab]').forEach((b) => b.addEventListener('click', () => this.showTab(b.dataset.tab)));
    this.savedList.addEventListener('click', (e) => {
      const btn = e.target.closest('[data-saved]');
      if (!btn) return;
      const meal = this.savedMeals.list().find((m) => String(m.id) === btn.dataset.saved);
      if (!meal) return;
      if (btn.dataset.op === 'delete') {
        this.savedMeals.remove(meal).then(() => this.renderSaved());
      } else {
        this.savedMeals.insert(meal);
        this.note(`Added “${meal.name}”`);
      }
    });
  }

  buildIndex() {
    this.index = [];
    const { dishes, recipes } = this.catalog;
    for (const [id, e] of Object.entries(dishes)) this.index.push(indexRow(id, e));
    for (const [id, e] of Object.entries(recipes)) this.index.push(indexRow(id, e));
  }

  addDish(id, entry) {
    this.catalog.dishes[id] = entry;
    this.index.push(indexRow(id, entry));
  }

  open(day, slot, heading) {
    this.day = day;
    this.slot = slot;
    this.title.textContent = heading;
    this.added.textContent = '';
    this.showTab('foods');
    if (!this.dialog.open) this.dialog.showModal();
    this.q.select();
    this.search();
    this.q.focus();
  }

  showTab(tab) {
    this.dialog.querySelectorAll('#picker-tabs [data-tab]').forEach((b) => b.setAttribute('aria-selected', String(b.dataset.tab === tab)));
    this.list.hidden = tab !== 'foods';
    this.savedList.hidden = tab !== 'saved';
    if (tab === 'saved') this.renderSaved();
    else this.q.focus();
  }

  entry(id) {
    if (id >= INGREDIENT_ID_BASE) return this.ingredients[id] || null;
    if (id >= RECIPE_ID_BASE) return this.catalog.recipes[id] || null;
    return this.catalog.dishes[id] || null;
  }

  // What the page alone can answer, at once: every word must occur in the name.
  localIds(query) {
    const ws = words(query);
    const vegOnly = this.veg.checked;
    const out = [];
    if (!ws.length) {
      const prefs = this.slotTypes[this.slot] || ['any'];
      const ranked = [];
      for (const r of this.index) {
        if (r.id >= RECIPE_ID_BASE || (vegOnly && !r.e.veg) || r.e.seasoning) continue;
        const rank = prefs.indexOf(r.e.meal_type);
        if (rank < 0 || (rank === prefs.length - 1 && prefs.length > 1)) continue;
        ranked.push([rank, r.lname, r.id]);
        if (ranked.length > 400) break;
      }
      ranked.sort((a, b) => a[0] - b[0] || (a[1] < b[1] ? -1 : a[1] > b[1] ? 1 : 0));
      return ranked.slice(0, SHOWN).map((x) => x[2]);
    }
    const phrase = ws.join(' ');
    for (const r of this.index) {
      if (vegOnly && !r.e.veg) continue;
      if (ws.every((w) => r.words.includes(` ${w}`))) out.push(r);
    }
    const rank = (r) => (r.lname === phrase ? 0 : r.lname.startsWith(phrase) ? 1 : 2) * 3 + (r.id >= RECIPE_ID_BASE ? 1 : 0);
    out.sort((a, b) => rank(a) - rank(b) || (a.lname < b.lname ? -1 : a.lname > b.lname ? 1 : 0));
    return out.slice(0, SHOWN).map((r) => r.id);
  }

  search() {
    this.moved = false;
    this.aliases = {};
    delete this.list.dataset.settled;
    const query = this.q.value.trim();
    this.render(this.localIds(query));
    clearTimeout(this.timer);
    if (words(query).length === 0 && query.length < 2) return;
    const seq = ++this.serverSeq;
    this.timer = setTimeout(() => this.serverSearch(query, seq), SERVER_DELAY_MS);
  }

  async serverSearch(query, seq) {
    let answer;
    try {
      answer = await requestJson(`/plans/picker-search?q=${encodeURIComponent(query)}`, { quiet: true });
    } catch {
      return;  // the page's own results stay
    }
    if (seq !== this.serverSeq) return;
    Object.assign(this.ingredients, answer.ingredients || {});
    // Foods the server found by a local name ("akki") say which one, beside their name.
    this.aliases = Object.fromEntries((answer.results || []).filter((r) => r.alias).map((r) => [Number(r.id), r.alias]));
    const ids = (answer.ids || []).map(Number);
    const missing = ids.filter((id) => id < RECIPE_ID_BASE && !this.catalog.dishes[id]);
    if (missing.length) {
      try {
        const got = await requestJson(`/plans/dish-entries?ids=${missing.slice(0, 200).join(',')}`, { quiet: true });
        for (const [id, e] of Object.entries(got.dishes || {})) this.addDish(id, e);
      } catch { /* shown without them */ }
      if (seq !== this.serverSeq) return;
    }
    const vegOnly = this.veg.checked;
    const usable = ids.filter((id) => {
      const e = this.entry(id);
      return e && (!vegOnly || e.veg);
    });
    // Local hits the server did not rank (its limits) stay after its own.
    const seen = new Set(usable);
    const merged = usable.concat(this.ids.filter((id) => !seen.has(id)));
    this.render(merged.slice(0, SHOWN), true);
    // Marks the list as carrying the server's ranking for this query (tests wait for it).
    this.list.dataset.settled = query;
  }

  // The server's ranking replaces the page's own as soon as it arrives, and its best hit
  // becomes the one Enter adds, unless the dietitian has already moved to another row.
  render(ids, keepActive = false) {
    const activeId = this.ids[this.active];
    this.ids = ids;
    const keep = keepActive && this.moved && activeId !== undefined && ids.includes(activeId);
    this.active = keep ? ids.indexOf(activeId) : 0;
    if (!ids.length) {
      this.list.innerHTML = `<li class="picker-empty">${this.q.value.trim() ? 'No food matches. Try another spelling or a Hindi/English name (dahi, curd).' : 'Type to search the food database and recipes.'}</li>`;
      return;
    }
    const rows = ids.map((id, i) => {
      const e = this.entry(id);
      const kind = id >= INGREDIENT_ID_BASE ? 'Ingredient' : id >= RECIPE_ID_BASE ? 'Recipe' : (e.item_type === 'ingredient' ? 'Ingredient' : 'Dish');
      const flag = this.catalog.flagOf(id);
      const allergy = this.catalog.allergyOf(id, e.name);
      const kcal = e.nutrition ? e.nutrition.calories : undefined;
      const kcalText = this.simple ? '' : `<span class="picker-kcal num">${kcal === undefined ? '0' : show(kcal)} kcal</span>`;
      return `<li role="option" class="picker-row${i === this.active ? ' is-active' : ''}" id="pick-${id}" data-id="${id}" data-index="${i}" aria-selected="${i === this.active}">
        <span class="${e.veg ? 'veg-mark' : 'nonveg-mark'}" title="${e.veg ? 'Vegetarian' : 'Non-vegetarian'}"></span>
        <span class="picker-name"><span class="picker-title">${escapeHtml(e.name)}</span>${this.aliases?.[id] ? ` <span class="picker-alias text-small text-muted">— ${escapeHtml(this.aliases[id])}</span>` : ''}${e.var_label ? ` <span class="badge badge-neutral">${escapeHtml(e.var_label)}</span>` : ''}
          <span class="picker-sub text-small text-muted">${escapeHtml(e.serving_desc || '')} · ${kind}${e.source && kind !== 'Recipe' ? ` · ${escapeHtml(e.source)}` : ''}</span></span>
        ${flag === 'avoid' ? '<span class="badge badge-danger">Avoid</span>' : flag === 'good' ? '<span class="badge badge-success">Good</span>' : ''}
        ${allergy ? `<span class="badge badge-warning" title="${escapeHtml(allergy)}">Allergy: ${escapeHtml(allergy)}</span>` : ''}
        ${kcalText}
      </li>`;
    });
    this.list.innerHTML = rows.join('');
    this.q.setAttribute('aria-activedescendant', `pick-${ids[this.active]}`);
  }

  setActive(i, scroll = true) {
    if (!this.ids.length) return;
    this.active = (i + this.ids.length) % this.ids.length;
    this.list.querySelectorAll('.picker-row').forEach((li) => {
      const on = Number(li.dataset.index) === this.active;
      li.classList.toggle('is-active', on);
      li.setAttribute('aria-selected', String(on));
      if (on && scroll) li.scrollIntoView({ block: 'nearest' });
    });
    this.q.setAttribute('aria-activedescendant', `pick-${this.ids[this.active]}`);
  }

  onKey(e) {
    if (e.key === 'ArrowDown') { e.preventDefault(); this.moved = true; this.setActive(this.active + 1); }
    else if (e.key === 'ArrowUp') { e.preventDefault(); this.moved = true; this.setActive(this.active - 1); }
    else if (e.key === 'Escape') {
      // A search field would spend the first Esc on clearing itself; the picker closes at once.
      e.preventDefault();
      this.dialog.close();
    } else if (e.key === 'Enter') {
      e.preventDefault();
      if (this.ids.length) this.pick(this.ids[this.active]);
    }
  }

  note(text) { this.added.textContent = text; }

  // Recipes and raw ingredients become dishes when picked: a plan item only points at dishes.
  async pick(id) {
    if (this.busy) return;
    const e = this.entry(id);
    if (!e) return;
    if (this.catalog.confirmDiet && !this.catalog.confirmDiet(id, e)) return;
    let dishId = id;
    if (id >= RECIPE_ID_BASE) {
      this.busy = true;
      try {
        const body = id >= INGREDIENT_ID_BASE
          ? await postJson('/plans/ingredient-to-dish', { ingredient_id: id - INGREDIENT_ID_BASE })
          : await postJson('/plans/recipe-to-dish', { recipe_id: id - RECIPE_ID_BASE });
        dishId = Number(body.id);
        this.addDish(dishId, body);
        // The food now lives on as its dish; carry its allergy mark over.
        this.catalog.adopt(id, dishId);
        if (id < INGREDIENT_ID_BASE) {
          delete this.catalog.recipes[id];
          this.index = this.index.filter((r) => r.id !== id);
        }
      } catch {
        return;  // the request helper has said why
      } finally {
        this.busy = false;
      }
    }
    this.onPick(dishId, this.day, this.slot);
    this.note(`Added ${this.catalog.dishes[dishId].name}`);
    this.q.select();
  }

  renderSaved() {
    const meals = this.savedMeals.list();
    if (!meals.length) {
      this.savedList.innerHTML = '<li class="picker-empty">No saved meals yet. Use “Save as meal” on a filled slot to keep it for reuse.</li>';
      return;
    }
    this.savedList.innerHTML = meals.map((m) => {
      const names = (m.items || []).map((it) => this.catalog.dishes[it.dish_id]?.name).filter(Boolean);
      return `<li class="picker-row saved-row">
        <span class="picker-name"><span class="picker-title">${escapeHtml(m.name)}</span>
          <span class="picker-sub text-small text-muted">${escapeHtml(names.join(', ') || 'Foods no longer in the database')}</span></span>
        <button type="button" class="btn btn-secondary btn-sm" data-saved="${m.id}" data-op="insert">Add</button>
        <button type="button" class="btn btn-ghost btn-sm btn-danger" data-saved="${m.id}" data-op="delete" aria-label="Delete saved meal ${escapeHtml(m.name)}">Delete</button>
      </li>`;
    }).join('');
  }
}
