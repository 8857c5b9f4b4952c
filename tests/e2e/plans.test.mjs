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

async function addClient(page, name) {
  const res = await page.request.post(`${app.url}/clients/new`, {
    form: {
      name, gender: 'female', age: '52', height_cm: '158', weight_kg: '74', activity_level: 'light',
      goal: 'loss', selected_conditions: 'Type 2 Diabetes', conditions_present: '1',
    },
    maxRedirects: 0,
  });
  assert.equal(res.status(), 302);
}

async function dayKcal(page) {
  return (await page.locator('#analysis [data-total="calories"]').innerText()).trim();
}

// Adds the first picker hit for `query` to the slot and returns its name.
async function pick(page, slot, query) {
  await page.locator(`.slot[data-slot="${slot}"] [data-action="add"]`).click();
  const q = page.locator('#picker-q');
  await q.fill(query);
  // The page answers at once; the server's ranking follows and decides the first hit.
  await page.locator(`#picker-results[data-settled="${query}"]`).waitFor();
  const first = page.locator('#picker-results .picker-row.is-active');
  const name = (await first.locator('.picker-title').innerText()).trim();
  await q.press('Enter');
  await page.locator('#picker-added', { hasText: 'Added' }).waitFor();
  await q.press('Escape');
  await page.locator('#picker').waitFor({ state: 'hidden' });
  return name;
}

test('a dietitian builds a two-day plan, saves it, finds it again, copies a day and prints it', async () => {
  const { page, problems } = await newPage(browser);
  await addClient(page, 'Kavita Menon');

  // The setup dialog on the plan list shows the client's targets and opens the builder.
  await page.goto(`${app.url}/plans`);
  await page.click('.page-actions [data-dialog-open="plan-setup"]');
  await page.selectOption('#setup-client', { label: 'Kavita Menon' });
  assert.match(await page.locator('#setup-targets').innerText(), /kcal/);
  await page.selectOption('#setup-days', '7');
  await page.selectOption('#setup-start', '2');
  await Promise.all([page.waitForURL(/\/plans\/\d+\/edit$/), page.click('#setup-submit')]);
  const builderUrl = page.url();
  const planId = builderUrl.match(/plans\/(\d+)\/edit/)[1];
  await page.locator('#builder[data-ready="1"]').waitFor();
  assert.equal((await page.locator('.day-tab').first().locator('.day-tab-label').innerText()).trim(), 'Wednesday');
  assert.equal(await page.locator('.day-tab').count(), 7);
  assert.equal(await dayKcal(page), '0');

  // Day 1: a dal in katori measures and rotis by servings.
  const dal = await pick(page, 'lunch', 'moong dal');
  const lunchItem = page.locator('.slot[data-slot="lunch"] .item').first();
  const kcalOne = Number((await dayKcal(page)).replace(/,/g, ''));
  assert.ok(kcalOne > 0, 'the day total counts the new food');
  const katori = await lunchItem.locator('.item-measure option', { hasText: /katori/i }).first().getAttribute('value');
  await lunchItem.locator('.item-measure').selectOption(katori);
  await lunchItem.locator('.item-qty').fill('2');
  assert.match(await lunchItem.locator('.item-portion').innerText(), /^2 katori/i);
  const kcalKatori = Number((await dayKcal(page)).replace(/,/g, ''));
  assert.notEqual(kcalKatori, kcalOne);
  const roti = await pick(page, 'lunch', 'roti');
  const rotiItem = page.locator('.slot[data-slot="lunch"] .item').nth(1);
  await rotiItem.locator('.item-qty').fill('2');
  assert.ok(Number((await dayKcal(page)).replace(/,/g, '')) > kcalKatori);
  await page.fill('.slot[data-slot="lunch"] .slot-note', 'Less oil in the tadka');
  assert.equal(await page.locator('#save-state').getAttribute('data-state'), 'dirty');

  // Bad input is refused at the field and never reaches the plan.
  await rotiItem.locator('.item-qty').fill('-1');
  assert.equal(await rotiItem.locator('.item-qty').evaluate((el) => el.classList.contains('is-invalid')), true);
  await rotiItem.locator('.item-qty').fill('2');

  // Day 2 from the picker, with the keyboard.
  await page.locator('.day-tab').nth(1).click();
  const breakfast = await pick(page, 'breakfast', 'poha');
  assert.ok(breakfast.length > 0);

  await Promise.all([page.waitForResponse((r) => r.url().endsWith(`/plans/${planId}/save`) && r.status() === 200),
    page.keyboard.press('Control+s')]);
  await page.locator('#save-state[data-state="saved"]').waitFor();

  // Everything comes back as it was.
  await page.reload();
  await page.locator('#builder[data-ready="1"]').waitFor();
  const lunch = page.locator('.slot[data-slot="lunch"] .item');
  assert.equal(await lunch.count(), 2);
  assert.equal(await lunch.first().locator('.item-name').inputValue(), dal);
  assert.match(await lunch.first().locator('.item-portion').innerText(), /^2 katori/i);
  assert.equal(await lunch.nth(1).locator('.item-name').inputValue(), roti);
  assert.equal(await lunch.nth(1).locator('.item-qty').inputValue(), '2');
  assert.equal(await page.inputValue('.slot[data-slot="lunch"] .slot-note'), 'Less oil in the tadka');
  assert.equal(Number((await dayKcal(page)).replace(/,/g, '')) > kcalKatori, true);
  await page.locator('.day-tab').nth(1).click();
  assert.equal(await page.locator('.slot[data-slot="breakfast"] .item').count(), 1);

  // Copy day 1 to day 3, undo is there for a slip.
  await page.locator('.day-tab').first().click();
  await page.click('[data-action="copy-day"]');
  await page.check('#copy-days input[value="3"]');
  await page.click('#copy-form button[value="copy"]');
  await page.locator('.day-tab').nth(2).click();
  assert.equal(await page.locator('.slot[data-slot="lunch"] .item').count(), 2);
  assert.equal(await page.locator('#undo-btn').isEnabled(), true);
  await Promise.all([page.waitForResponse((r) => r.url().endsWith('/save') && r.status() === 200), page.click('#save-btn')]);

  // The view and every print layout, without a console error.
  await page.goto(`${app.url}/plans/${planId}`);
  assert.match(await page.locator('#day-1').innerText(), /2 katori/i);
  assert.match(await page.locator('#day-3').innerText(), new RegExp(roti.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
  for (const key of ['detailed', 'full', 'nutrition', 'compact', 'twocol', 'cards', 'grid', 'simple', 'elegant', 'handout']) {
    await page.goto(`${app.url}/plans/${planId}/print?template=${key}`);
    assert.equal(await page.getAttribute('body', 'data-template'), key);
    assert.match(await page.locator('.sheet').innerText(), /Wednesday/);
  }
  assert.deepEqual(problems, []);
});

test('a failed save keeps the changes and says why', async () => {
  const { page, problems } = await newPage(browser);
  await addClient(page, 'Imran Sheikh');
  await page.goto(`${app.url}/plans`);
  await page.click('.page-actions [data-dialog-open="plan-setup"]');
  await page.selectOption('#setup-client', { label: 'Imran Sheikh' });
  await Promise.all([page.waitForURL(/\/plans\/\d+\/edit$/), page.click('#setup-submit')]);
  await page.locator('#builder[data-ready="1"]').waitFor();
  await pick(page, 'breakfast', 'idli');

  await page.route('**/save', (route) => route.fulfill({ status: 503, contentType: 'application/json',
    body: JSON.stringify({ ok: false, error: 'The cloud service is offline.' }) }));
  await page.click('#save-btn');
  await page.locator('#save-state[data-state="error"]', { hasText: 'The cloud service is offline.' }).waitFor();
  assert.equal(await page.locator('.slot[data-slot="breakfast"] .item').count(), 1);
  await page.unroute('**/save');
  await Promise.all([page.waitForResponse((r) => r.url().endsWith('/save') && r.status() === 200), page.click('#save-btn')]);
  await page.locator('#save-state[data-state="saved"]').waitFor();
  // The deliberate 503 is the only failure the page saw.
  assert.deepEqual(problems.filter((p) => !p.includes('503')), []);
});

test('renaming a food once renames it wherever it is in the plan, and saves that way', async () => {
  const { page, problems } = await newPage(browser);
  await addClient(page, 'Neha Rao');
  await page.goto(`${app.url}/plans`);
  await page.click('.page-actions [data-dialog-open="plan-setup"]');
  await page.selectOption('#setup-client', { label: 'Neha Rao' });
  await Promise.all([page.waitForURL(/\/plans\/\d+\/edit$/), page.click('#setup-submit')]);
  const planId = page.url().match(/plans\/(\d+)\/edit/)[1];
  await page.locator('#builder[data-ready="1"]').waitFor();
  const food = await pick(page, 'breakfast', 'idli');
  await pick(page, 'dinner', 'idli');

  const names = page.locator('.item-name');
  await names.first().fill('Soft idli');
  await names.first().press('Tab');
  assert.deepEqual(await names.evaluateAll((els) => els.map((el) => el.value)), ['Soft idli', 'Soft idli'], `renamed ${food}`);

  await Promise.all([page.waitForResponse((r) => r.url().endsWith('/save') && r.status() === 200), page.click('#save-btn')]);
  const view = await (await fetch(`${app.url}/plans/${planId}`)).text();
  assert.equal(view.split('<td>Soft idli</td>').length - 1, 2, 'the view shows the new name for both');
  assert.ok(!view.includes(`<td>${food}</td>`), 'and the old one for neither');
  assert.deepEqual(problems, []);
});
