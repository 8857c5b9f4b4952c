// The client page's weigh-ins: the weight and measurements chart, and an early word on a
// measurement outside its bounds (the server checks again and has the last word).

const COLORS = {
  weight_kg: '#0c7c90',
  waist_cm: '#e0a43a',
  hip_cm: '#d7675b',
  muac_cm: '#4d9a66',
};
const LABELS = { weight_kg: 'Weight (kg)', waist_cm: 'Waist (cm)', hip_cm: 'Hip (cm)', muac_cm: 'MUAC (cm)' };
const DAY_MS = 86400000;
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

// To one decimal, ties to even, like the server's display of weights.
function oneDecimal(x) {
  const m = x * 10;
  let r = Math.round(m);
  if (Math.abs(m - Math.trunc(m)) === 0.5) r = 2 * Math.round(m / 2);
  return String(r / 10);
}

// A day number of the axis as the app writes dates: "21 Dec 2026".
export function niceDate(dayNumber) {
  const d = new Date(Math.round(dayNumber) * DAY_MS);
  return `${d.getUTCDate()} ${MONTHS[d.getUTCMonth()]} ${d.getUTCFullYear()}`;
}

function drawChart() {
  const canvas = document.getElementById('progress-chart');
  const source = document.getElementById('progress-chart-data');
  if (!canvas || !source) return;
  const points = JSON.parse(source.textContent || '[]');
  const fallback = canvas.parentElement.querySelector('.chart-fallback');
  if (typeof window.Chart !== 'function') {
    canvas.hidden = true;
    if (fallback) fallback.hidden = false;
    return;
  }
  // A time axis: weigh-ins a week apart sit close together and six months apart far apart.
  // Date.UTC reads the years 0 to 99 as 1900 to 1999; setting the year afterwards keeps a
  // weigh-in typed with a two-digit year where it was dated.
  const days = (iso) => {
    const d = new Date(0);
    d.setUTCFullYear(Number(iso.slice(0, 4)), Number(iso.slice(5, 7)) - 1, Number(iso.slice(8, 10)));
    return d.getTime() / DAY_MS;
  };
  const dated = points.filter((p) => typeof p.date === 'string' && /^\d{4}-\d{2}-\d{2}/.test(p.date));
  const datasets = Object.keys(LABELS)
    .filter((key) => dated.some((p) => typeof p[key] === 'number' && p[key] > 0))
    .map((key) => ({
      label: LABELS[key],
      data: dated.filter((p) => typeof p[key] === 'number' && p[key] > 0).map((p) => ({ x: days(p.date), y: p[key] })),
      borderColor: COLORS[key],
      backgroundColor: COLORS[key],
      yAxisID: key === 'weight_kg' ? 'kg' : 'cm',
      tension: 0.25,
      pointRadius: 3,
    }));
  if (datasets.length === 0) {
    canvas.parentElement.hidden = true;
    return;
  }
  const hasCm = datasets.some((d) => d.yAxisID === 'cm');
  const hasKg = datasets.some((d) => d.yAxisID === 'kg');
  // eslint-disable-next-line no-new
  new window.Chart(canvas, {
    type: 'line',
    data: { datasets },
    options: {
      responsive: true,
      maintainAspectRatio: false,
      animation: false,
      interaction: { mode: 'nearest', axis: 'x', intersect: false },
      plugins: {
        legend: { position: 'bottom', labels: { boxWidth: 10, boxHeight: 10 } },
        tooltip: {
          callbacks: {
            title: (items) => (items.length ? niceDate(items[0].parsed.x) : ''),
            // Weights read as everywhere else on the page: one decimal.
            label: (item) => `${item.dataset.label}: ${item.dataset.yAxisID === 'kg' ? oneDecimal(item.parsed.y) : item.parsed.y}`,
          },
        },
      },
      scales: {
        x: {
          type: 'linear',
          ticks: { callback: (value) => niceDate(value), maxTicksLimit: 5, maxRotation: 0, autoSkipPadding: 20 },
          // One day either side so the first and last weigh-in are not drawn on the frame.
          min: Math.min(...datasets.flatMap((d) => d.data.map((p) => p.x))) - 1,
          max: Math.max(...datasets.flatMap((d) => d.data.map((p) => p.x))) + 1,
        },
        kg: { type: 'linear', position: 'left', display: hasKg, title: { display: true, text: 'kg' } },
        cm: { type: 'linear', position: 'right', display: hasCm, grid: { drawOnChartArea: !hasKg }, title: { display: true, text: 'cm' } },
      },
    },
  });
}

function checkBounds(form) {
  for (const input of form.querySelectorAll('input[data-max]')) {
    input.addEventListener('change', () => {
      const error = input.closest('.field')?.querySelector('.field-error');
      if (!error) return;
      const text = input.value.trim();
      const value = Number(text);
      let message = '';
      if (text !== '' && !Number.isFinite(value)) message = `${input.dataset.label} must be a valid number.`;
      else if (text !== '' && input.dataset.min && (value < Number(input.dataset.min) || value > Number(input.dataset.max))) {
        message = `${input.dataset.label} must be from ${input.dataset.min} to ${input.dataset.max} kg.`;
      } else if (text !== '' && (value <= 0 || value > Number(input.dataset.max))) {
        message = `${input.dataset.label} must be greater than 0 and at most ${input.dataset.max}.`;
      }
      error.textContent = message;
      input.closest('.field').classList.toggle('has-error', message !== '');
    });
  }
}

drawChart();
const progressForm = document.getElementById('progress-form');
if (progressForm) checkBounds(progressForm);
