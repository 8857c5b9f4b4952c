// The amounts a plan item may hold, shared by the builder and the plan view's quick edit so
// both refuse the same values with the same words (the server refuses them too, but only as
// "Invalid plan data.").
export const LIMITS = { quantity: 1000, grams: 5000, total: 50000, servings: 1000 };

const round6 = (x) => Math.round(x * 1e6) / 1e6;

// Sets the item's amount from what was typed, in its own unit; returns why not, or ''.
export function setAmount(item, raw) {
  const v = Number(raw);
  if (raw === '' || !Number.isFinite(v) || v <= 0) return 'Enter an amount above 0.';
  if (!item.measure_label) {
    if (v > LIMITS.servings) return `At most ${LIMITS.servings} servings in one item.`;
    item.servings = v;
    return '';
  }
  if (item.measure_label === 'Custom grams') {
    if (v > LIMITS.grams) return `At most ${LIMITS.grams} g in one item.`;
    item.measure_quantity = 1;
    item.measure_grams = round6(v);
    return '';
  }
  if (v > LIMITS.quantity) return `At most ${LIMITS.quantity} of a measure.`;
  if (v * item.measure_grams > LIMITS.total) return `At most ${LIMITS.total} g in one item.`;
  item.measure_quantity = round6(v);
  return '';
}
