// The dashboard: live search over clients, plans and foods (arrow keys move, Enter opens,
// Escape closes, "/" focuses), and the client-growth chart with its four periods.
import { requestJson } from './api.js';

const $ = (sel, root = document) => root.querySelector(sel);

// ---------------------------------------------------------------- search

const GROUPS = [
  ['clients', 'Clients', (r) => `/clients/${r.id}`],
  ['plans', 'Diet plans', (r) => `/plans/${r.id}`],
  ['foods', 'Foods', (r) => `/foods?q=${encodeURIComponent(r.name)}#${r.food_type === 'dish' ? 'd' : 'i'}${r.id}`],
];

function setupSearch() {
  const input = $('#dash-q');
  const box = $('#dash-results');
  if (!input || !box) return;
  let timer = null;
  let seq = 0;
  let active = -1;

  const options = () => Array.from(box.querySelectorAll('[role="option"]'));
  function close() {
    box.hidden = true;
    input.setAttribute('aria-expanded', 'false');
    input.removeAttribute('aria-activedescendant');
    active = -1;
  }
  function highlight(i) {
    const opts = options();
    if (!opts.length) return;
    active = (i + opts.length) % opts.length;
    opts.forEach((o, k) => o.setAttribute('aria-selected', k === active ? 'true' : 'false'));
    input.setAttribute('aria-activedescendant', opts[active].id);
    opts[active].scrollIntoView({ block: 'nearest' });
  }
  function render(data, query) {
    box.replaceChildren();
    let n = 0;
    for (const [key, title, href] of GROUPS) {
      const rows = data[key] || [];
      if (!rows.length) continue;
      const group = document.createElement('div');
      group.className = 'dash-results-group';
      group.setAttribute('role', 'group');
      const head = document.createElement('div');
      head.className = 'dash-results-title';
      head.textContent = title;
      group.setAttribute('aria-label', title);
      group.append(head);
      for (const r of rows) {
        const a = document.createElement('a');
        a.href = href(r);
        a.id = `dash-opt-${n++}`;
        a.className = 'dash-result';
        a.setAttribute('role', 'option');
        a.setAttribute('aria-selected', 'false');
        const name = document.createElement('span');
        name.className = 'dash-result-name';
        name.textContent = r.name;
        const meta = document.createElement('span');
        meta.className = 'dash-result-meta';
        meta.textContent = r.meta;
        a.append(name, meta);
        group.append(a);
      }
      box.append(group);
    }
    if (!n) {
      const empty = document.createElement('div');
      empty.className = 'dash-results-empty';
      empty.textContent = `Nothing found for “${query}”.`;
      box.append(empty);
    }
    box.hidden = false;
    input.setAttribute('aria-expanded', 'true');
    active = -1;
  }
  async function search() {
    const q = input.value.replace(/\s+/g, ' ').trim();
    if ([...q].length < 2) { close(); return; }
    const mine = ++seq;
    try {
      const data = await requestJson(`/dashboard/search?q=${encodeURIComponent(q)}`, { quiet: true });
      // An older answer arriving after a newer one must not replace it.
      if (mine === seq) render(data, q);
    } catch {
      if (mine === seq) close();
    }
  }
  input.addEventListener('input', () => {
    clearTimeout(timer);
    timer = setTimeout(search, 150);
  });
  input.addEventListener('keydown', (e) => {
    if (e.key === 'ArrowDown') { e.preventDefault(); if (box.hidden) search(); else highlight(active + 1); }
    else if (e.key === 'ArrowUp') { e.preventDefault(); highlight(active - 1); }
    else if (e.key === 'Enter') {
      const opts = options();
      const target = opts[active >= 0 ? active : 0];
      if (!box.hidden && target) { e.preventDefault(); window.location.href = target.href; }
    } else if (e.key === 'Escape') { close(); }
  });
  input.addEventListener('focus', () => { if (input.value.trim().length >= 2 && box.childElementCount) { box.hidden = false; input.setAttribute('aria-expanded', 'true'); } });
  document.addEventListener('click', (e) => { if (!e.target.closest('.dash-search')) close(); });
  document.addEventListener('keydown', (e) => {
    if (e.key === '/' && document.activeElement !== input && !/^(INPUT|TEXTAREA|SELECT)$/.test(document.activeElement?.tagName || '')) {
      e.preventDefault();
      input.focus();
    }
  });
}

// ---------------------------------------------------------------- growth chart

function setupGrowth() {
  const canvas = $('#growth-chart');
  const dataEl = $('#growth-data');
  if (!canvas || !dataEl || typeof window.Chart === 'undefined') return;
  const accent = getComputedStyle(document.documentElement).getPropertyValue('--color-accent').trim() || '#0c7c90';
  const initial = JSON.parse(dataEl.textContent);
  const chart = new window.Chart(canvas, {
    type: 'bar',
    data: {
      labels: initial.buckets.map((b) => b.label),
      datasets: [{ data: initial.buckets.map((b) => b.count), backgroundColor: accent, borderRadius: 4, maxBarThickness: 36 }],
    },
    options: {
      responsive: true,
      maintainAspectRatio: false,
      animation: { duration: 250 },
      plugins: {
        legend: { display: false },
        tooltip: {
          callbacks: {
            title: (items) => chart.$buckets[items[0].dataIndex].title,
            label: (item) => `${item.raw} new client${item.raw === 1 ? '' : 's'}`,
          },
        },
      },
      scales: {
        y: { beginAtZero: true, ticks: { precision: 0 }, grid: { color: '#eef1f3' } },
        x: { grid: { display: false } },
      },
    },
  });
  chart.$buckets = initial.buckets;

  const buttons = document.querySelectorAll('#growth-periods [data-period]');
  buttons.forEach((btn) => btn.addEventListener('click', async () => {
    try {
      const g = await requestJson(`/dashboard/growth?period=${encodeURIComponent(btn.dataset.period)}`);
      buttons.forEach((b) => b.setAttribute('aria-pressed', b === btn ? 'true' : 'false'));
      chart.$buckets = g.buckets;
      chart.data.labels = g.buckets.map((b) => b.label);
      chart.data.datasets[0].data = g.buckets.map((b) => b.count);
      chart.update();
      $('#growth-total').textContent = g.total;
      $('#growth-noun').textContent = g.total === 1 ? 'client' : 'clients';
      $('#growth-label').textContent = g.label;
    } catch { /* the toast says why */ }
  }));
}

setupSearch();
setupGrowth();
