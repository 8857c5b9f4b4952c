// Names of foods in the builder. An item renamed in one place is renamed wherever that food is
// in the plan; the dietitian can also make her name the practice's name for the food, so every
// plan, print and the picker use it, and give the catalog's name back later.
import { postJson, showNotice } from './api.js';
import { esc } from './plan_builder_render.js';

/** The name the item shows: its own, else the food's (the practice's name when it has one). */
export function shownName(item, entry) {
  return item.custom_name || entry?.name || `Food #${item.dish_id} (no longer in the database)`;
}

/** Gives every other item of the same food the name `item` has now; answers how many changed. */
export function renameEverywhere(state, item) {
  let others = 0;
  for (const items of Object.values(state.slots)) {
    for (const it of items) {
      if (it !== item && it.dish_id === item.dish_id && it.custom_name !== item.custom_name) {
        it.custom_name = item.custom_name;
        others += 1;
      }
    }
  }
  return others;
}

/** The offer under an item's name: keep a plan's own name for every plan, or give a practice name back. */
export function nameActionHtml(item, entry) {
  if (!entry) return '';
  if (item.custom_name) {
    return '<button type="button" class="btn btn-ghost btn-sm item-name-action" data-action="name-everywhere" '
      + `title="Show “${esc(item.custom_name)}” for this food in every plan, print and the picker">Use this name for this food in all my plans</button>`;
  }
  if (entry.catalog_name) {
    return '<button type="button" class="btn btn-ghost btn-sm item-name-action" data-action="name-catalog" '
      + `title="Catalog name: ${esc(entry.catalog_name)}">Use the catalog name again</button>`;
  }
  return '';
}

// After the practice's name changed, the items of this plan that carried that same name as
// their own read it from the food instead, so a later change of the practice name reaches them.
function dropRedundantNames(state, dishId, name) {
  let dropped = 0;
  for (const items of Object.values(state.slots)) {
    for (const it of items) {
      if (it.dish_id === dishId && it.custom_name && it.custom_name === name) { it.custom_name = null; dropped += 1; }
      for (const a of it.alternatives || []) if (a.dish_id === dishId && a.custom_name === name) { a.custom_name = null; dropped += 1; }
    }
  }
  return dropped;
}

/**
 * Sets (name) or removes (null) the practice's name of the item's food and brings the page's
 * entry in line with the server's answer. `ctx` gives the builder's dishes, state and redraw.
 */
export async function setPracticeName(ctx, item, name) {
  let answer;
  try {
    answer = await postJson(`/plans/food-names/${item.dish_id}`, { name });
  } catch { return; /* said by the request helper */ }
  const entry = ctx.dishes[item.dish_id];
  if (entry) {
    entry.name = answer.name;
    if (answer.practice_name) entry.catalog_name = answer.catalog_name; else delete entry.catalog_name;
  }
  ctx.remember();
  if (answer.practice_name) dropRedundantNames(ctx.state, item.dish_id, answer.practice_name);
  ctx.renderDay();
  ctx.refreshFigures();
  ctx.changed();
  showNotice(answer.practice_name
    ? `“${answer.practice_name}” is now this food's name in all your plans.`
    : `This food shows its catalog name again: “${answer.catalog_name}”.`, 'success');
}
