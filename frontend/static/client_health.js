// The health-history parts of the client form: conditions the dietitian types in, and the
// rows of the first food recall.

function setupConditions(block) {
  const chips = block.querySelector('.condition-chips');
  const input = block.querySelector('[data-condition-input]');
  const add = block.querySelector('[data-condition-add]');
  const error = block.querySelector('.field-error');
  const max = Number(block.dataset.max || 30);
  if (!chips || !input || !add) return;

  const checked = () => [...chips.querySelectorAll('input[type="checkbox"]:checked')];

  function addCondition() {
    const label = input.value.trim();
    if (!label) return;
    const existing = [...chips.querySelectorAll('input[type="checkbox"]')]
      .find((box) => box.value.toLocaleLowerCase() === label.toLocaleLowerCase());
    if (existing) {
      existing.checked = true;
      input.value = '';
      return;
    }
    if (checked().length >= max) {
      error.textContent = `Choose at most ${max} medical conditions.`;
      return;
    }
    const chip = document.createElement('label');
    chip.className = 'chip condition-chip is-own';
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.name = 'selected_conditions';
    box.value = label;
    box.checked = true;
    chip.append(box, document.createTextNode(label));
    chips.append(chip);
    input.value = '';
    error.textContent = '';
  }

  add.addEventListener('click', addCondition);
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      addCondition();
    }
  });
  chips.addEventListener('change', (e) => {
    if (e.target.checked && checked().length > max) {
      e.target.checked = false;
      error.textContent = `Choose at most ${max} medical conditions.`;
    }
  });
}

function setupRecall(block) {
  const rows = block.querySelector('[data-recall-rows]');
  const type = block.querySelector('[data-recall-type]');
  const add = block.querySelector('[data-recall-add]');
  if (!rows || !add) return;

  // A 24-hour recall has one day; the day column only matters for 48 hours.
  const syncDays = () => block.classList.toggle('is-two-day', type?.value === '48');
  type?.addEventListener('change', syncDays);
  syncDays();

  add.addEventListener('click', () => {
    const last = rows.querySelector('[data-recall-row]:last-child');
    if (!last) return;
    const row = last.cloneNode(true);
    row.querySelectorAll('input').forEach((i) => { i.value = ''; });
    const day = row.querySelector('select');
    const lastDay = last.querySelector('select');
    if (day && lastDay) day.value = lastDay.value;
    rows.append(row);
    row.querySelector('input[name="recall_time"]')?.focus();
  });

  rows.addEventListener('click', (e) => {
    const button = e.target.closest('[data-recall-remove]');
    if (!button) return;
    const row = button.closest('[data-recall-row]');
    if (rows.querySelectorAll('[data-recall-row]').length > 1) row.remove();
    else row.querySelectorAll('input').forEach((i) => { i.value = ''; });
  });
}

document.querySelectorAll('[data-conditions]').forEach(setupConditions);
document.querySelectorAll('[data-recall]').forEach(setupRecall);
