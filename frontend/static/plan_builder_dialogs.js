// The builder's two dialogs: copying a meal or a day to other days, and saving a meal for
// later plans. `ctx` is the builder's own view of its state (see plan_builder.js).
import { postJson, showNotice } from './api.js';
import { itemServings } from './plan_nutrition.js';
import { alternativesPayload } from './plan_alternatives.js';
import { esc, round6 } from './plan_builder_render.js';
import { measureOf } from './plan_builder_payload.js';

export function setupCopyDialog(ctx) {
  const dialog = document.getElementById('copy-dialog');
  let what = null;

  function open(choice) {
    const { state, currentDay } = ctx;
    what = choice;
    const dayName = state.labels[currentDay - 1];
    document.getElementById('copy-title').textContent = what ? `Copy ${what.label} to other days` : `Copy ${dayName} to other days`;
    document.getElementById('copy-help').textContent = what
      ? `The ${what.label} foods and note of ${dayName} replace the ${what.label} of the days you tick.`
      : `Every meal and meal note of ${dayName} replaces what the days you tick hold.`;
    const boxes = [];
    for (let d = 1; d <= state.days; d++) {
      if (d === currentDay) continue;
      const filled = what ? ctx.itemsOf(d, what.slot).length : ctx.dayItems(d).length;
      boxes.push(`<label class="check"><input type="checkbox" name="copy-day" value="${d}"> ${esc(state.labels[d - 1])}${filled ? ' <span class="text-small text-warning">(has foods)</span>' : ''}</label>`);
    }
    document.getElementById('copy-days').innerHTML = boxes.join('') || '<p class="text-muted">This plan has only one day. Add days under Plan settings.</p>';
    dialog.showModal();
  }

  dialog.addEventListener('click', (e) => {
    if (e.target.closest('[data-copy-all]')) dialog.querySelectorAll('[name="copy-day"]').forEach((b) => { b.checked = true; });
    if (e.target.closest('[data-copy-none]')) dialog.querySelectorAll('[name="copy-day"]').forEach((b) => { b.checked = false; });
  });

  document.getElementById('copy-form').addEventListener('submit', (e) => {
    const targets = [...dialog.querySelectorAll('[name="copy-day"]:checked')].map((b) => Number(b.value));
    if (!targets.length) { e.preventDefault(); showNotice('Tick at least one day to copy to.', 'warning'); return; }
    ctx.remember();
    const { state, currentDay } = ctx;
    const clone = (items) => items.map((it) => ({ ...it, uid: ctx.nextUid() }));
    let notesCopied = 0;
    for (const d of targets) {
      const slots = what ? [what.slot] : ctx.slotKeys();
      for (const slot of slots) {
        const from = ctx.itemsOf(currentDay, slot);
        if (from.length) state.slots[`${d}|${slot}`] = clone(from); else delete state.slots[`${d}|${slot}`];
        const note = state.notes[`${currentDay}|${slot}`];
        if (note) { state.notes[`${d}|${slot}`] = note; notesCopied += 1; } else delete state.notes[`${d}|${slot}`];
      }
    }
    ctx.renderTabs();
    ctx.changed();
    const where = `${targets.length} day${targets.length === 1 ? '' : 's'}`;
    // Notes travel with the foods; saying so keeps a note from outliving the food it was about.
    showNotice(notesCopied ? `Copied to ${where}, with the meal notes — check them if you change the foods.` : `Copied to ${where}.`, 'success');
  });

  return { open };
}

export function setupSavedMeals(ctx, initial) {
  const dialog = document.getElementById('meal-dialog');
  let savedMeals = initial || [];
  let mealSlot = null;

  function open(slot) {
    mealSlot = slot;
    const def = ctx.slotDefs.find((s) => s.key === slot);
    const input = document.getElementById('meal-name');
    input.value = ctx.itemsOf(ctx.currentDay, slot).map((it) => it.custom_name || ctx.entryOf(it)?.name).filter(Boolean).slice(0, 3).join(' + ').slice(0, 120);
    document.getElementById('meal-title').textContent = `Save ${def.label} as a meal`;
    document.getElementById('meal-error').hidden = true;
    dialog.showModal();
    input.select();
  }

  document.getElementById('meal-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const name = document.getElementById('meal-name').value.trim();
    const error = document.getElementById('meal-error');
    const items = ctx.itemsOf(ctx.currentDay, mealSlot).map((it) => {
      const out = { dish_id: it.dish_id, servings: round6(itemServings(it, ctx.entryOf(it))), ...measureOf(it) };
      const alternatives = alternativesPayload(it, ctx.entryOf);
      if (alternatives) out.alternatives = alternatives;
      return out;
    });
    try {
      const answer = await postJson('/plans/saved-meals', { name, items }, { quiet: true });
      savedMeals = [answer.meal, ...savedMeals];
      dialog.close();
      showNotice(`Saved “${answer.meal.name}”.`, 'success');
    } catch (err) {
      error.textContent = err.message;
      error.hidden = false;
    }
  });

  // What the picker's "Saved meals" tab works with.
  const api = {
    list: () => savedMeals,
    insert(meal) {
      const usable = (meal.items || []).filter((it) => ctx.dishes[it.dish_id]);
      if (!usable.length) { showNotice('The foods of this meal are no longer in the database.', 'warning'); return; }
      ctx.remember();
      const { picker } = ctx;
      const key = `${picker.day}|${picker.slot}`;
      (ctx.state.slots[key] ||= []).push(...usable.map(ctx.itemFrom));
      if (picker.day === ctx.currentDay) ctx.renderDay();
      ctx.refreshFigures();
      ctx.changed();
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

  return { open, api, all: () => savedMeals };
}
