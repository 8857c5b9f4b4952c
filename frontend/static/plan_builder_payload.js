// The plan as the builder saves it, and the day labels it starts from. The save always sends
// the whole plan, so this is also what "unsaved changes" compares against.
import { itemServings } from './plan_nutrition.js';
import { alternativesPayload } from './plan_alternatives.js';
import { round6 } from './plan_builder_render.js';

export const WEEKDAYS = ['Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday', 'Sunday'];

export function dayLabel(n) {
  if (n <= 7) return WEEKDAYS[n - 1];
  return `Week ${Math.floor((n - 1) / 7) + 1} · ${WEEKDAYS[(n - 1) % 7]}`;
}

export function labelFromStart(start, i) {
  const name = WEEKDAYS[(start + i) % 7];
  return i < 7 ? name : `Week ${Math.floor(i / 7) + 1} · ${name}`;
}

export function isDefaultLabels(labels) {
  return labels.every((l, i) => l === dayLabel(i + 1));
}

/** An item's measure snapshot as the server stores it; {} for an item in servings. */
export function measureOf(it) {
  if (!it.measure_label) return {};
  return {
    measure_label: it.measure_label, measure_quantity: it.measure_quantity, measure_grams: it.measure_grams,
    measure_unit: it.measure_unit, total_grams: round6(it.measure_quantity * it.measure_grams),
  };
}

/** The save body of `state`, with the meal slots shown (`slotKeys`) in their order. */
export function payload(state, slotKeys, entryOf, labelsWereCustom) {
  const meals = [];
  const notes = [];
  const itemsOf = (day, slot) => state.slots[`${day}|${slot}`] || [];
  for (let d = 1; d <= state.days; d++) {
    for (const slot of slotKeys) {
      for (const it of itemsOf(d, slot)) {
        const out = { day: d, slot, dish_id: it.dish_id, servings: round6(itemServings(it, entryOf(it))), custom_name: it.custom_name };
        Object.assign(out, measureOf(it));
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
  const shown = new Set(slotKeys);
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
  if (labelsWereCustom || !isDefaultLabels(labels)) body.day_labels = labels;
  return body;
}
