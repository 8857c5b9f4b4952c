// The numbers of recipe lines, kept apart from the pages' DOM: edible grams, rounding as the
// server rounds, parsing typed amounts, and the totals and macro picture of a set of lines.

// Wrapping a dish is part of cooking, eating the leaf is not (kept in step with the server).
export const WRAPPING_MATERIALS = ['banana leaf', 'banana leaves'];
export const MACROS = ['kcal', 'protein', 'carbs', 'fat', 'fiber'];
const PER100_KEY = { kcal: 'energy', protein: 'protein', carbs: 'carbs', fat: 'fat', fiber: 'fiber' };
export const MACRO_LABEL = { kcal: 'Energy', protein: 'Protein', carbs: 'Carbs', fat: 'Fat', fiber: 'Fibre' };
export const DASH = '\u2014';
// Kept in step with the server, which refuses a heavier line as a typing slip.
export const MAX_LINE_GRAMS = 100000;

// ---------------------------------------------------------------- numbers

export function edibleGrams(item, grams) {
  const key = String(item ?? '').trim().toLowerCase();
  if (WRAPPING_MATERIALS.includes(key)) return 0;
  const g = Number(grams);
  return Number.isFinite(g) ? g : 0;
}

// To nearest, ties to even, like the server's rounding.
export function roundHalfEven(x, digits = 0) {
  if (!Number.isFinite(x)) return x;
  const f = 10 ** digits;
  const m = x * f;
  let r = Math.round(m);
  if (Math.abs(m - Math.trunc(m)) === 0.5) r = 2 * Math.round(m / 2);
  const out = r / f;
  return Object.is(out, -0) ? 0 : out;
}

export function fmt(value, digits = 0) {
  if (value === null || value === undefined || !Number.isFinite(Number(value))) return DASH;
  const r = roundHalfEven(Number(value), digits);
  return digits === 0 ? String(r) : String(r);
}

export function parseGrams(text) {
  const t = String(text ?? '').trim();
  if (t === '') return 0;
  const n = Number(t);
  return Number.isFinite(n) && n > 0 ? n : 0;
}

// Grams in one of a metric unit; millilitres are weighed as grams, as the lines always were.
const METRIC_UNITS = {
  g: 1, gm: 1, gms: 1, gram: 1, grams: 1, gr: 1, mg: 0.001,
  kg: 1000, kgs: 1000, ml: 1, l: 1000, lt: 1000, ltr: 1000, litre: 1000, liter: 1000, litres: 1000, liters: 1000,
};

export function metricFactor(unit) {
  return METRIC_UNITS[String(unit ?? '').trim().toLowerCase().replace(/\.$/, '')] ?? null;
}

// A quantity as typed: "60", "1.5", "1/2", "1 1/2"; null for anything else.
export function parseQuantity(text) {
  const t = String(text ?? '').trim().replace(',', '.');
  if (t === '') return null;
  const m = /^(?:(\d+)\s+)?(\d+)\s*\/\s*(\d+)$/.exec(t);
  if (m) {
    const whole = m[1] ? Number(m[1]) : 0;
    return Number(m[3]) > 0 ? whole + Number(m[2]) / Number(m[3]) : null;
  }
  const n = Number(t);
  return Number.isFinite(n) && n >= 0 ? n : null;
}

/**
 * The weight a line should have after its quantity or unit changed: a metric unit weighs
 * directly, a household unit by the grams one unit weighed before (`gramsPerUnit`); null when
 * the line cannot be weighed, so the typed grams stay.
 */
export function weightForQuantity(qty, unit, gramsPerUnit) {
  const q = parseQuantity(qty);
  if (q === null) return null;
  const factor = metricFactor(unit);
  if (factor !== null) return roundHalfEven(q * factor, 1);
  if (gramsPerUnit > 0) return roundHalfEven(q * gramsPerUnit, 1);
  return null;
}

export function unitWeight(line) {
  if (metricFactor(line.unit) !== null) return null;
  const q = parseQuantity(line.qty);
  const g = parseGrams(line.weight_g);
  return q > 0 && g > 0 ? g / q : null;
}

/**
 * Totals of a set of lines: per serving, per 100 g cooked, raw and cooked weight.
 * `total` is null for a macro some line does not know; `known` sums the lines that know it.
 */
export function computeTotals(lines, servings, yieldFactor) {
  const total = {};
  const known = {};
  const hasKnown = {};
  for (const key of MACROS) { total[key] = 0; known[key] = 0; hasKnown[key] = false; }
  let raw = 0;
  for (const line of lines) {
    const g = edibleGrams(line.item, line.weight_g);
    raw += g;
    if (g === 0) continue;
    for (const key of MACROS) {
      const v = line.per100 ? line.per100[PER100_KEY[key]] : null;
      if (v === null || v === undefined || !Number.isFinite(Number(v))) {
        total[key] = null;
      } else {
        const part = Number(v) * g / 100;
        if (total[key] !== null) total[key] += part;
        known[key] += part;
        hasKnown[key] = true;
      }
    }
  }
  const s = Number(servings) || 1;
  let cooked = raw * (Number(yieldFactor) || 1);
  if (cooked === 0) cooked = 1;
  const perServing = {};
  const per100g = {};
  const partial = [];
  for (const key of MACROS) {
    const value = total[key] !== null ? total[key] : (hasKnown[key] ? known[key] : null);
    if (total[key] === null && hasKnown[key]) partial.push(key);
    // Saved values are stored to one decimal and shown from there; rounding the same way
    // keeps the preview from showing 29 g where the saved recipe will show 28 g (28.5).
    const stored = (v) => (partial.includes(key) ? v : roundHalfEven(v, 1));
    perServing[key] = value === null ? null : stored(value / s);
    per100g[key] = value === null ? null : stored(value * 100 / cooked);
  }
  return { perServing, per100g, partial, raw, cooked, servingWeight: cooked / s };
}

// The macro picture of one serving: shares of energy and bars against the largest macro.
export function macroPicture(n) {
  const zero = { donut: { p: 0, c: 0, f: 0 }, bars: { p: 0, c: 0, f: 0, fiber: 0 } };
  if ([n.protein, n.carbs, n.fat].some((v) => v === null || v === undefined)) return zero;
  const energy = n.protein * 4 + n.carbs * 4 + n.fat * 9;
  const donut = energy === 0 ? { p: 0, c: 0, f: 0 } : {
    p: roundHalfEven(n.protein * 4 / energy * 100),
    c: roundHalfEven(n.carbs * 4 / energy * 100),
    f: roundHalfEven(n.fat * 9 / energy * 100),
  };
  const fiber = n.fiber ?? 0;
  const top = Math.max(n.protein, n.carbs, n.fat, fiber, 1);
  const bars = {
    p: roundHalfEven(n.protein / top * 100),
    c: roundHalfEven(n.carbs / top * 100),
    f: roundHalfEven(n.fat / top * 100),
    fiber: roundHalfEven(fiber / top * 100),
  };
  return { donut, bars };
}
