// A food outside the client's diet goes into their plan only when the dietitian says so, once
// per food: the small dot beside its name is too easy to miss.
const EGG_WORDS = /\b(?:eggs?|anda|omelet(?:te)?s?)\b/i;

export const startsVegOnly = (diet) => Boolean(diet && (diet.key === 'veg' || diet.key === 'jain'));

// Why the food does not suit the diet ({key, label, client} of the builder's data), or null.
export function dietConflict(diet, entry) {
  if (!diet || !entry) return null;
  const egg = EGG_WORDS.test(entry.name || '');
  if (startsVegOnly(diet)) {
    if (egg) return 'has egg';
    if (!entry.veg) return 'is not vegetarian';
  } else if (diet.key === 'egg' && !entry.veg && !egg) {
    return 'is not vegetarian';
  }
  return null;
}

// (id, entry) -> whether to add it: asks when the food does not suit, and remembers a yes.
export function dietGuard(diet) {
  const allowed = new Set();
  return (id, entry) => {
    const why = dietConflict(diet, entry);
    if (!why || allowed.has(id)) return true;
    const who = diet.client ? `${diet.client}'s diet` : 'The client’s diet';
    if (!window.confirm(`${who} is ${diet.label}. ${entry.name} ${why}. Add it anyway?`)) return false;
    allowed.add(id);
    return true;
  };
}
