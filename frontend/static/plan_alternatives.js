// "Or" alternatives of builder items, and the equivalent swaps the server works out for an
// item. Alternatives print under their item and never count in a total; the builder keeps
// them on the item itself, so copying, undo and saved meals carry them along unchanged.
import { postJson, requestJson, showNotice } from './api.js';
import { itemServings, itemValue, portionText, show } from './plan_nutrition.js';

const round6 = (x) => Math.round(x * 1e6) / 1e6;

/** The builder's copy of a stored or saved item's alternatives. */
export function alternativesFrom(list) {
  if (!Array.isArray(list)) return [];
  return list.filter((a) => a && Number(a.dish_id) > 0).map((a) => ({
    dish_id: Number(a.dish_id),
    servings: Number(a.servings) > 0 ? Number(a.servings) : 1,
    custom_name: a.custom_name || null,
    measure_label: a.measure_label || null,
    measure_quantity: a.measure_label ? Number(a.measure_quantity) : null,
    measure_grams: a.measure_label ? Number(a.measure_grams) : null,
    measure_unit: a.measure_label ? (a.measure_unit === 'ml' ? 'ml' : 'g') : null,
  }));
}

/** What a save (or a saved meal) sends for an item's alternatives; undefined when it has none. */
export function alternativesPayload(item, entryOf) {
  if (!item.alternatives?.length) return undefined;
  return item.alternatives.map((a) => {
    const out = { dish_id: a.dish_id, servings: round6(itemServings(a, entryOf(a))) };
    if (a.custom_name) out.custom_name = a.custom_name;
    if (a.measure_label) {
      Object.assign(out, {
        measure_label: a.measure_label, measure_quantity: a.measure_quantity, measure_grams: a.measure_grams,
        measure_unit: a.measure_unit, total_grams: round6(a.measure_quantity * a.measure_grams),
      });
    }
    return out;
  });
}

function nameOf(a, entryOf) {
  return a.custom_name || entryOf(a)?.name || `Food #${a.dish_id}`;
}

/**
 * The client's marks on a food, as its item shows them: "Avoid" or "Good for this client" from
 * the client's conditions, and an allergy or dislike rule that names it. `marks` has
 * flagOf(dishId) and allergyOf(dishId, name); without it there are none.
 */
function marksHtml(dishId, name, marks, esc) {
  if (!marks || !dishId) return '';
  const flag = marks.flagOf(dishId);
  const allergy = marks.allergyOf(dishId, name);
  return (flag === 'avoid' ? ' <span class="badge badge-danger">Avoid for this client</span>' : flag === 'good' ? ' <span class="badge badge-success">Good for this client</span>' : '')
    + (allergy ? ` <span class="badge badge-warning">Allergy: ${esc(allergy)}</span>` : '');
}

/** The lines under an item in the builder; empty for an item without alternatives. */
export function alternativesHtml(item, entryOf, esc, marks = null) {
  if (!item.alternatives?.length) return '';
  const lines = item.alternatives.map((a) => {
    const entry = entryOf(a);
    // The marks come before the figures: a narrow builder cuts the line's end off.
    return `<li><span class="item-alt-or">or</span> <span class="item-alt-name">${esc(nameOf(a, entryOf))}</span>${marksHtml(a.dish_id, entry?.name, marks, esc)} <span class="text-muted">· ${esc(portionText(a, entry))} · ${show(itemValue(a, entry, 'calories'))} kcal</span></li>`;
  });
  return `<ul class="item-alts text-small" aria-label="Alternatives">${lines.join('')}</ul>`;
}

/** The button on every item that opens its alternatives and swaps. */
export function alternativesButton(name, esc) {
  return `<button type="button" class="btn btn-ghost btn-sm item-swaps" data-alt-open aria-label="Alternatives and swaps for ${esc(name)}">⇄ Or / swaps</button>`;
}

/**
 * Wires the alternatives dialog. `ctx`: slots (the meals' container), planId, dishes,
 * entryOf(item), findItem(uid), remember(), changed(), rerender(), addDish(id, entry),
 * picker (with open(day, slot, heading) and dialog), currentDay(), esc(text), and marks
 * (flagOf, allergyOf: the client's marks on a food).
 * Returns { takePick(dishId) }: true when a pick from the picker was meant as an "or".
 */
export function setupAlternatives(ctx) {
  const { esc } = ctx;
  const dialog = document.createElement('dialog');
  dialog.className = 'dialog swaps-dialog';
  dialog.id = 'swaps-dialog';
  dialog.setAttribute('aria-labelledby', 'swaps-title');
  dialog.innerHTML = `<div class="form">
    <header class="dialog-header"><h2 class="dialog-title" id="swaps-title">Alternatives</h2></header>
    <div class="dialog-body stack">
      <p class="text-small text-muted" id="swaps-item"></p>
      <section><h3 class="swaps-heading">On the plan as “or”</h3><ul class="swaps-list" id="swaps-current"></ul>
        <button type="button" class="btn btn-secondary btn-sm" data-alt-pick>Pick any food as “or”…</button></section>
      <section><h3 class="swaps-heading">Equivalent swaps</h3>
        <p class="text-small text-muted">Same food group, energy within 10% at a portion that can be served, closest protein, carbohydrate and fat first; the client's diet and allergies respected.</p>
        <ul class="swaps-list" id="swaps-found" aria-live="polite"></ul></section>
    </div>
    <footer class="dialog-footer"><button type="button" class="btn btn-primary" data-alt-close>Done</button></footer>
  </div>`;
  document.body.append(dialog);
  const current = dialog.querySelector('#swaps-current');
  const found = dialog.querySelector('#swaps-found');
  let uid = null;
  let pickFor = null;
  let swaps = [];
  let seq = 0;

  const live = () => ctx.findItem(uid)?.item || null;

  // The swap's food entry in the builder's catalog; a food of the ingredient tables that no
  // plan has used yet first becomes a dish, as a pick in the picker would make it.
  async function ensureEntry(s) {
    try {
      if (!s.dish_id && s.ingredient_id) {
        const entry = await postJson('/plans/ingredient-to-dish', { ingredient_id: s.ingredient_id }, { quiet: true });
        ctx.addDish(entry.id, entry);
        s.dish_id = Number(entry.id);
      } else if (s.dish_id && !ctx.dishes[s.dish_id]) {
        const got = await requestJson(`/plans/dish-entries?ids=${s.dish_id}`, { quiet: true });
        for (const [k, e] of Object.entries(got.dishes || {})) ctx.addDish(k, e);
      }
    } catch { /* said below */ }
    return Boolean(s.dish_id && ctx.dishes[s.dish_id]);
  }

  function renderCurrent() {
    const item = live();
    if (!item) { dialog.close(); return; }
    const entry = ctx.entryOf(item);
    const kcal = itemValue(item, entry, 'calories');
    dialog.querySelector('#swaps-title').textContent = `Alternatives for ${item.custom_name || entry?.name || 'this food'}`;
    dialog.querySelector('#swaps-item').textContent = `${portionText(item, entry)} · ${show(kcal)} kcal · P ${show(itemValue(item, entry, 'protein_g'))} g · C ${show(itemValue(item, entry, 'carbs_g'))} g · F ${show(itemValue(item, entry, 'fat_g'))} g. Alternatives print as “or …” under it and are left out of the totals.`;
    const alts = item.alternatives || [];
    current.innerHTML = alts.length ? alts.map((a, i) => {
      const e = ctx.entryOf(a);
      const qty = a.measure_label === 'Custom grams' ? round6(a.measure_quantity * a.measure_grams) : a.measure_label ? a.measure_quantity : round6(a.servings);
      const unit = a.measure_label === 'Custom grams' ? 'g' : a.measure_label || 'serving';
      return `<li class="swap-row" data-alt="${i}"><span class="swap-name">or ${esc(nameOf(a, ctx.entryOf))}${marksHtml(a.dish_id, e?.name, ctx.marks, esc)}</span>
        <span class="swap-figures text-small text-muted">${esc(portionText(a, e))} · ${show(itemValue(a, e, 'calories'))} kcal</span>
        <label class="swap-qty"><span class="sr-only">Amount of ${esc(nameOf(a, ctx.entryOf))}</span><input class="input input-sm" type="number" min="0" step="any" value="${qty}" data-alt-qty></label>
        <span class="text-small text-muted">${esc(unit)}</span>
        <button type="button" class="btn btn-ghost btn-sm" data-alt-remove aria-label="Remove ${esc(nameOf(a, ctx.entryOf))} as an alternative">Remove</button></li>`;
    }).join('') : '<li class="text-small text-subtle">None yet.</li>';
  }

  function renderFound(note = '') {
    const item = live();
    const taken = new Set([item?.dish_id, ...(item?.alternatives || []).map((a) => a.dish_id)]);
    if (!swaps.length) { found.innerHTML = `<li class="text-small text-subtle">${esc(note || 'No equivalent swaps found.')}</li>`; return; }
    found.innerHTML = swaps.map((s, i) => `<li class="swap-row" data-swap="${i}">
      <span class="${s.veg ? 'veg-mark' : 'nonveg-mark'}" title="${s.veg ? 'Vegetarian' : 'Non-vegetarian'}"></span>
      <span class="swap-name">${esc(s.name)}${marksHtml(s.dish_id, s.name, ctx.marks, esc)}</span>
      <span class="swap-figures text-small text-muted">${esc(s.portion_display)} · ${show(s.nutrition.calories)} kcal · P ${show(s.nutrition.protein_g)} · C ${show(s.nutrition.carbs_g)} · F ${show(s.nutrition.fat_g)}</span>
      <span class="swap-actions cluster"><button type="button" class="btn btn-secondary btn-sm" data-swap-add${taken.has(s.dish_id) ? ' disabled' : ''}>Add as “or”</button>
      <button type="button" class="btn btn-ghost btn-sm" data-swap-replace>Replace</button></span></li>`).join('');
  }

  async function loadSwaps() {
    const item = live();
    if (!item) return;
    const mine = ++seq;
    swaps = [];
    found.innerHTML = '<li class="text-small text-subtle">Looking for equivalent foods…</li>';
    const servings = round6(itemServings(item, ctx.entryOf(item)));
    try {
      const got = await requestJson(`/plans/${ctx.planId}/swaps?dish_id=${item.dish_id}&servings=${servings}`, { quiet: true });
      if (mine !== seq) return;
      swaps = got.swaps || [];
      renderFound(got.note);
    } catch (err) {
      if (mine === seq) renderFound(err.message || 'The swaps could not be loaded.');
    }
  }

  function open(forUid) {
    uid = forUid;
    renderCurrent();
    if (!dialog.open) dialog.showModal();
    loadSwaps();
  }

  function update(fn) {
    const item = live();
    if (!item) return;
    ctx.remember();
    fn(item);
    ctx.rerender();
    ctx.changed();
    renderCurrent();
  }

  const asAlternative = (s) => ({
    dish_id: s.dish_id, servings: s.servings, custom_name: null, measure_label: s.measure_label,
    measure_quantity: s.measure_quantity, measure_grams: s.measure_grams, measure_unit: s.measure_unit,
  });

  ctx.slots.addEventListener('click', (e) => {
    const btn = e.target.closest('[data-alt-open]');
    if (btn) open(Number(btn.closest('.item').dataset.uid));
  });

  dialog.addEventListener('click', async (e) => {
    if (e.target.closest('[data-alt-close]')) { dialog.close(); return; }
    if (e.target.closest('[data-alt-pick]')) {
      pickFor = uid;
      dialog.close();
      ctx.picker.open(ctx.currentDay(), ctx.slotOf(uid), 'Pick a food to offer as “or”');
      return;
    }
    const removeRow = e.target.closest('[data-alt-remove]')?.closest('[data-alt]');
    if (removeRow) {
      const i = Number(removeRow.dataset.alt);
      update((item) => { item.alternatives = (item.alternatives || []).filter((_, k) => k !== i); });
      renderFound();
      return;
    }
    const swapRow = e.target.closest('[data-swap]');
    if (!swapRow || !e.target.closest('button')) return;
    const s = swaps[Number(swapRow.dataset.swap)];
    if (!s || !(await ensureEntry(s))) { showNotice('That food is no longer in the database.', 'warning'); return; }
    if (e.target.closest('[data-swap-add]')) {
      update((item) => { item.alternatives = [...(item.alternatives || []), asAlternative(s)]; });
      renderFound();
      showNotice(`Added “${s.name}” as an alternative.`, 'success');
    } else if (e.target.closest('[data-swap-replace]')) {
      update((item) => {
        Object.assign(item, asAlternative(s));
        item.alternatives = (item.alternatives || []).filter((a) => a.dish_id !== s.dish_id);
      });
      showNotice(`Replaced with “${s.name}”.`, 'success');
      loadSwaps();
    }
  });

  dialog.addEventListener('change', (e) => {
    const input = e.target.closest('[data-alt-qty]');
    if (!input) return;
    const i = Number(input.closest('[data-alt]').dataset.alt);
    const v = Number(input.value);
    if (!Number.isFinite(v) || v <= 0) { showNotice('Enter an amount above 0.', 'error'); renderCurrent(); return; }
    update((item) => {
      const alts = (item.alternatives || []).map((a) => ({ ...a }));
      const a = alts[i];
      if (!a) return;
      if (!a.measure_label) a.servings = v;
      else if (a.measure_label === 'Custom grams') { a.measure_quantity = 1; a.measure_grams = Math.min(5000, round6(v)); }
      else a.measure_quantity = Math.min(1000, round6(v));
      item.alternatives = alts;
    });
  });

  // The item was drawn anew while the dialog was open: focus goes back to its button.
  dialog.addEventListener('close', () => {
    if (pickFor !== null) return;
    ctx.slots.querySelector(`.item[data-uid="${uid}"] [data-alt-open]`)?.focus();
  });

  ctx.picker.dialog.addEventListener('close', () => {
    const back = pickFor;
    pickFor = null;
    if (back !== null && ctx.findItem(back)) open(back);
  });

  return {
    takePick(dishId) {
      if (pickFor === null) return false;
      const target = pickFor;
      const found2 = ctx.findItem(target);
      if (found2) {
        ctx.remember();
        found2.item.alternatives = [...(found2.item.alternatives || []), { dish_id: Number(dishId), servings: 1, custom_name: null, measure_label: null, measure_quantity: null, measure_grams: null, measure_unit: null }];
        ctx.rerender();
        ctx.changed();
      }
      ctx.picker.dialog.close();
      return true;
    },
  };
}
