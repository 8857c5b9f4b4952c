// What a plan must not do quietly: put a food the client cannot eat in it, lose a note the page
// did not show, keep a note for foods that are gone, or take an amount the builder refuses.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startApp, launchBrowser, newPage } from './harness.mjs';

let app;
let browser;

before(async () => {
  app = await startApp();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

const LEMON_RICE = 114;  // INDB: its own record has no ingredient lines, its recipe has groundnut

// A client and a plan, filled through the builder's own save; returns the plan id.
async function planFor(page, client, save, name = '') {
  const made = await page.request.post(`${app.url}/clients/new`, { form: client, maxRedirects: 0 });
  assert.equal(made.status(), 302);
  const clientId = Number(made.headers().location.match(/clients\/(\d+)/)[1]);
  const plan = await page.request.post(`${app.url}/plans/new`, { data: { client_id: clientId, days: 7, start_day: 0, name } });
  const planId = Number((await plan.json()).redirect.match(/plans\/(\d+)/)[1]);
  if (save) assert.equal((await page.request.post(`${app.url}/plans/${planId}/save`, { data: save })).status(), 200);
  return planId;
}

async function openBuilder(page, planId) {
  await page.goto(`${app.url}/plans/${planId}/edit`);
  await page.locator('#builder[data-ready="1"]').waitFor();
}

async function search(page, query) {
  await page.fill('#picker-q', query);
  await page.locator(`#picker-results[data-settled="${query}"]`).waitFor();
}

test('a vegetarian client with a peanut allergy: the picker starts on veg, flags the INDB dish and asks before meat', async () => {
  const { page, problems } = await newPage(browser);
  const planId = await planFor(page, { name: 'Lakshmi Iyer', gender: 'female', age: '41', food_preference: 'veg', allergies: 'peanut',
                                       medical_condition: 'Type 2 diabetes' });
  await openBuilder(page, planId);
  await page.locator('.slot[data-slot="lunch"] [data-action="add"]').click();
  assert.equal(await page.isChecked('#picker-veg'), true, 'Veg only is on for a vegetarian');

  await search(page, 'lemon rice');
  const row = page.locator(`#pick-${LEMON_RICE}`);
  assert.match(await row.innerText(), /Allergy: peanut/, 'the INDB dish is flagged from its recipe');
  await search(page, 'gulab jamun');
  assert.match(await page.locator('#pick-324').innerText(), /Avoid/, 'a sweet is marked for a diabetic client');

  await page.uncheck('#picker-veg');
  await search(page, 'chicken sandwich');
  const asked = [];
  page.once('dialog', (d) => { asked.push(d.message()); d.dismiss(); });
  await page.locator('#picker-results .picker-row').first().click();
  assert.equal(asked.length, 1);
  assert.match(asked[0], /Lakshmi Iyer.*Vegetarian.*Chicken sandwich/);
  assert.equal(await page.locator('.slot[data-slot="lunch"] .item').count(), 0, 'declined, nothing added');

  page.once('dialog', (d) => { asked.push(d.message()); d.accept(); });
  await page.locator('#picker-results .picker-row').first().click();
  await page.locator('#picker-added', { hasText: 'Added' }).waitFor();
  await page.locator('#picker-results .picker-row').first().click();  // once said yes, not asked again
  assert.equal(asked.length, 2);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.slot[data-slot="lunch"] .item').count(), 2);
  assert.deepEqual(problems, []);
});

test('a note on a switched-off slot is shown and kept; clearing a meal clears its note, with undo', async () => {
  const { page, problems } = await newPage(browser);
  const planId = await planFor(page, { name: 'Ravi Kumar' }, {
    meals: [{ day: 1, slot: 'breakfast', dish_id: LEMON_RICE }],
    notes: [{ day: 1, slot: 'bedtime', note: 'Warm turmeric milk' }, { day: 1, slot: 'breakfast', note: 'Add lots of vegetables' }],
  });
  await openBuilder(page, planId);
  assert.equal(await page.inputValue('.slot[data-slot="bedtime"] .slot-note'), 'Warm turmeric milk');

  await page.fill('#guidelines', 'Walk after dinner');
  await Promise.all([page.waitForResponse((r) => r.url().endsWith('/save') && r.status() === 200), page.click('#save-btn')]);
  await openBuilder(page, planId);
  assert.equal(await page.inputValue('.slot[data-slot="bedtime"] .slot-note'), 'Warm turmeric milk', 'the save kept it');

  const breakfast = page.locator('.slot[data-slot="breakfast"]');
  await breakfast.locator('[data-menu-toggle]').click();
  await breakfast.locator('[data-action="clear-slot"]').click();
  assert.equal(await page.inputValue('.slot[data-slot="breakfast"] .slot-note'), '');
  await page.click('#undo-btn');
  assert.equal(await page.inputValue('.slot[data-slot="breakfast"] .slot-note'), 'Add lots of vegetables');
  assert.equal(await page.locator('.slot[data-slot="breakfast"] .item').count(), 1);

  await page.click('[data-action="copy-day"]');
  await page.check('#copy-days input[value="2"]');
  await page.click('#copy-form button[value="copy"]');
  assert.match(await page.locator('.notices, .toast-region, [role="status"]').last().innerText(), /with the meal notes/);
  assert.deepEqual(problems, []);
});

test('the plan view quick edit refuses what the builder refuses, in the same words', async () => {
  const { page, problems } = await newPage(browser);
  const planId = await planFor(page, { name: 'Meena Shah' }, {
    meals: [{ day: 1, slot: 'lunch', dish_id: LEMON_RICE, measure_label: 'Custom grams', measure_quantity: 1, measure_grams: 150, measure_unit: 'g' }],
  });
  await page.goto(`${app.url}/plans/${planId}`);
  await page.click('#quick-edit');
  await page.fill('.view-portion input[type=number]', '6000');
  let posted = false;
  page.on('request', (r) => { if (r.method() === 'POST') posted = true; });
  await page.click('#quick-save');
  await page.locator('.notice-text', { hasText: 'At most 5000 g in one item.' }).waitFor();
  assert.equal(posted, false, 'nothing was sent');
  assert.deepEqual(problems, []);
});

test('an item in servings takes at most 1000 of them, and the quick edit says so before sending', async () => {
  const { page, problems } = await newPage(browser);
  const planId = await planFor(page, { name: 'Ravi Iyer' }, {
    meals: [{ day: 1, slot: 'lunch', dish_id: LEMON_RICE, servings: 1 }],
  });
  await page.goto(`${app.url}/plans/${planId}`);
  await page.click('#quick-edit');
  await page.fill('.view-portion input[type=number]', '1e300');
  let posted = false;
  page.on('request', (r) => { if (r.method() === 'POST') posted = true; });
  await page.click('#quick-save');
  await page.locator('.notice-text', { hasText: 'At most 1000 servings in one item.' }).waitFor();
  assert.equal(posted, false, 'nothing was sent');
  assert.deepEqual(problems, []);
});

test('"Send a test email" can be pressed again after its answer', async () => {
  const { page, problems } = await newPage(browser);
  await page.goto(`${app.url}/settings`);
  for (let i = 0; i < 2; i++) {
    await Promise.all([page.waitForResponse((r) => r.url().endsWith('/settings/digest/test')), page.click('#digest-test')]);
    await page.waitForFunction(() => !document.getElementById('digest-test').disabled);
  }
  assert.notEqual((await page.locator('#digest-status').innerText()).trim(), '');
  // The local profile answers 409 (sign in first); only that refusal may show in the console.
  assert.deepEqual(problems.filter((p) => !/status of 409/.test(p)), []);
});

test('names without spaces wrap or shorten instead of widening the builder, the plan list and the print', async () => {
  const { page, problems } = await newPage(browser);
  const planId = await planFor(page, { name: `Venkatasubramaniam${'x'.repeat(60)}` }, null, `Plan${'y'.repeat(110)}`);
  for (const width of [1024, 1366]) {
    await page.setViewportSize({ width, height: 800 });
    for (const path of [`/plans/${planId}/edit`, '/plans', `/plans/${planId}/print`]) {
      await page.goto(app.url + path);
      const wide = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(wide <= 0, `${path} at ${width} px is ${wide} px too wide`);
    }
  }
  assert.deepEqual(problems, []);
});
