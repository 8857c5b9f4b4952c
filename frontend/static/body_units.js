// Height in cm or feet and inches, weight in kg or pounds. Whatever the dietitian types in,
// the named input always holds the metric value the server stores; the imperial inputs have
// no name and are never posted. The last unit chosen is remembered per kind.

const CM_PER_INCH = 2.54;
const KG_PER_LB = 0.45359237;
const STORE_KEY = 'quorvina.bodyUnit.';

function parse(text) {
  const t = String(text ?? '').trim().replace(',', '.');
  if (t === '') return null;
  const n = Number(t);
  return Number.isFinite(n) ? n : NaN;
}

function round(x, digits) {
  const f = 10 ** digits;
  return Math.round(x * f) / f;
}

function setup(field) {
  const kind = field.dataset.bodyUnit;
  const metric = field.querySelector('[data-unit-pane="metric"] input');
  const metricPane = field.querySelector('[data-unit-pane="metric"]');
  const imperialPane = field.querySelector('[data-unit-pane="imperial"]');
  const buttons = [...field.querySelectorAll('[data-unit]')];
  if (!metric || !imperialPane || buttons.length === 0) return;
  const part = (name) => imperialPane.querySelector(`[data-part="${name}"]`);

  function fillImperial() {
    const v = parse(metric.value);
    if (v === null || Number.isNaN(v)) {
      imperialPane.querySelectorAll('input').forEach((i) => { i.value = v === null ? '' : i.value; });
      return;
    }
    if (kind === 'height') {
      const inches = v / CM_PER_INCH;
      let ft = Math.floor(inches / 12);
      let inch = round(inches - ft * 12, 1);
      if (inch >= 12) { ft += 1; inch = 0; }
      part('ft').value = String(ft);
      part('in').value = String(inch);
    } else {
      part('lb').value = String(round(v / KG_PER_LB, 1));
    }
  }

  // Text that is not a number is passed on as typed, so the server refuses it with its message
  // instead of the value silently disappearing.
  function fillMetric() {
    if (kind === 'height') {
      const ft = parse(part('ft').value);
      const inch = parse(part('in').value);
      if (ft === null && inch === null) { metric.value = ''; return; }
      if (Number.isNaN(ft) || Number.isNaN(inch)) {
        metric.value = `${part('ft').value} ft ${part('in').value} in`.trim();
        return;
      }
      metric.value = String(round(((ft ?? 0) * 12 + (inch ?? 0)) * CM_PER_INCH, 1));
    } else {
      const lb = parse(part('lb').value);
      if (lb === null) { metric.value = ''; return; }
      metric.value = Number.isNaN(lb) ? part('lb').value : String(round(lb * KG_PER_LB, 2));
    }
  }

  function show(unit, { remember = true } = {}) {
    const imperial = unit === 'imperial';
    if (imperial) fillImperial();
    metricPane.hidden = imperial;
    imperialPane.hidden = !imperial;
    for (const b of buttons) b.setAttribute('aria-pressed', String(b.dataset.unit === unit));
    if (remember) {
      try { localStorage.setItem(STORE_KEY + kind, unit); } catch { /* storage may be unavailable */ }
    }
  }

  buttons.forEach((b) => b.addEventListener('click', () => {
    show(b.dataset.unit);
    (b.dataset.unit === 'imperial' ? imperialPane : metricPane).querySelector('input')?.focus();
  }));
  imperialPane.addEventListener('input', fillMetric);

  let saved = null;
  try { saved = localStorage.getItem(STORE_KEY + kind); } catch { /* ignore */ }
  // A refused value that is not a number stays visible in the metric box where its error is.
  if (saved === 'imperial' && !Number.isNaN(parse(metric.value))) show('imperial', { remember: false });
}

document.querySelectorAll('[data-body-unit]').forEach(setup);
