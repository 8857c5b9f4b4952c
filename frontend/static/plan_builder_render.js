// How the builder draws what does not change with the page's state: measures, amounts and the
// analysis bars. Everything here is computed from its arguments.
import { show } from './plan_nutrition.js';

export const round6 = (x) => Math.round(x * 1e6) / 1e6;

export function esc(s) {
  return String(s ?? '').replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
}

export function measureOptions(item, entry, portions) {
  const cat = String(entry?.category || '').toLowerCase();
  const fits = [];
  const rest = [];
  // A food served in pieces is counted in its own piece; the household measure of the same
  // piece (a 40 g "1 idli" beside this idli's own 25 g) would say otherwise, so it is left out.
  const piece = entry?.piece || null;
  const isPiece = piece && item.measure_label === piece.label && Number(item.measure_grams) === Number(piece.grams);
  if (piece) fits.push(`<option value="piece"${isPiece ? ' selected' : ''}>${esc(piece.label)} · ${show(piece.grams)} g</option>`);
  portions.forEach((p, i) => {
    if (piece && p.piece === piece.kind) return;
    const opt = `<option value="m:${i}"${item.measure_label === p.label && Number(item.measure_grams) === Number(p.grams) ? ' selected' : ''}>${esc(p.label)} · ${show(p.grams)} ${esc(p.unit)}</option>`;
    ((p.cats || []).some((c) => String(c).toLowerCase() === cat) ? fits : rest).push(opt);
  });
  const matched = isPiece || (item.measure_label && item.measure_label !== 'Custom grams'
    && portions.some((p) => p.label === item.measure_label && Number(p.grams) === Number(item.measure_grams)
      && !(piece && p.piece === piece.kind)));
  const basis = entry?.nutrition_basis === 'per_100g' ? '100 g' : (entry?.serving_desc || 'serving');
  let html = `<option value="serving"${item.measure_label ? '' : ' selected'}>serving · ${esc(basis)}</option>`;
  html += `<option value="grams"${item.measure_label === 'Custom grams' ? ' selected' : ''}>grams (custom)</option>`;
  if (item.measure_label && item.measure_label !== 'Custom grams' && !matched) {
    html += `<option value="snap" selected>${esc(item.measure_label)} · ${show(item.measure_grams)} ${esc(item.measure_unit)}</option>`;
  }
  if (fits.length) html += `<optgroup label="For this food">${fits.join('')}</optgroup>`;
  if (rest.length) html += `<optgroup label="${fits.length ? 'Other measures' : 'Household measures'}">${rest.join('')}</optgroup>`;
  return html;
}

/** The amount field's number: servings, grams, or the count of the chosen measure. */
export function qtyOf(item) {
  if (!item.measure_label) return round6(item.servings);
  if (item.measure_label === 'Custom grams') return round6(item.measure_quantity * item.measure_grams);
  return round6(item.measure_quantity);
}

// Energy, carbohydrate and fat are "about" targets, protein, fibre and minerals "at least",
// sodium "at most"; the server's plan view and PDFs judge them by the same rule.
export function targetState(kind, value, target) {
  if (kind === 'at_most') return value > target ? 'is-over' : '';
  if (kind === 'at_least') return value < target ? 'is-low' : '';
  return value * 100 > target * 110 ? 'is-over' : value * 100 < target * 90 ? 'is-low' : '';
}

export function bar(label, value, target, unit, { kind = 'about', cls = '' } = {}) {
  const known = value !== null;
  const hasTarget = Number(target) > 0;
  const pct = known && hasTarget ? (value / target) * 100 : 0;
  const limit = kind === 'at_most';
  const state = known && hasTarget ? targetState(kind, value, Number(target)) : '';
  const valueText = known ? `${show(value, value < 10 ? 1 : 0)} ${unit}` : 'Unknown';
  const targetText = hasTarget ? ` / ${show(target)} ${unit}${limit ? ' max' : ''}` : '';
  return `<div class="an-row ${cls}" data-nutrient-row="${esc(label)}">
    <div class="spread text-small"><span>${esc(label)}</span><span class="num${known ? '' : ' is-unknown'}" data-value>${valueText}<span class="text-subtle">${targetText}</span></span></div>
    <div class="meter ${state}"><div class="meter-fill" style="width:${Math.min(100, pct).toFixed(1)}%"></div></div>
  </div>`;
}

/** The day's analysis panel: energy, the macro split, macros, fibre and minerals against target. */
export function analysisHtml(t, data, nutrients) {
  const tg = data.targets;
  const kcal = t.calories;
  const macroKcal = (t.protein_g ?? 0) * 4 + (t.carbs_g ?? 0) * 4 + (t.fat_g ?? 0) * 9;
  const share = (g, f) => (macroKcal > 0 && g !== null ? Math.round((g * f / macroKcal) * 100) : 0);
  let html = `<div class="an-energy"><span class="an-kcal num" data-total="calories">${show(kcal)}</span><span class="text-muted"> kcal${Number(tg.calories) > 0 ? ` of ${show(tg.calories)}` : ''}</span></div>`;
  html += `<div class="macro-bar macro-bar-lg" aria-hidden="true"><span class="macro-seg macro-protein" style="width:${share(t.protein_g, 4)}%"></span><span class="macro-seg macro-carbs" style="width:${share(t.carbs_g, 4)}%"></span><span class="macro-seg macro-fat" style="width:${share(t.fat_g, 9)}%"></span></div>`;
  html += bar('Energy', kcal, tg.calories, 'kcal');
  html += bar('Protein', t.protein_g, tg.protein_g, 'g', { kind: 'at_least', cls: 'an-protein' });
  html += bar('Carbohydrate', t.carbs_g, tg.carbs_g, 'g', { cls: 'an-carbs' });
  html += bar('Fat', t.fat_g, tg.fat_g, 'g', { cls: 'an-fat' });
  html += bar('Fibre', t.fiber_g, data.fiber_rda, 'g', { kind: 'at_least', cls: 'an-fiber' });
  html += '<h3 class="an-sub">Minerals</h3>';
  for (const m of data.analysis_micros) html += bar(m.label, t[m.key], m.rda, m.unit, { kind: m.kind || (m.limit ? 'at_most' : 'at_least') });
  const unknown = nutrients.filter((k) => t[k] === null);
  if (unknown.length) html += '<p class="text-small text-muted an-note">“Unknown”: a food of this day has no value recorded for it, so the day total cannot be known.</p>';
  return html;
}
