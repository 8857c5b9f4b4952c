// Nutrient values on the page: scaling per-100 g values to a household measure, showing
// them, and judging them against the daily reference amounts. Unknown (null) is never zero:
// it scales to unknown and shows as a dash, except that a zero amount of food is zero of
// everything.
//
//   import { measuresFor, scaled, display, richIn, limitWarnings } from './nutrition_values.js';

export const DASH = '\u2014';

// Ties to even on the stored binary value, like the server: 0.25 -> 0.2, 2.5 -> 2.
export function roundHalfEven(value, digits = 0) {
  if (value === null || value === undefined || !Number.isFinite(value)) return value ?? null;
  const EXTRA = 40;
  // toFixed works on the exact binary value; only an exact tie (…5000…) needs the even side.
  const exact = Math.abs(value).toFixed(Math.min(100, digits + EXTRA));
  const kept = exact.slice(0, exact.length - EXTRA).replace(/\.$/, '');
  const tail = exact.slice(exact.length - EXTRA);
  let out;
  if (/^50*$/.test(tail)) {
    const last = Number(kept.replace('.', '').slice(-1));
    const magnitude = Number(kept) + (last % 2 === 1 ? 10 ** -digits : 0);
    out = Math.sign(value) * Number(magnitude.toFixed(digits));
  } else {
    out = Number(value.toFixed(digits));
  }
  return Object.is(out, -0) ? 0 : out;
}

export function scaled(value, factor) {
  if (factor === 0) return 0;
  if (value === null || value === undefined) return null;
  return value * factor;
}

// "—" for unknown; whole numbers by default; with digits, a trailing ".0" kept for whole values.
export function display(value, digits = 0) {
  if (value === null || value === undefined || Number.isNaN(value)) return DASH;
  const r = roundHalfEven(value, digits);
  if (digits === 0) return String(Math.round(r));
  const text = String(r);
  return text.includes('.') || text.includes('e') ? text : `${text}.0`;
}

// Digits that keep small micronutrient amounts readable.
export function digitsFor(value, unit) {
  if (value === null || value === undefined) return 0;
  const v = Math.abs(value);
  if (unit === 'kcal') return 0;
  if (v === 0) return 0;
  if (v < 1) return 2;
  if (v < 10) return 1;
  return 0;
}

export function formatAmount(value, unit) {
  if (value === null || value === undefined) return DASH;
  return `${display(value, digitsFor(value, unit))} ${unit}`;
}

// The household measures that suit a food: their categories contain the food's category
// (plain names, compared without regard to case or surrounding blanks).
export function measuresFor(portions, category) {
  const want = String(category ?? '').trim().toLowerCase();
  if (!want || !Array.isArray(portions)) return [];
  return portions.filter((p) => Array.isArray(p.cats)
    && p.cats.some((c) => String(c).trim().toLowerCase() === want)
    && Number(p.grams) > 0);
}

// Grams of `quantity` measures of `grams` each; millilitres count one-to-one.
export function amountGrams(quantity, grams) {
  const q = Number(quantity);
  const g = Number(grams);
  if (!Number.isFinite(q) || q < 0 || !Number.isFinite(g) || g <= 0) return 0;
  return q * g;
}

// Every nutrient of a per-100 g map scaled to `grams`.
export function scaleMap(per100, grams, keys) {
  const factor = grams / 100;
  const out = {};
  for (const key of keys) out[key] = scaled(per100?.[key] ?? null, factor);
  return out;
}

export function percentOfReference(value, rda) {
  if (value === null || value === undefined || !rda) return null;
  return (value / rda) * 100;
}

// The share of the daily reference a food must give to be called rich in a nutrient, or to
// warn about a nutrient where more is worse.
export const RICH_PERCENT = 20;
export const LIMIT_PERCENT = 20;

function items(meta) {
  return (meta ?? []).flatMap((group) => group.items ?? []);
}

// [{key, label, percent}] of the beneficial nutrients this amount supplies richly, largest first.
export function richIn(values, meta, threshold = RICH_PERCENT) {
  return items(meta)
    .filter((item) => item.beneficial && item.rda)
    .map((item) => ({ key: item.key, label: item.label, percent: percentOfReference(values[item.key], item.rda) }))
    .filter((x) => x.percent !== null && x.percent >= threshold)
    .sort((a, b) => b.percent - a.percent);
}

// [{key, label, percent}] of the limit nutrients (sodium, saturated fat, cholesterol) this
// amount gives a large share of.
export function limitWarnings(values, meta, threshold = LIMIT_PERCENT) {
  return items(meta)
    .filter((item) => item.limit && item.rda)
    .map((item) => ({ key: item.key, label: item.label, percent: percentOfReference(values[item.key], item.rda) }))
    .filter((x) => x.percent !== null && x.percent >= threshold)
    .sort((a, b) => b.percent - a.percent);
}

// Energy shares of protein, carbohydrate and fat (4, 4 and 9 kcal a gram), as whole percents.
export function macroShares(values) {
  const p = (values.protein_g ?? 0) * 4;
  const c = (values.carbs_g ?? 0) * 4;
  const f = (values.fat_g ?? 0) * 9;
  const total = p + c + f;
  if (total <= 0) return { protein: 0, carbs: 0, fat: 0 };
  return { protein: Math.round((p / total) * 100), carbs: Math.round((c / total) * 100), fat: Math.round((f / total) * 100) };
}
