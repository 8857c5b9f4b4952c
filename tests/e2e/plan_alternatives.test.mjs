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

const SHOTS = process.env.QUORVINA_SHOTS_DIR;

async function pick(page, slot, query) {
  await page.locator(`.slot[data-slot="${slot}"] [data-action="add"]`).click();
  const q = page.locator('#picker-q');
  await q.fill(query);
  await page.locator(`#picker-results[data-settled="${query}"]`).waitFor();
  await q.press('Enter');
  await page.locator('#picker-added', { hasText: 'Added' }).waitFor();
  await q.press('Escape');
  await page.locator('#picker').waitFor({ state: 'hidden' });
}

const kcal = async (page) => Number((await page.locator('#analysis [data-total="calories"]').innerText()).replace(/,/g, ''));

test('a dietitian offers an equivalent swap as "or", replaces a food with one, and the handout prints the "or"', async () => {
  const { page, problems } = await newPage(browser);
  const made = await page.request.post(`${app.url}/clients/new`, {
    form: { name: 'Lata Iyer', gender: 'female', age: '34', height_cm: '160', weight_kg: '62', activity_level: 'light',
      goal: 'maintain', food_preference: 'veg' },
    maxRedirects: 0,
  });
  assert.equal(made.status(), 302);
  const clientId = made.headers().location.match(/clients\/(\d+)/)[1];
  const created = await page.request.post(`${app.url}/plans/new`, { data: { client_id: clientId, days: 7, start_day: 0, name: '' } });
  assert.equal(created.status(), 201);
  await page.goto(app.url + (await created.json()).redirect);
  await page.locator('#builder[data-ready="1"]').waitFor();

  await pick(page, 'lunch', 'moong dal');
  const dal = page.locator('.slot[data-slot="lunch"] .item').first();
  const katori = await dal.locator('.item-measure option', { hasText: /katori/i }).first().getAttribute('value');
  await dal.locator('.item-measure').selectOption(katori);
  const before = await kcal(page);

  // The swaps of a vegetarian client's dal: vegetarian, in household measures, close in energy.
  for (const width of [1366, 1024]) {
    await page.setViewportSize({ width, height: 800 });
    await dal.locator('[data-alt-open]').click();
    const rows = page.locator('#swaps-found .swap-row');
    await rows.first().waitFor();
    assert.ok(await rows.count() >= 1);
    assert.equal(await page.locator('#swaps-found .nonveg-mark').count(), 0, 'a vegetarian client sees vegetarian swaps only');
    if (SHOTS) { await page.waitForTimeout(300); await page.screenshot({ path: `${SHOTS}/swaps-${width}.png` }); }
    if (width === 1024) break;
    await page.click('[data-alt-close]');
  }
  const swapName = (await page.locator('#swaps-found .swap-row .swap-name').first().innerText()).trim();
  await page.locator('#swaps-found .swap-row').first().locator('[data-swap-add]').click();
  await page.locator('#swaps-current .swap-row').first().waitFor();
  await page.click('[data-alt-close]');
  assert.match(await dal.locator('.item-alts').innerText(), new RegExp(`or\\s+${swapName.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`));
  assert.equal(await kcal(page), before, 'an alternative never counts in the day');
  if (SHOTS) await page.screenshot({ path: `${SHOTS}/builder-alt-1024.png` });

  // A second food replaced by its closest swap.
  await pick(page, 'breakfast', 'poha');
  const poha = page.locator('.slot[data-slot="breakfast"] .item').first();
  const pohaName = await poha.locator('.item-name').inputValue();
  await poha.locator('[data-alt-open]').click();
  const firstSwap = page.locator('#swaps-found .swap-row').first();
  await firstSwap.waitFor();
  const replaceName = (await firstSwap.locator('.swap-name').innerText()).trim();
  await firstSwap.locator('[data-swap-replace]').click();
  await page.click('[data-alt-close]');
  const replaced = await page.locator('.slot[data-slot="breakfast"] .item').first().locator('.item-name').inputValue();
  assert.equal(replaced, replaceName);
  assert.notEqual(replaced, pohaName);

  await Promise.all([page.waitForResponse((r) => r.url().endsWith('/save') && r.status() === 200), page.click('#save-btn')]);
  await page.locator('#save-state[data-state="saved"]').waitFor();
  await page.reload();
  await page.locator('#builder[data-ready="1"]').waitFor();
  assert.match(await page.locator('.slot[data-slot="lunch"] .item').first().locator('.item-alts').innerText(), /^or /);

  // The plan view and the printed handout show the "or" under the dal.
  const planPath = new URL(page.url()).pathname.replace(/\/edit$/, '');
  await page.goto(app.url + planPath);
  assert.match(await page.locator('.view-alt').first().innerText(), new RegExp(`^or ${swapName.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`));
  await page.goto(`${app.url}${planPath}/print?template=handout`);
  assert.match(await page.locator('.food-alt').first().innerText(), /^or /);
  assert.deepEqual(problems, []);
});

test('an "or" the client is allergic to carries the allergy mark its item would', async () => {
  const { page, problems } = await newPage(browser);
  page.on('dialog', (d) => d.accept());
  const made = await page.request.post(`${app.url}/clients/new`, {
    form: { name: 'Ravi Nair', gender: 'male', age: '41', food_preference: 'veg', allergies: 'Peanut' },
    maxRedirects: 0,
  });
  assert.equal(made.status(), 302);
  const clientId = made.headers().location.match(/clients\/(\d+)/)[1];
  const created = await page.request.post(`${app.url}/plans/new`, { data: { client_id: clientId, days: 7, start_day: 0, name: '' } });
  await page.goto(app.url + (await created.json()).redirect);
  await page.locator('#builder[data-ready="1"]').waitFor();
  await pick(page, 'lunch', 'moong dal');
  const dal = page.locator('.slot[data-slot="lunch"] .item').first();
  assert.equal(await dal.locator('.badge-warning').count(), 0);

  // Any food picked as "or": peanut pulao.
  await dal.locator('[data-alt-open]').click();
  await page.click('[data-alt-pick]');
  const q = page.locator('#picker-q');
  await q.fill('peanut pulao');
  await page.locator('#picker-results[data-settled="peanut pulao"]').waitFor();
  await q.press('Enter');
  await page.locator('#swaps-current .swap-row').first().waitFor();
  assert.match(await page.locator('#swaps-current .swap-row .badge-warning').first().innerText(), /^Allergy: /);
  for (const width of [1366, 1024]) {
    await page.setViewportSize({ width, height: 800 });
    if (SHOTS) { await page.waitForTimeout(300); await page.screenshot({ path: `${SHOTS}/alt-allergy-dialog-${width}.png` }); }
  }
  await page.click('[data-alt-close]');
  const line = dal.locator('.item-alts li').first();
  assert.match(await line.innerText(), /^or Peanut pulao/i);
  assert.match(await line.locator('.badge-warning').innerText(), /^Allergy: /);
  // Visible, not cut off with the end of a narrow line.
  const [badge, box] = await Promise.all([line.locator('.badge-warning').boundingBox(), line.boundingBox()]);
  assert.ok(badge.x + badge.width <= box.x + box.width, 'the allergy mark fits on the line at 1024 px');
  await line.scrollIntoViewIfNeeded();
  if (SHOTS) await page.screenshot({ path: `${SHOTS}/alt-allergy-builder-1024.png` });
  assert.deepEqual(problems, []);
});
