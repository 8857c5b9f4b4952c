// The settings page: logo preview, the meal-slot editor (drag or arrow buttons to reorder),
// the simple-mode and daily-email switches, and the food-measurement editor. Each editor
// saves through its JSON route and redraws from what the server stored.
import { postJson, requestJson, showNotice } from './api.js';

const $ = (sel, root = document) => root.querySelector(sel);
const $$ = (sel, root = document) => Array.from(root.querySelectorAll(sel));

// ---------------------------------------------------------------- profile and logo

const LOGO_EXTENSIONS = ['.png', '.jpg', '.jpeg', '.webp'];

function setupLogo() {
  const form = $('#profile-form');
  const input = $('#f-logo');
  if (!form || !input) return;
  const maxBytes = Number(form.dataset.logoMax) || 10485760;
  const errorBox = $('#e-logo');
  const panel = input.closest('.logo-panel');
  const preview = $('#logo-preview');
  let objectUrl = null;

  function problem(file) {
    const name = file.name.toLowerCase();
    if (!LOGO_EXTENSIONS.some((ext) => name.endsWith(ext))) return 'Logo must be a PNG, JPG or WebP image.';
    if (file.size === 0) return 'The logo file is empty. Choose another image.';
    if (file.size > maxBytes) return 'Logo must be 10 MB or smaller.';
    return '';
  }

  input.addEventListener('change', () => {
    const file = input.files && input.files[0];
    if (!file) return;
    // Caught here only to spare a long upload; the server checks the content either way.
    const message = problem(file);
    errorBox.textContent = message;
    panel.classList.toggle('has-error', Boolean(message));
    if (message) {
      input.value = '';
      return;
    }
    if (objectUrl) URL.revokeObjectURL(objectUrl);
    objectUrl = URL.createObjectURL(file);
    preview.replaceChildren();
    const img = document.createElement('img');
    img.alt = 'New logo (not saved yet)';
    img.src = objectUrl;
    img.onerror = () => {
      errorBox.textContent = 'This file is not a valid PNG, JPG or WebP image.';
      panel.classList.add('has-error');
      input.value = '';
      preview.replaceChildren();
    };
    preview.append(img);
    $('#logo-name').textContent = `${file.name} — saved when you save the profile.`;
  });
}

// ---------------------------------------------------------------- meal slots

function setupSlots() {
  const list = $('#slot-list');
  if (!list) return;
  const status = $('#slot-status');
  const saveBtn = $('#slot-save');
  let dragged = null;

  const markOff = (row) => row.classList.toggle('is-off', !$('[data-field="enabled"]', row).checked);
  $$('.slot-row', list).forEach(markOff);
  const changed = () => { status.textContent = 'Unsaved changes'; };

  list.addEventListener('change', (e) => {
    const row = e.target.closest('.slot-row');
    if (row) markOff(row);
    changed();
  });
  list.addEventListener('input', changed);
  list.addEventListener('click', (e) => {
    const btn = e.target.closest('[data-move]');
    if (!btn) return;
    const row = btn.closest('.slot-row');
    if (btn.dataset.move === 'up' && row.previousElementSibling) list.insertBefore(row, row.previousElementSibling);
    else if (btn.dataset.move === 'down' && row.nextElementSibling) list.insertBefore(row.nextElementSibling, row);
    btn.focus();
    changed();
  });
  list.addEventListener('dragstart', (e) => {
    dragged = e.target.closest('.slot-row');
    if (!dragged) return;
    dragged.classList.add('is-dragging');
    e.dataTransfer.effectAllowed = 'move';
    e.dataTransfer.setData('text/plain', dragged.dataset.key);
  });
  list.addEventListener('dragover', (e) => {
    const over = e.target.closest('.slot-row');
    if (!dragged || !over || over === dragged) return;
    e.preventDefault();
    $$('.is-drop-target', list).forEach((r) => r.classList.remove('is-drop-target'));
    over.classList.add('is-drop-target');
  });
  list.addEventListener('drop', (e) => {
    const over = e.target.closest('.slot-row');
    if (!dragged || !over || over === dragged) return;
    e.preventDefault();
    const rect = over.getBoundingClientRect();
    const after = e.clientY > rect.top + rect.height / 2;
    list.insertBefore(dragged, after ? over.nextElementSibling : over);
    changed();
  });
  list.addEventListener('dragend', () => {
    if (dragged) dragged.classList.remove('is-dragging');
    $$('.is-drop-target', list).forEach((r) => r.classList.remove('is-drop-target'));
    dragged = null;
  });

  saveBtn.addEventListener('click', async () => {
    const slots = $$('.slot-row', list).map((row) => ({
      key: row.dataset.key,
      custom_name: $('[data-field="custom_name"]', row).value,
      enabled: $('[data-field="enabled"]', row).checked,
      default_time: $('[data-field="default_time"]', row).value,
    }));
    saveBtn.disabled = true;
    try {
      const res = await postJson('/settings/meal-slots/save', { slots });
      for (const s of res.slots) {
        const row = list.querySelector(`[data-key="${CSS.escape(s.key)}"]`);
        if (!row) continue;
        $('[data-field="custom_name"]', row).value = s.custom_name ?? '';
        $('[data-field="default_time"]', row).value = s.default_time;
        $('[data-field="enabled"]', row).checked = s.enabled;
        markOff(row);
      }
      status.textContent = 'Saved';
      showNotice('Plan structure saved.', 'success');
    } catch (err) {
      status.textContent = err.message;
    } finally {
      saveBtn.disabled = false;
    }
  });
}

// ---------------------------------------------------------------- switches

function setupSwitches() {
  const simple = $('#simple-mode');
  if (simple) {
    simple.addEventListener('change', async () => {
      try {
        const res = await postJson('/settings/plan-mode', { simple: simple.checked });
        simple.checked = res.simple;
        showNotice(res.simple ? 'Simple mode is on: the plan builder hides nutrition figures.'
          : 'Simple mode is off: the plan builder shows nutrition figures.', 'success');
      } catch {
        simple.checked = !simple.checked;
      }
    });
  }
  const enabled = $('#digest-enabled');
  const time = $('#digest-time');
  const status = $('#digest-status');
  if (!enabled || !time) return;
  async function saveDigest() {
    try {
      const res = await postJson('/settings/digest', { enabled: enabled.checked, time: time.value });
      enabled.checked = res.enabled;
      time.value = res.time;
      status.textContent = res.enabled ? `Daily email on, at ${time.selectedOptions[0].textContent}.` : 'Daily email off.';
    } catch (err) {
      status.textContent = err.message;
    }
  }
  enabled.addEventListener('change', saveDigest);
  time.addEventListener('change', saveDigest);
  $('#digest-test')?.addEventListener('click', async (e) => {
    // The event's currentTarget is cleared once the handler first awaits; keep the button.
    const button = e.currentTarget;
    button.disabled = true;
    try {
      const res = await postJson('/settings/digest/test', {});
      status.textContent = `Test email sent to ${res.sent_to}.`;
    } catch (err) {
      status.textContent = err.message;
    } finally {
      button.disabled = false;
    }
  });
}

// ---------------------------------------------------------------- food measurements

function setupPortions() {
  const body = $('#portion-rows');
  if (!body) return;
  const presets = JSON.parse($('#portion-presets')?.textContent || '[]');
  const errorBox = $('#portion-error');
  const errorText = $('#portion-error-text');
  const status = $('#portion-status');
  const saveBtn = $('#portion-save');
  let deletedIds = [];

  function showError(message, conflict = false) {
    errorText.replaceChildren(document.createTextNode(message));
    if (conflict) {
      const reload = document.createElement('button');
      reload.type = 'button';
      reload.className = 'btn btn-secondary btn-sm';
      reload.textContent = 'Reload measurements';
      reload.style.marginLeft = '12px';
      reload.addEventListener('click', () => { window.location.hash = 'portions'; window.location.reload(); });
      errorText.append(reload);
    }
    errorBox.hidden = false;
  }

  function rowFor(p) {
    const tr = document.createElement('tr');
    if (p.id) tr.dataset.id = p.id;
    else tr.classList.add('is-new');
    const cats = Array.isArray(p.categories) ? p.categories.join(', ') : (p.applies_to || '').split(',').filter(Boolean).join(', ');
    tr.innerHTML = `
      <td><input type="text" data-field="label" maxlength="80" aria-label="Measure name"></td>
      <td class="num"><input type="text" inputmode="decimal" data-field="grams" aria-label="Equivalent"></td>
      <td><select data-field="unit" aria-label="Unit"><option value="g">g</option><option value="ml">ml</option></select></td>
      <td><input type="text" data-field="categories" list="portion-categories" aria-label="Categories"></td>
      <td><input type="checkbox" data-field="active" aria-label="Shown"></td>
      <td class="actions"><button type="button" class="btn btn-ghost btn-icon btn-sm btn-danger" data-delete aria-label="Delete">✕</button></td>`;
    $('[data-field="label"]', tr).value = p.label ?? '';
    $('[data-field="grams"]', tr).value = p.grams ?? '';
    $('[data-field="unit"]', tr).value = p.unit === 'ml' ? 'ml' : 'g';
    $('[data-field="categories"]', tr).value = cats;
    $('[data-field="active"]', tr).checked = p.active !== false;
    return tr;
  }

  document.addEventListener('click', (e) => {
    const preset = e.target.closest('[data-preset]');
    if (preset) {
      const p = preset.dataset.preset === 'blank' ? { label: '', grams: '', unit: 'g' } : presets[Number(preset.dataset.preset)];
      const tr = rowFor({ ...p, id: null });
      body.append(tr);
      // A preset without an equivalent still needs one; a blank row needs its name first.
      $(p.label && (p.grams === null || p.grams === '') ? '[data-field="grams"]' : '[data-field="label"]', tr).focus();
      status.textContent = 'Unsaved changes';
      return;
    }
    const del = e.target.closest('[data-delete]');
    if (del && body.contains(del)) {
      const tr = del.closest('tr');
      if (tr.dataset.id) deletedIds.push(Number(tr.dataset.id));
      tr.remove();
      status.textContent = 'Unsaved changes';
    }
  });
  body.addEventListener('input', () => { status.textContent = 'Unsaved changes'; });

  saveBtn.addEventListener('click', async () => {
    errorBox.hidden = true;
    $$('tr.has-error', body).forEach((r) => r.classList.remove('has-error'));
    const rows = $$('tr', body).map((tr) => {
      const grams = $('[data-field="grams"]', tr).value.trim();
      const number = Number(grams);
      return {
        id: tr.dataset.id ? Number(tr.dataset.id) : null,
        label: $('[data-field="label"]', tr).value,
        // Letters stay text so the server names the row in its message.
        grams: grams !== '' && Number.isFinite(number) ? number : grams,
        unit: $('[data-field="unit"]', tr).value,
        applies_to: $('[data-field="categories"]', tr).value,
        active: $('[data-field="active"]', tr).checked,
      };
    });
    saveBtn.disabled = true;
    try {
      const res = await postJson('/settings/portions/save', { portions: rows, deleted_ids: deletedIds }, { quiet: true });
      body.replaceChildren(...res.portions.map(rowFor));
      deletedIds = [];
      status.textContent = `Saved ${res.portions.length} measures.`;
      showNotice('Food measurements saved.', 'success');
    } catch (err) {
      showError(err.message, err.status === 409);
      const label = (err.message.match(/"([^"]+)"/) || [])[1];
      if (label) {
        const tr = $$('tr', body).find((r) => $('[data-field="label"]', r).value.trim().startsWith(label.replace(/…$/, '')));
        if (tr) tr.classList.add('has-error');
      }
      status.textContent = 'Not saved.';
    } finally {
      saveBtn.disabled = false;
    }
  });
}

setupLogo();
setupSlots();
setupSwitches();
setupPortions();

// ---------------------------------------------------------------- backup and restore

function setupBackup() {
  const card = $('#backup');
  if (!card) return;
  const progress = $('#backup-progress');
  const stage = $('#backup-stage');
  const nowBtn = $('#backup-now');
  const dialog = $('#restore-dialog');

  async function poll() {
    try {
      const st = await requestJson('/settings/backup/status', { quiet: true });
      if (st.running) {
        stage.textContent = `${st.stage || 'Working'}…`;
        setTimeout(poll, 300);
        return;
      }
      // Done: the page shows the new backup and its check.
      window.location.hash = 'backup';
      window.location.reload();
    } catch {
      setTimeout(poll, 1000);
    }
  }
  nowBtn.addEventListener('click', async () => {
    nowBtn.disabled = true;
    $('#backup-error')?.remove();
    progress.hidden = false;
    stage.textContent = 'Starting…';
    try {
      await postJson('/settings/backup/create', {});
      poll();
    } catch {
      nowBtn.disabled = false;
      progress.hidden = true;
    }
  });
  if (!progress.hidden) { nowBtn.disabled = true; poll(); }

  $('#backup-auto')?.addEventListener('change', async (e) => {
    const input = e.currentTarget;
    try {
      const res = await postJson('/settings/backup/auto', { enabled: input.checked });
      input.checked = res.enabled;
      showNotice(res.enabled ? 'A backup will be made each day you use Quorvina.' : 'Daily backups are off.', 'success');
    } catch {
      input.checked = !input.checked;
    }
  });

  card.addEventListener('click', (e) => {
    const btn = e.target.closest('[data-restore-name]');
    if (!btn || !dialog) return;
    $('#restore-name').value = btn.dataset.restoreName;
    $('#restore-when').textContent = btn.dataset.restoreWhen;
    dialog.showModal();
  });
  // A file from elsewhere goes through the same confirmation, naming the file.
  $('#restore-upload')?.addEventListener('submit', (e) => {
    const file = $('#restore-file').files[0];
    if (!file) return;
    const ok = window.confirm(`Replace every client, plan, appointment and setting now in Quorvina with the backup in "${file.name}"? Your current data is saved as a backup first.`);
    if (!ok) { e.preventDefault(); return; }
    e.currentTarget.querySelector('input[name="confirm"]').value = 'yes';
  });
}

setupBackup();
