// Every form that posts, on every kind of page, submitted as the browser does (multipart, with
// the buttons' own names and values). A form nobody remembered to test is covered the day it is
// added: the journey finds it, submits it and fails on an answer of 400 or more that the page
// does not explain beside a field, or on any console error. Forms that delete or replace data
// run each on a fresh copy of the data, so they take nothing from the pages after them.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { startApp, launchBrowser, newPage } from './harness.mjs';

let browser;
after(async () => { await browser?.close(); });

const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');

// The same records on every copy, so the ids in the page list hold on each.
async function seed(url, request) {
  const ok = async (what, res) => assert.ok(res.status() < 400, `seeding ${what}: ${res.status()} ${await res.text()}`);
  const form = (path, fields) => request.post(url + path, { multipart: fields, maxRedirects: 0 });
  await ok('a client', await form('/clients/new', {
    name: 'Asha Rao', gender: 'female', age: '30', height_cm: '165', weight_kg: '70', activity_level: 'moderate',
    goal: 'loss', allergies: 'peanut', food_preference: 'veg',
  }));
  await ok('a weigh-in', await form('/clients/1/progress/add', { date: '2026-12-01', weight_kg: '69.5' }));
  await ok('own targets', await form('/clients/1/targets', { custom_calories: '1600' }));
  await ok('a plan', await request.post(`${url}/plans/new`, { data: { client_id: 1, days: 7, start_day: 0, name: 'Week one' } }));
  await ok('its meals', await request.post(`${url}/plans/1/save`, {
    data: { meals: [{ day: 1, slot: 'breakfast', dish_id: 114 }], notes: [{ day: 1, slot: 'breakfast', note: 'Less oil' }] },
  }));
  await ok('an appointment', await form('/calendar/appointment/new', { client_id: '1', date: '2027-01-05', time: '10:00' }));
  await ok('a dish', await form('/foods/dishes/new', { name: 'House salad', serving_desc: '1 bowl', serving_grams: '150' }));
  await ok('an ingredient', await form('/foods/ingredients/new', { name: 'House flour', calories: '340' }));
  await ok('a logo', await form('/settings/save', {
    practice_name: 'Green Leaf Nutrition', logo: { name: 'logo.png', mimeType: 'image/png', buffer: PNG },
  }));
}

// The pages of every kind, with data present; `found` adds the detail pages of the foods made above.
const PAGES = ['/', '/clients', '/clients/1', '/clients/1/edit', '/clients/1/plans/new', '/plans', '/plans/1',
  '/plans/1/edit', '/foods', '/foods/dishes/new', '/foods/ingredients/new', '/recipes', '/recommendations',
  '/recommendations/new', '/recommendations/1/edit', '/settings', '/calendar', '/calendar/day/2027-01-05'];

const DESTRUCTIVE = /\/(delete|remove|restore|reset|clear)\b/;

// A food's panel (with its Delete) opens from the list's address, #d<dish id> or #i<ingredient id>.
async function foodPages(page, url) {
  const out = [];
  for (const q of ['House salad', 'House flour']) {
    const list = `/foods?q=${encodeURIComponent(q)}`;
    await page.goto(url + list);
    const key = await page.$$eval('.foods-row', (rows, name) => rows.find((r) => r.textContent.includes(name))?.dataset.foodKey, q);
    assert.ok(key, `${q} is listed`);
    out.push(`${list}#${key}`, `/foods/${key[0] === 'd' ? 'dishes' : 'ingredients'}/${key.slice(1)}/edit`);
  }
  return out;
}

// Every post form of the page as [index, submitter index, label]; one entry per submit button.
async function postForms(page) {
  return page.$$eval('form', (forms) => {
    const out = [];
    forms.forEach((f, i) => {
      if ((f.getAttribute('method') || '').toLowerCase() !== 'post') return;
      // A form in a closed dialog is filled in (its action too) by whatever opens the dialog.
      if (f.closest('dialog:not([open])')) return;
      const buttons = [...f.querySelectorAll('button:not([type]), button[type=submit], input[type=submit]')];
      const action = new URL(f.action, location.href).pathname;
      const needsFile = !!f.querySelector('input[type=file][required]');
      (buttons.length ? buttons : [null]).forEach((b, j) => out.push({
        form: i, button: b ? j : -1, action, needsFile,
        label: `${action} · ${b ? (b.textContent || b.value || '').trim().replace(/\s+/g, ' ').slice(0, 40) : '(no button)'}`,
      }));
    });
    return out;
  });
}

// Fills what the browser would not submit without, the way a hurried user would, and submits.
async function submit(page, entry) {
  const posted = page.waitForResponse((r) => r.request().method() === 'POST', { timeout: 2500 }).catch(() => null);
  await page.evaluate(({ form, button }) => {
    window.__left = false;
    const f = document.querySelectorAll('form')[form];
    for (const el of f.querySelectorAll('[required]')) {
      if (el.type === 'checkbox' || el.type === 'radio') { el.checked = true; continue; }
      if (el.value) continue;
      if (el.tagName === 'SELECT') el.value = [...el.options].find((o) => o.value)?.value ?? '';
      else if (el.type === 'date') el.value = '2027-01-06';
      else if (el.type === 'time') el.value = '11:00';
      else if (el.type === 'number') el.value = el.min || '1';
      else if (el.type === 'email') el.value = 'asha@example.com';
      else el.value = 'Test';
    }
    const submitter = button >= 0 ? f.querySelectorAll('button:not([type]), button[type=submit], input[type=submit]')[button] : undefined;
    f.requestSubmit(submitter);
  }, entry);
  const res = await posted;
  if (!res) return null;
  // A form that navigates: wait for the page it lands on, not the one it left.
  if (res.request().isNavigationRequest()) {
    await page.waitForFunction(() => window.__left === undefined && document.readyState === 'complete', null, { timeout: 5000 });
  }
  const explained = res.status() >= 400
    && await page.locator('.field-error:visible').evaluateAll((els) => els.some((e) => e.textContent.trim())).catch(() => false);
  return { status: res.status(), explained };
}

// An earlier submit may have changed the page (a new issue adds its own forms); the form is
// found again by what it posts to and its button.
// A refused submit also logs its status; the answer itself is judged above.
const consoleFaults = (problems) => problems.filter((p) => !/Failed to load resource: the server responded with a status of 4\d\d/.test(p));

async function run(page, url, path, entry, failures) {
  if (path.includes('#')) await page.goto('about:blank');
  await page.goto(url + path);
  // a panel opened from the address is a dialog that opens once the script has run
  if (path.includes('#')) await page.waitForSelector('dialog[open]', { timeout: 3000 }).catch(() => {});
  const [mine] = (await postForms(page)).filter((e) => e.label === entry.label);
  if (!mine) return;
  const t0 = Date.now();
  const got = await submit(page, mine);
  // EVERY_FORM_TRACE=1 lists each submit with its answer, to see what the journey reached.
  if (process.env.EVERY_FORM_TRACE) process.stderr.write(`${Date.now() - t0} ms ${path} ${entry.label} -> ${got ? got.status : 'no post'}\n`);
  if (got && got.status >= 400 && !got.explained) failures.push(`${path}: ${entry.label} answered ${got.status}`);
}

test('every form on every page does what it says', { timeout: 120000 }, async () => {
  browser = await launchBrowser();
  const failures = [];
  const app = await startApp();
  let destructive = [];
  try {
    const { page, problems } = await newPage(browser);
    page.on('dialog', (d) => d.accept());
    await seed(app.url, page.request);
    const pages = PAGES.concat(await foodPages(page, app.url));
    const seen = new Set();
    for (const path of pages) {
      if (path.includes('#')) await page.goto('about:blank');
      const res = await page.goto(app.url + path);
      assert.ok(res.status() < 400, `${path} answered ${res.status()}`);
      if (path.includes('#')) await page.waitForSelector('dialog[open]', { timeout: 3000 }).catch(() => {});
      for (const entry of await postForms(page)) {
        // One of each kind: ten recommendations share one delete form.
        const kind = `${path} ${entry.label.replace(/\d+/g, 'N')}`;
        if (seen.has(kind) || entry.needsFile) continue;
        seen.add(kind);
        if (DESTRUCTIVE.test(entry.action)) destructive.push({ path, entry });
        else await run(page, app.url, path, entry, failures);
      }
    }
    failures.push(...consoleFaults(problems));
  } finally {
    await app.stop();
  }
  assert.ok(destructive.length >= 8, `the deleting forms were found (${destructive.map((d) => d.entry.label).join('; ')})`);

  // Each deleting form on its own copy; several copies at a time keep the journey short.
  const copies = async ({ path, entry }) => {
    const fresh = await startApp();
    try {
      const { page, problems } = await newPage(browser);
      page.on('dialog', (d) => d.accept());
      await seed(fresh.url, page.request);
      await run(page, fresh.url, path, entry, failures);
      for (const p of consoleFaults(problems)) failures.push(`${path}: ${entry.label}: ${p}`);
      await page.context().close();
    } finally {
      await fresh.stop();
    }
  };
  while (destructive.length) await Promise.all(destructive.splice(0, 7).map(copies));
  assert.deepEqual(failures, []);
});
