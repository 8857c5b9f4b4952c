// The Export Studio: the plan's export options, presets, a live PDF preview and the download.
//
// Opened by any element with data-export-studio-open on a page that includes
// _export_studio.html. The options are kept as one export configuration object (the same
// shape the server validates); every change re-renders the preview shortly after the
// dietitian stops changing options. A preview that was asked for before the latest change is
// never shown as current: each request carries a number and only the newest one may paint.

import { requestJson, showNotice } from './api.js';

// A click is one decision; typing goes on, so text waits a little longer before a preview.
const PREVIEW_DELAY_MS = 120;
const TYPING_DELAY_MS = 400;
const SIGNATURE_MAX = 80;
const DISCLAIMER_MAX = 240;
const PRESET_NAME_MAX = 80;

const SECTION_LABELS = {
  meal_plan: 'Meal plan',
  nutrient_summary: 'Nutrition summary',
  recommendations: 'Condition guidance',
  recipes: 'Recipes',
};

const CLIENT_FIELD_LABELS = {
  age: 'Age', gender: 'Gender', height: 'Height', weight: 'Weight', bmi: 'BMI',
  target_weight: 'Target weight', goal_type: 'Goal', diet_preference: 'Diet preference',
  allergies: 'Allergies', intolerances: 'Foods not tolerated', medical_conditions: 'Medical conditions',
  medications: 'Medications', pregnancy_status: 'Pregnancy status', body_measurements: 'Body measurements',
};

// Option groups: each field names its section and key in the configuration.
const GROUPS = [
  {
    title: 'Layout',
    fields: [
      { section: 'layout', key: 'mode', type: 'select', label: 'Meal plan as',
        options: [['day_list', 'A table per day'], ['week_grid', 'Week grid'], ['nutrition_table', 'Per-meal nutrition table']] },
      { section: 'layout', key: 'orientation', type: 'segmented', label: 'Page',
        options: [['portrait', 'Portrait'], ['landscape', 'Landscape']] },
      { section: 'layout', key: 'text_size', type: 'segmented', label: 'Text size',
        options: [['small', 'Small'], ['medium', 'Medium'], ['large', 'Large']] },
      { section: 'layout', key: 'day_heading', type: 'select', label: 'Day headings',
        options: [['number_label', 'Day 1 — Monday'], ['label_only', 'Monday'], ['number_only', 'Day 1'],
          ['number_date', 'Day 1 — date'], ['label_date', 'Monday — date']] },
      { section: 'layout', key: 'hide_empty_meals', type: 'check', label: 'Leave out meals without food or note' },
    ],
  },
  { title: 'Days', special: 'days' },
  { title: 'Sections', special: 'sections' },
  {
    title: 'Nutrition numbers',
    fields: [
      { section: 'content', key: 'nutrition_mode', type: 'select', label: 'Numbers',
        options: [['none', 'No numbers'], ['summary', 'Day totals and daily average'], ['per_meal', 'Per meal, with targets']] },
      { section: 'content', key: 'nutrition_numbers', type: 'check', label: 'Show nutrition numbers', numbers: true },
      { section: 'content', key: 'show_day_totals', type: 'check', label: 'Day totals', numbers: true },
      { section: 'content', key: 'show_macros', type: 'check', label: 'Protein, carbohydrate, fat', numbers: true },
      { section: 'content', key: 'show_fiber', type: 'check', label: 'Fibre', numbers: true },
      { section: 'content', key: 'show_micros', type: 'check', label: 'Calcium, iron, potassium, sodium', numbers: true },
      { section: 'content', key: 'show_targets', type: 'check', label: 'Targets in the nutrition summary', numbers: true },
      { section: 'content', key: 'include_meal_notes', type: 'check', label: 'Meal and day notes' },
      { section: 'content', key: 'include_recommendations', type: 'check', label: 'Guidance for the client’s conditions' },
    ],
  },
  { title: 'Client details', special: 'client_fields' },
  {
    title: 'Look',
    fields: [
      { section: 'style', key: 'theme', type: 'select', label: 'Theme',
        options: [['modern', 'Modern'], ['classic', 'Classic (serif)'], ['minimal', 'Minimal'], ['clinical', 'Clinical'], ['vibrant', 'Vibrant']] },
      { section: 'style', key: 'accent_color', type: 'colour', label: 'Accent colour' },
      { section: 'style', key: 'spacing', type: 'segmented', label: 'Spacing',
        options: [['compact', 'Compact'], ['balanced', 'Balanced'], ['spacious', 'Spacious']] },
      { section: 'style', key: 'day_heading_style', type: 'select', label: 'Day heading band',
        options: [['soft_tint', 'Soft tint'], ['solid_band', 'Solid band'], ['simple_divider', 'Simple divider']] },
      { section: 'style', key: 'ink_saver', type: 'check', label: 'Ink saver (grey accent, no tints)' },
      { section: 'style', key: 'light_backgrounds', type: 'check', label: 'Tinted backgrounds' },
      { section: 'style', key: 'alternate_meal_rows', type: 'check', label: 'Shade alternate rows' },
      { section: 'style', key: 'highlight_meal_names', type: 'check', label: 'Food names in bold' },
      { section: 'style', key: 'emphasize_notes', type: 'check', label: 'Notes in italics' },
      { section: 'style', key: 'show_meal_timeline', type: 'check', label: 'Meal times' },
      { section: 'style', key: 'coloured_nutrition_bars', type: 'check', label: 'Progress bars against targets' },
      { section: 'style', key: 'high_contrast_text', type: 'check', label: 'Black text' },
      { section: 'style', key: 'keep_meals_together', type: 'check', label: 'Keep each meal on one page' },
    ],
  },
  {
    title: 'Branding',
    fields: [
      { section: 'branding', key: 'header_layout', type: 'select', label: 'Header',
        options: [['compact', 'Compact'], ['centered', 'Centred'], ['letterhead', 'Letterhead']] },
      { section: 'branding', key: 'show_logo', type: 'check', label: 'Practice logo' },
      { section: 'branding', key: 'logo_scale', type: 'range', label: 'Logo size', min: 40, max: 300, step: 5, unit: '%' },
      { section: 'branding', key: 'show_practice_name', type: 'check', label: 'Practice name' },
      { section: 'branding', key: 'show_dietitian_name', type: 'check', label: 'Dietitian name' },
      { section: 'branding', key: 'show_credentials', type: 'check', label: 'Credentials' },
      { section: 'branding', key: 'show_tagline', type: 'check', label: 'Tagline' },
      { section: 'branding', key: 'show_phone', type: 'check', label: 'Phone' },
      { section: 'branding', key: 'show_email', type: 'check', label: 'Email' },
      { section: 'branding', key: 'show_address', type: 'check', label: 'Address' },
      { section: 'branding', key: 'show_plan_title', type: 'check', label: 'Plan name as title' },
      { section: 'branding', key: 'show_client_subtitle', type: 'check', label: 'Client name and day count' },
      { section: 'branding', key: 'show_generated_date', type: 'check', label: 'Date prepared' },
      { section: 'branding', key: 'show_prepared_by', type: 'check', label: '“Prepared by” line' },
      { section: 'branding', key: 'show_page_numbers', type: 'check', label: 'Page numbers' },
      { section: 'branding', key: 'show_confidential_label', type: 'check', label: 'Confidentiality note in the footer' },
      { section: 'branding', key: 'show_watermark', type: 'check', label: 'Watermark' },
      { section: 'branding', key: 'show_signature_line', type: 'check', label: 'Signature line' },
      { section: 'branding', key: 'signature_label', type: 'text', label: 'Text under the signature', max: SIGNATURE_MAX },
      { section: 'branding', key: 'show_disclaimer', type: 'check', label: 'Closing note' },
      { section: 'branding', key: 'disclaimer_text', type: 'textarea', label: 'Closing note text', max: DISCLAIMER_MAX },
    ],
  },
];

// Built-in presets whose key, not layout.mode, decides the layout, with the mode they come in.
const LAYOUT_PRESETS = { week_overview: 'week_grid', clinical_weekly: 'week_grid', nutrition_table: 'nutrition_table' };
const NUMBER_FLAGS = ['nutrition_numbers', 'show_targets', 'show_macros', 'show_fiber', 'show_micros', 'show_day_totals'];

function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) {
    if (value === false || value === null || value === undefined) continue;
    if (name === 'class') node.className = value;
    else if (name === 'text') node.textContent = value;
    else if (name.startsWith('on')) node.addEventListener(name.slice(2), value);
    else node.setAttribute(name, value === true ? '' : String(value));
  }
  for (const child of children) if (child) node.append(child);
  return node;
}

function clone(value) {
  return JSON.parse(JSON.stringify(value));
}

function charCount(text) {
  return [...text].length;
}

// The file name of a Content-Disposition header (RFC 5987 form first).
function fileNameOf(disposition, fallback) {
  const star = /filename\*=UTF-8''([^;]+)/i.exec(disposition || '');
  if (star) {
    try { return decodeURIComponent(star[1]); } catch { /* fall through */ }
  }
  const plain = /filename="?([^";]+)"?/i.exec(disposition || '');
  return plain ? plain[1] : fallback;
}

class ExportStudio {
  constructor(dialog) {
    this.dialog = dialog;
    this.urls = dialog.dataset;
    this.state = null;
    this.config = null;
    this.activePreset = null; // key of the built-in preset or id of the custom preset the options came from
    this.modified = false;
    this.dirtySettings = false;
    this.previewSeq = 0;
    this.previewTimer = null;
    this.previewAbort = null;
    this.pdfjs = null;
    this.fieldErrors = new Map();
    this.controls = new Map();

    dialog.querySelectorAll('[data-studio-close]').forEach((b) => b.addEventListener('click', () => this.close()));
    dialog.addEventListener('cancel', (event) => { event.preventDefault(); this.close(); });
    dialog.querySelector('[data-studio-download]').addEventListener('click', () => this.download());
    dialog.querySelector('[data-save-preset-form]').addEventListener('submit', (event) => {
      event.preventDefault();
      this.savePreset();
    });
  }

  q(selector) { return this.dialog.querySelector(selector); }

  async open() {
    if (!this.dialog.open) this.dialog.showModal();
    this.setError('');
    this.setStatus('Loading export options…');
    this.loadPdfjs().catch(() => {});
    try {
      const state = await requestJson(this.urls.stateUrl, { quiet: true });
      this.state = state;
      this.config = clone(state.settings.config);
      this.activePreset = state.settings.saved ? null : this.config.preset_key;
      this.modified = false;
      this.dirtySettings = false;
      this.q('[data-studio-subtitle]').textContent =
        `${state.plan.name} · ${state.client.name} · ${state.plan.days} ${state.plan.days === 1 ? 'day' : 'days'}`;
      this.renderPresets();
      this.renderOptions();
      this.schedulePreview(0);
    } catch (error) {
      this.setStatus('');
      this.setError(error.message || 'The export options could not be loaded.');
    }
  }

  close() {
    clearTimeout(this.previewTimer);
    if (this.previewAbort) this.previewAbort.abort();
    // The options chosen last become the starting point of the next export, of any plan.
    if (this.dirtySettings && this.config && !this.hasFieldErrors()) {
      // keepalive: the save outlives a page change right after closing.
      fetch(this.urls.settingsUrl, {
        method: 'PUT', credentials: 'same-origin', keepalive: true,
        headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
        body: JSON.stringify({ config: this.config }),
      }).catch(() => {});
    }
    this.dirtySettings = false;
    this.dialog.close();
  }

  // ---- presets ----

  renderPresets() {
    const builtin = this.q('[data-builtin-presets]');
    builtin.replaceChildren();
    for (const preset of this.state.builtin_presets) {
      const selected = this.activePreset === preset.key;
      builtin.append(el('button', {
        type: 'button', class: 'studio-preset', role: 'radio', 'aria-checked': String(selected),
        'data-preset': preset.key, title: preset.description,
        onclick: () => this.applyPreset(preset.key, preset.config),
      }, el('strong', { text: preset.label }), el('span', { class: 'text-small text-muted', text: preset.description })));
    }
    const custom = this.q('[data-custom-presets]');
    custom.replaceChildren();
    if (this.state.custom_presets.length) custom.append(el('h4', { class: 'studio-subtitle', text: 'Your presets' }));
    for (const preset of this.state.custom_presets) {
      const selected = this.activePreset === preset.id;
      const row = el('div', { class: `studio-custom-row${selected ? ' is-active' : ''}`, 'data-custom-preset': preset.id });
      const name = el('button', {
        type: 'button', class: 'studio-custom-name', 'aria-pressed': String(selected),
        onclick: () => this.applyPreset(preset.id, preset.config),
      }, preset.name);
      row.append(name,
        el('button', { type: 'button', class: 'btn btn-ghost btn-sm', title: 'Store the current options in this preset',
          onclick: () => this.updatePreset(preset, preset.name) }, 'Update'),
        el('button', { type: 'button', class: 'btn btn-ghost btn-sm', onclick: () => this.renamePreset(preset, row) }, 'Rename'),
        el('button', { type: 'button', class: 'btn btn-ghost btn-sm text-danger', onclick: () => this.deletePreset(preset) }, 'Delete'));
      custom.append(row);
    }
  }

  applyPreset(id, config) {
    const days = this.config ? this.config.layout.selected_days : [];
    this.config = clone(config);
    // A preset changes how the plan looks, not which days the dietitian picked.
    this.config.layout.selected_days = days;
    this.activePreset = id;
    this.modified = false;
    this.fieldErrors.clear();
    this.renderPresets();
    this.renderOptions();
    this.dirtySettings = true;
    this.schedulePreview(0);
  }

  presetError(message) {
    this.q('[data-preset-error]').textContent = message;
  }

  async savePreset() {
    const input = this.q('#studio-preset-name');
    const name = input.value.replace(/\s+/g, ' ').trim();
    if (!name) { this.presetError('Enter a name for the preset.'); input.focus(); return; }
    if (charCount(name) > PRESET_NAME_MAX) { this.presetError('Preset name must be at most 80 characters.'); return; }
    if (this.hasFieldErrors()) { this.presetError('Correct the options marked in red first.'); return; }
    try {
      const answer = await requestJson(this.urls.presetsUrl, { method: 'POST', body: { name, config: this.config }, quiet: true });
      this.state.custom_presets.push(answer.preset);
      this.state.custom_presets.sort((a, b) => a.name.localeCompare(b.name, undefined, { sensitivity: 'accent' }) || a.id - b.id);
      this.activePreset = answer.preset.id;
      input.value = '';
      this.presetError('');
      this.renderPresets();
      showNotice(`Preset “${answer.preset.name}” saved.`, 'success');
    } catch (error) {
      this.presetError(error.message);
    }
  }

  async updatePreset(preset, name) {
    try {
      const answer = await requestJson(`${this.urls.presetsUrl}/${preset.id}`,
        { method: 'PUT', body: { name, config: this.config }, quiet: true });
      Object.assign(preset, answer.preset);
      this.presetError('');
      this.renderPresets();
      showNotice(`Preset “${answer.preset.name}” updated.`, 'success');
      return true;
    } catch (error) {
      this.presetError(error.message);
      return false;
    }
  }

  renamePreset(preset, row) {
    const input = el('input', { class: 'input input-sm', value: preset.name, maxlength: PRESET_NAME_MAX, 'aria-label': 'New preset name' });
    const save = async () => {
      const name = input.value.replace(/\s+/g, ' ').trim();
      if (!name) { this.presetError('Enter a name for the preset.'); return; }
      // Renaming keeps what the preset holds.
      try {
        const answer = await requestJson(`${this.urls.presetsUrl}/${preset.id}`,
          { method: 'PUT', body: { name, config: preset.config }, quiet: true });
        Object.assign(preset, answer.preset);
        this.presetError('');
        this.renderPresets();
      } catch (error) {
        this.presetError(error.message);
        input.focus();
      }
    };
    input.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') { event.preventDefault(); save(); }
      if (event.key === 'Escape') { event.preventDefault(); event.stopPropagation(); this.renderPresets(); }
    });
    row.replaceChildren(input,
      el('button', { type: 'button', class: 'btn btn-secondary btn-sm', onclick: save }, 'Save'),
      el('button', { type: 'button', class: 'btn btn-ghost btn-sm', onclick: () => this.renderPresets() }, 'Cancel'));
    input.focus();
    input.select();
  }

  async deletePreset(preset) {
    if (!window.confirm(`Delete the preset “${preset.name}”?`)) return;
    try {
      await requestJson(`${this.urls.presetsUrl}/${preset.id}/delete`, { method: 'DELETE', quiet: true });
      this.state.custom_presets = this.state.custom_presets.filter((p) => p.id !== preset.id);
      if (this.activePreset === preset.id) this.activePreset = null;
      this.presetError('');
      this.renderPresets();
    } catch (error) {
      this.presetError(error.message);
    }
  }

  // ---- options ----

  renderOptions() {
    const host = this.q('[data-option-groups]');
    host.replaceChildren();
    this.controls.clear();
    for (const group of GROUPS) {
      const section = el('details', { class: 'studio-group', open: group.title === 'Layout' || group.title === 'Days' || undefined });
      section.append(el('summary', { class: 'studio-group-title', text: group.title }));
      const body = el('div', { class: 'studio-fields' });
      if (group.special === 'days') this.renderDays(body);
      else if (group.special === 'sections') this.renderSections(body);
      else if (group.special === 'client_fields') this.renderClientFields(body);
      else for (const field of group.fields) body.append(this.renderField(field));
      section.append(body);
      host.append(section);
    }
    this.refreshDisabled();
  }

  renderField(field) {
    const id = `studio-${field.section}-${field.key}`;
    const value = this.config[field.section][field.key];
    const wrap = el('div', { class: `studio-field studio-field-${field.type}`, 'data-field': `${field.section}.${field.key}` });
    const error = el('div', { class: 'field-error', id: `${id}-error`, 'aria-live': 'polite' });
    const set = (v) => this.setValue(field, v);
    let control;
    if (field.type === 'check') {
      control = el('input', { type: 'checkbox', id, checked: Boolean(value) || undefined, onchange: (e) => set(e.target.checked) });
      wrap.append(el('label', { class: 'check', for: id }, control, el('span', { text: field.label })));
    } else if (field.type === 'select') {
      control = el('select', { class: 'select select-sm', id, onchange: (e) => set(e.target.value) });
      for (const [v, label] of field.options) control.append(el('option', { value: v, selected: v === value || undefined, text: label }));
      wrap.append(el('label', { class: 'studio-label', for: id, text: field.label }), control);
    } else if (field.type === 'segmented') {
      control = el('div', { class: 'segmented', role: 'radiogroup', 'aria-label': field.label, id });
      for (const [v, label] of field.options) {
        control.append(el('button', {
          type: 'button', role: 'radio', 'aria-checked': String(v === value), 'data-value': v,
          onclick: () => {
            control.querySelectorAll('[role=radio]').forEach((b) => b.setAttribute('aria-checked', String(b.dataset.value === v)));
            set(v);
          },
        }, label));
      }
      wrap.append(el('span', { class: 'studio-label', text: field.label }), control);
    } else if (field.type === 'colour') {
      const text = el('input', { class: 'input input-sm studio-hex', id, value, maxlength: 7, spellcheck: 'false', 'aria-describedby': error.id });
      const swatch = el('input', { type: 'color', value: /^#[0-9a-f]{6}$/i.test(value) ? value : '#0c7c90', 'aria-label': `${field.label} picker` });
      const apply = (v, from) => {
        if (/^#[0-9a-fA-F]{6}$/.test(v)) {
          this.fieldError(field, '', error, text);
          if (from !== swatch) swatch.value = v.toLowerCase();
          if (from !== text) text.value = v.toLowerCase();
          set(v.toLowerCase());
        } else {
          this.fieldError(field, 'Enter a colour as # and six hexadecimal digits, like #0c7c90.', error, text);
        }
      };
      swatch.addEventListener('input', () => apply(swatch.value, swatch));
      text.addEventListener('input', () => apply(text.value.trim(), text));
      control = text;
      wrap.append(el('label', { class: 'studio-label', for: id, text: field.label }), el('div', { class: 'cluster studio-colour' }, swatch, text));
    } else if (field.type === 'range') {
      const out = el('output', { for: id, text: `${value}${field.unit}` });
      control = el('input', {
        type: 'range', id, min: field.min, max: field.max, step: field.step, value,
        oninput: (e) => { out.textContent = `${e.target.value}${field.unit}`; set(Number(e.target.value)); },
      });
      wrap.append(el('label', { class: 'studio-label', for: id }, field.label, ' ', out), control);
    } else {
      const counter = el('span', { class: 'text-small text-muted studio-count' });
      const update = (v) => {
        const n = charCount(v.trim());
        counter.textContent = `${n}/${field.max}`;
        if (n === 0) this.fieldError(field, 'This text cannot be empty.', error, control);
        else if (n > field.max) this.fieldError(field, `Keep this to ${field.max} characters or fewer.`, error, control);
        else { this.fieldError(field, '', error, control); set(v.trim()); }
      };
      control = el(field.type === 'textarea' ? 'textarea' : 'input', {
        class: field.type === 'textarea' ? 'textarea' : 'input input-sm', id, rows: field.type === 'textarea' ? 3 : undefined,
        'aria-describedby': error.id, oninput: (e) => update(e.target.value),
      });
      control.value = value;
      wrap.append(el('label', { class: 'studio-label', for: id }, field.label, ' ', counter), control);
      counter.textContent = `${charCount(String(value))}/${field.max}`;
    }
    wrap.append(error);
    this.controls.set(`${field.section}.${field.key}`, { field, control, wrap });
    return wrap;
  }

  fieldError(field, message, node, control) {
    const key = `${field.section}.${field.key}`;
    node.textContent = message;
    if (message) this.fieldErrors.set(key, message); else this.fieldErrors.delete(key);
    if (control) control.setAttribute('aria-invalid', message ? 'true' : 'false');
    node.closest('.studio-field')?.classList.toggle('has-error', Boolean(message));
    this.updateDownloadState();
  }

  hasFieldErrors() { return this.fieldErrors.size > 0; }

  updateDownloadState() {
    this.q('[data-studio-download]').disabled = this.hasFieldErrors();
  }

  renderDays(body) {
    const days = this.state.plan.days;
    const selected = new Set(this.config.layout.selected_days);
    const all = el('input', { type: 'checkbox', id: 'studio-all-days', checked: selected.size === 0 || undefined });
    const grid = el('div', { class: 'studio-days', role: 'group', 'aria-label': 'Days to export' });
    const boxes = [];
    const sync = () => {
      const chosen = boxes.filter((b) => b.checked).map((b) => Number(b.value));
      // Every day ticked means the same as none: all days, also when the plan grows later.
      this.config.layout.selected_days = chosen.length === days ? [] : chosen;
      all.checked = this.config.layout.selected_days.length === 0;
      this.changed();
    };
    for (let n = 1; n <= days; n += 1) {
      const box = el('input', { type: 'checkbox', value: n, id: `studio-day-${n}`, checked: selected.size === 0 || selected.has(n) || undefined, onchange: () => {
        if (!boxes.some((b) => b.checked)) box.checked = true; // at least one day
        sync();
      } });
      boxes.push(box);
      grid.append(el('label', { class: 'studio-day', for: box.id }, box, el('span', { text: String(n) })));
    }
    all.addEventListener('change', () => {
      for (const b of boxes) b.checked = true;
      sync();
    });
    body.append(el('label', { class: 'check', for: all.id }, all, el('span', { text: 'All days' })), grid);
  }

  renderSections(body) {
    const list = el('ol', { class: 'studio-sections' });
    const draw = () => {
      list.replaceChildren();
      const order = this.config.content.section_order;
      const enabled = new Set(this.config.content.enabled_sections);
      order.forEach((key, index) => {
        const id = `studio-section-${key}`;
        const box = el('input', { type: 'checkbox', id, checked: enabled.has(key) || undefined, disabled: key === 'meal_plan' || undefined,
          onchange: (e) => {
            const on = new Set(this.config.content.enabled_sections);
            if (e.target.checked) on.add(key); else on.delete(key);
            on.add('meal_plan');
            this.config.content.enabled_sections = this.config.content.section_order.filter((k) => on.has(k));
            this.changed();
          } });
        const move = (delta) => {
          const next = [...order];
          const to = index + delta;
          if (to < 0 || to >= next.length) return;
          [next[index], next[to]] = [next[to], next[index]];
          this.config.content.section_order = next;
          this.config.content.enabled_sections = next.filter((k) => this.config.content.enabled_sections.includes(k));
          draw();
          this.changed();
        };
        list.append(el('li', { class: 'studio-section' },
          el('label', { class: 'check', for: id }, box, el('span', { text: SECTION_LABELS[key] || key })),
          el('span', { class: 'studio-move' },
            el('button', { type: 'button', class: 'btn btn-ghost btn-icon btn-sm', 'aria-label': `Move ${SECTION_LABELS[key]} up`, disabled: index === 0 || undefined, onclick: () => move(-1) }, '↑'),
            el('button', { type: 'button', class: 'btn btn-ghost btn-icon btn-sm', 'aria-label': `Move ${SECTION_LABELS[key]} down`, disabled: index === order.length - 1 || undefined, onclick: () => move(1) }, '↓'))));
      });
    };
    draw();
    body.append(list, el('p', { class: 'text-small text-muted', text: 'The meal plan is always included; its general instructions follow it.' }));
  }

  renderClientFields(body) {
    const grid = el('div', { class: 'studio-client-fields' });
    for (const [key, label] of Object.entries(CLIENT_FIELD_LABELS)) {
      const id = `studio-client-${key}`;
      const box = el('input', { type: 'checkbox', id, checked: this.config.content.client_fields.includes(key) || undefined,
        onchange: (e) => {
          const chosen = new Set(this.config.content.client_fields);
          if (e.target.checked) chosen.add(key); else chosen.delete(key);
          // Fields keep the order the form lists them in.
          this.config.content.client_fields = Object.keys(CLIENT_FIELD_LABELS).filter((k) => chosen.has(k));
          this.changed();
        } });
      grid.append(el('label', { class: 'check', for: id }, box, el('span', { text: label })));
    }
    body.append(grid);
  }

  setValue(field, value) {
    this.config[field.section][field.key] = value;
    // Under such a preset another "Meal plan as" would change nothing on the page: the options
    // become the dietitian's own, so the mode chosen is the one printed.
    if (field.section === 'layout' && field.key === 'mode' && LAYOUT_PRESETS[this.config.preset_key]
        && LAYOUT_PRESETS[this.config.preset_key] !== value) {
      this.config.preset_key = 'custom';
    }
    const typed = field.type === 'text' || field.type === 'textarea' || field.type === 'colour' || field.type === 'range';
    if (field.section === 'content' && field.key === 'nutrition_mode' && value === 'none') {
      for (const flag of NUMBER_FLAGS) this.config.content[flag] = false;
      this.syncChecks();
    } else if (field.section === 'content' && field.key === 'nutrition_mode' && !this.config.content.nutrition_numbers) {
      this.config.content.nutrition_numbers = true;
      this.config.content.show_day_totals = true;
      this.syncChecks();
    }
    if (field.section === 'branding' && field.key === 'logo_scale') {
      this.config.branding.logo_size = value < 85 ? 'small' : value > 120 ? 'large' : 'medium';
    }
    this.refreshDisabled();
    this.changed(typed ? TYPING_DELAY_MS : PREVIEW_DELAY_MS);
  }

  syncChecks() {
    for (const { field, control } of this.controls.values()) {
      if (field.type === 'check') control.checked = Boolean(this.config[field.section][field.key]);
    }
  }

  // Options that have no effect in the current choice are shown disabled.
  refreshDisabled() {
    const noNumbers = this.config.content.nutrition_mode === 'none';
    for (const { field, control, wrap } of this.controls.values()) {
      let off = false;
      if (field.numbers) off = noNumbers;
      if (field.key === 'logo_scale') off = !this.config.branding.show_logo;
      if (field.key === 'signature_label') off = !this.config.branding.show_signature_line;
      if (field.key === 'disclaimer_text') off = !this.config.branding.show_disclaimer;
      if (control && 'disabled' in control) control.disabled = off;
      wrap.classList.toggle('is-disabled', off);
    }
  }

  changed(delay = PREVIEW_DELAY_MS) {
    this.modified = true;
    this.dirtySettings = true;
    if (this.activePreset !== null) {
      this.q(`[data-preset="${this.activePreset}"]`)?.classList.add('is-modified');
    }
    this.schedulePreview(delay);
  }

  // ---- preview ----

  setStatus(text) { this.q('[data-preview-status]').textContent = text; }
  setError(text) { this.q('[data-studio-error]').textContent = text; }

  schedulePreview(delay) {
    clearTimeout(this.previewTimer);
    // What is on screen no longer matches the options from this moment on.
    const seq = ++this.previewSeq;
    this.q('.studio-preview').classList.add('is-stale');
    if (this.hasFieldErrors()) {
      this.setStatus('Preview waits for the options marked in red.');
      return;
    }
    this.setStatus('Preview out of date…');
    this.previewTimer = setTimeout(() => this.renderPreview(seq), delay);
  }

  async loadPdfjs() {
    if (!this.pdfjs) {
      this.pdfjs = import(this.urls.pdfjsUrl).then((lib) => {
        lib.GlobalWorkerOptions.workerSrc = this.urls.pdfjsWorkerUrl;
        // One worker for every preview: starting a worker per document costs more than the
        // whole rendering of a page.
        this.pdfWorker = new lib.PDFWorker();
        return lib;
      });
    }
    return this.pdfjs;
  }

  async renderPreview(seq) {
    if (this.previewAbort) this.previewAbort.abort();
    const abort = new AbortController();
    this.previewAbort = abort;
    const pane = this.q('.studio-preview');
    const progress = this.q('[data-preview-progress]');
    progress.hidden = false;
    pane.setAttribute('aria-busy', 'true');
    this.setStatus('Updating preview…');
    try {
      const [lib, response] = await Promise.all([
        this.loadPdfjs(),
        fetch(this.urls.previewUrl, {
          method: 'POST', credentials: 'same-origin', signal: abort.signal,
          headers: { 'Content-Type': 'application/json', Accept: 'application/pdf, application/json' },
          body: JSON.stringify({ config: this.config }),
        }),
      ]);
      if (!response.ok) {
        const answer = await response.json().catch(() => null);
        throw new Error(answer?.error || `The preview could not be made (status ${response.status}).`);
      }
      const layout = response.headers.get('X-Export-Layout') || '';
      const bytes = new Uint8Array(await response.arrayBuffer());
      if (seq !== this.previewSeq) return; // options changed meanwhile: a newer preview is on its way
      const doc = await lib.getDocument({ data: bytes, isEvalSupported: false, worker: this.pdfWorker }).promise;
      const host = this.q('[data-preview-canvas]');
      const width = Math.max(240, host.clientWidth - 24);
      const ratio = window.devicePixelRatio || 1;
      const drawPage = async (n) => {
        const page = await doc.getPage(n);
        const base = page.getViewport({ scale: 1 });
        const viewport = page.getViewport({ scale: (width / base.width) * ratio });
        const canvas = el('canvas', { class: 'studio-page', width: Math.floor(viewport.width), height: Math.floor(viewport.height), 'aria-label': `Page ${n}` });
        canvas.style.width = `${Math.floor(viewport.width / ratio)}px`;
        await page.render({ canvasContext: canvas.getContext('2d'), viewport }).promise;
        return canvas;
      };
      // The first page replaces the old preview as soon as it is drawn; the others follow it.
      const firstPage = await drawPage(1);
      if (seq !== this.previewSeq) { doc.destroy(); return; }
      const scroll = host.scrollTop;
      host.replaceChildren(firstPage);
      host.dataset.layout = layout;
      pane.classList.remove('is-stale');
      this.q('[data-preview-pages]').textContent = `${doc.numPages} ${doc.numPages === 1 ? 'page' : 'pages'}`;
      // Said before the download: the Week Overview promises one page, and this week needs more.
      this.setStatus(layout === 'week_overview' && doc.numPages > 1
        ? `Preview is up to date. This week does not fit one page: it takes ${doc.numPages}.`
        : 'Preview is up to date');
      this.setError('');
      progress.hidden = true;
      pane.setAttribute('aria-busy', 'false');
      for (let n = 2; n <= doc.numPages; n += 1) {
        const canvas = await drawPage(n);
        if (seq !== this.previewSeq) break;
        host.append(canvas);
      }
      host.scrollTop = scroll;
      doc.destroy();
    } catch (error) {
      if (error.name === 'AbortError' || seq !== this.previewSeq) return;
      this.setStatus('Preview out of date');
      this.setError(error.message);
    } finally {
      if (seq === this.previewSeq) {
        progress.hidden = true;
        pane.setAttribute('aria-busy', 'false');
      }
    }
  }

  // ---- download ----

  async download() {
    if (this.hasFieldErrors()) return;
    const button = this.q('[data-studio-download]');
    button.disabled = true;
    this.setError('');
    try {
      const response = await fetch(this.urls.downloadUrl, {
        method: 'POST', credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json', Accept: 'application/pdf, application/json' },
        body: JSON.stringify({ config: this.config }),
      });
      if (!response.ok) {
        const answer = await response.json().catch(() => null);
        throw new Error(answer?.error || `The PDF could not be made (status ${response.status}).`);
      }
      const blob = await response.blob();
      const name = fileNameOf(response.headers.get('Content-Disposition'), 'Diet Plan.pdf');
      const url = URL.createObjectURL(blob);
      const link = el('a', { href: url, download: name, hidden: true });
      document.body.append(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(url), 60000);
      this.dirtySettings = false; // the download stored these options
      showNotice(`Downloaded “${name}”.`, 'success');
    } catch (error) {
      this.setError(error.message);
    } finally {
      this.updateDownloadState();
    }
  }
}

const dialog = document.getElementById('export-studio');
if (dialog) {
  const studio = new ExportStudio(dialog);
  document.addEventListener('click', (event) => {
    const opener = event.target.closest('[data-export-studio-open]');
    if (!opener) return;
    event.preventDefault();
    studio.open();
  });
  window.quorvinaExportStudio = studio;
}
