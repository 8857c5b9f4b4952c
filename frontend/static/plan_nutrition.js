// Nutrition arithmetic of the builder. A null value is unknown, never zero: scaling keeps it
// null and a sum that meets one is null, exactly as the plan pages compute on the server.

export const UNKNOWN = null;

/** One decimal, as stored item values are rounded before they are added. */
export function round1(x) {
  return x === null || x === undefined ? null : Math.round(x * 10) / 10;
}

/** Grams that one serving of this entry stands for: 100 g for per-100 g foods. */
export function baseGrams(entry) {
  if (!entry) return NaN;
  if (entry.nutrition_basis === 'per_100g') return 100;
  const g = Number(entry.serving_grams);
  return Number.isFinite(g) && g > 0 ? g : NaN;
}

/** Total grams of a measure snapshot, or null when the item has none. */
export function snapshotGrams(item) {
  if (!item.measure_label) return null;
  const q = Number(item.measure_quantity);
  const g = Number(item.measure_grams);
  if (!Number.isFinite(q) || !Number.isFinite(g)) return null;
  return q * g;
}

/** The servings an item stands for: from its measure snapshot when it has one, as the save does. */
export function itemServings(item, entry) {
  const grams = snapshotGrams(item);
  if (grams !== null) {
    const base = baseGrams(entry);
    if (Number.isFinite(base)) return grams / base;
  }
  const s = Number(item.servings);
  return Number.isFinite(s) && s > 0 ? s : 1;
}

/** Item value of one nutrient (1 decimal); a key the entry leaves out is a stored zero. */
export function itemValue(item, entry, key) {
  if (!entry) return 0;
  const n = entry.nutrition || {};
  if (!(key in n)) return 0;
  const v = n[key];
  if (v === null || v === undefined) return null;
  return round1(Number(v) * itemServings(item, entry));
}

/** Sums of `keys` over items; `lookup(item)` gives the item's food entry. */
export function totals(items, keys, lookup) {
  const out = {};
  for (const k of keys) out[k] = 0;
  for (const item of items) {
    const entry = lookup(item);
    for (const k of keys) {
      if (out[k] === null) continue;
      const v = itemValue(item, entry, k);
      out[k] = v === null ? null : out[k] + v;
    }
  }
  for (const k of keys) out[k] = round1(out[k]);
  return out;
}

/** Rounds to `digits` decimals with ties to even, as the server's pages do. */
export function roundEven(x, digits = 0) {
  const f = 10 ** digits;
  const y = x * f;
  const r = Math.round(y);
  const tie = Math.abs(y - Math.trunc(y)) === 0.5;
  return (tie && r % 2 !== 0 ? r - 1 : r) / f;
}

/** Display text of a value: "—" when unknown. */
export function show(v, digits = 0) {
  if (v === null || v === undefined || Number.isNaN(v)) return '—';
  return roundEven(Number(v), digits).toLocaleString('en-IN', { maximumFractionDigits: digits, minimumFractionDigits: 0 });
}

/** 2 -> "2", 0.5 -> "0.5", 1.255 -> "1.25": the amount format of portion texts. */
export function amount(x) {
  if (Number.isInteger(x)) return String(x);
  return String(Number(x.toFixed(2)));
}

/** The portion text of an item, as the plan view prints it. */
export function portionText(item, entry) {
  const grams = snapshotGrams(item);
  const unit = item.measure_unit === 'ml' ? 'ml' : 'g';
  if (grams !== null) {
    const q = Number(item.measure_quantity);
    const label = String(item.measure_label);
    const t = `${amount(grams)} ${unit}`;
    if (label === 'Custom grams') return t;
    let lead;
    if (q === 1) lead = label;
    else if (/^1 /i.test(label)) lead = `${amount(q)} ${label.slice(2)}`;
    else lead = `${amount(q)} × ${label}`;
    return `${lead} (${t})`;
  }
  const s = Number(item.servings) || 1;
  if (!entry) return `${amount(s)} serving`;
  if (entry.nutrition_basis === 'per_100g') return `${amount(s * 100)} g`;
  const desc = String(entry.serving_desc || '').replace(/\s+/g, ' ').trim() || 'serving';
  if (Math.abs(s - 1) <= 1e-9) return desc;
  const m = /^(\d+(?:\.\d+)?)\s+(.+)$/.exec(desc);
  if (m) return `${amount(s * Number(m[1]))} ${m[2]}`;
  return `${amount(s)} ${desc}`;
}
