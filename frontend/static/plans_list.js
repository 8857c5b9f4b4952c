// The plan list's setup dialog: shows the chosen client's targets and creates the plan.
import { postJson } from './api.js';

const form = document.getElementById('plan-setup-form');
const client = document.getElementById('setup-client');
const targets = document.getElementById('setup-targets');
const nameInput = document.getElementById('setup-name');
const error = document.getElementById('setup-error');
const submit = document.getElementById('setup-submit');

function whole(text) {
  const n = Number(text);
  return text !== '' && Number.isFinite(n) ? String(Math.trunc(n)) : '';
}

function showTargets() {
  const opt = client.selectedOptions[0];
  if (!opt || !opt.value) {
    targets.textContent = '';
    nameInput.placeholder = "Client's Diet Plan";
    return;
  }
  nameInput.placeholder = `${opt.dataset.name}'s Diet Plan`;
  if (opt.dataset.hasTargets !== '1' || !whole(opt.dataset.kcal)) {
    targets.textContent = 'No targets yet: add height, weight and age on the client page to get energy and macro targets.';
    return;
  }
  const parts = [`${whole(opt.dataset.kcal)} kcal`];
  for (const [key, letter] of [['protein', 'P'], ['carbs', 'C'], ['fat', 'F'], ['fiber', 'Fibre']]) {
    const v = whole(opt.dataset[key]);
    if (v) parts.push(`${letter} ${v} g`);
  }
  targets.textContent = `Targets: ${parts.join(' · ')}`;
}

function showError(message) {
  error.textContent = message;
  error.hidden = !message;
}

client?.addEventListener('change', () => { showTargets(); showError(''); });

// A template brings its own length; the duration then follows it.
const templateSelect = document.getElementById('setup-template');
templateSelect?.addEventListener('change', () => {
  const days = document.getElementById('setup-days');
  const chosen = templateSelect.selectedOptions[0];
  days.disabled = Boolean(templateSelect.value);
  if (chosen?.dataset.days && [...days.options].some((o) => o.value === chosen.dataset.days)) days.value = chosen.dataset.days;
});

// A practice with more clients than the chooser holds searches for the others.
const search = document.getElementById('setup-client-search');
let searchTimer = null;
let searching = null;

function clientOption(c) {
  const opt = document.createElement('option');
  const text = (v) => (v === null || v === undefined ? '' : String(v));
  opt.value = String(c.id);
  opt.textContent = c.name;
  Object.assign(opt.dataset, {
    name: c.name, kcal: text(c.target_calories), protein: text(c.protein_g), carbs: text(c.carbs_g),
    fat: text(c.fat_g), fiber: text(c.fiber_g), hasTargets: c.has_targets ? '1' : '0',
    goal: text(c.goal), pref: text(c.food_preference),
  });
  return opt;
}

async function findClients() {
  searching?.abort();
  searching = new AbortController();
  try {
    const res = await fetch(`/plans/setup-clients?${new URLSearchParams({ q: search.value })}`, { signal: searching.signal });
    if (!res.ok) return;
    const { clients } = await res.json();
    const chosen = client.value;
    client.replaceChildren(client.options[0], ...clients.map(clientOption));
    client.value = clients.some((c) => String(c.id) === chosen) ? chosen : '';
    showTargets();
  } catch (err) {
    if (err.name !== 'AbortError') throw err;
  }
}

search?.addEventListener('input', () => {
  clearTimeout(searchTimer);
  searchTimer = setTimeout(findClients, 180);
});

form?.addEventListener('submit', async (event) => {
  event.preventDefault();
  if (!client.value) {
    showError('Choose a client.');
    client.focus();
    return;
  }
  showError('');
  submit.disabled = true;
  try {
    const answer = await postJson('/plans/new', {
      client_id: Number(client.value),
      days: Number(document.getElementById('setup-days').value),
      start_day: Number(document.getElementById('setup-start').value),
      name: nameInput.value,
      template_id: document.getElementById('setup-template')?.value || null,
    }, { quiet: true });
    window.location.assign(answer.redirect);
  } catch (err) {
    showError(err.message);
    submit.disabled = false;
  }
});

// A link to /plans?new_for=<client id> opens the dialog with that client chosen.
const wanted = new URLSearchParams(window.location.search).get('new_for');
if (wanted && client && [...client.options].some((o) => o.value === wanted)) {
  client.value = wanted;
  showTargets();
  document.getElementById('plan-setup')?.showModal();
}
