// The client page's weigh-ins: the weight and measurements chart, and an early word on a
// measurement outside its bounds (the server checks again and has the last word).

const COLORS = {
  weight_kg: '#0c7c90',
  waist_cm: '#e0a43a',
  hip_cm: '#d7675b',
  muac_cm: '#4d9a66',
};
const LABELS = { weight_kg: 'Weight (kg)', waist_cm: 'Waist (cm)', hip_cm: 'Hip (cm)', muac_cm: 'MUAC (cm)' };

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
  const labels = points.map((p) => p.date);
  const datasets = Object.keys(LABELS)
    .filter((key) => points.some((p) => typeof p[key] === 'number' && p[key] > 0))
    .map((key) => ({
      label: LABELS[key],
      data: points.map((p) => (typeof p[key] === 'number' && p[key] > 0 ? p[key] : null)),
      borderColor: COLORS[key],
      backgroundColor: COLORS[key],
      yAxisID: key === 'weight_kg' ? 'kg' : 'cm',
      spanGaps: true,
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
    data: { labels, datasets },
    options: {
      responsive: true,
      maintainAspectRatio: false,
      animation: false,
      interaction: { mode: 'index', intersect: false },
      plugins: { legend: { position: 'bottom', labels: { boxWidth: 10, boxHeight: 10 } } },
      scales: {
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
