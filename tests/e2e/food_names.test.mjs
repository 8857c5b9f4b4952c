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

async function newPlan(page, clientId) {
  const created = await page.request.post(`${app.url}/plans/new`, { data: { client_id: clientId, days: 7, start_day: 0, name: '' } });
  assert.equal(created.status(), 201);
  return app.url + (await created.json()).redirect;
}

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

test('a food renamed once in a plan keeps that name in every plan, and gets its catalog name back', async () => {
  const { page, problems } = await newPage(browser);
  const made = await page.request.post(`${app.url}/clients/new`, {
    form: { name: 'Nisha Rao', gender: 'female', age: '29', height_cm: '158', weight_kg: '66', activity_level: 'light', goal: 'loss' },
    maxRedirects: 0,
  });
  const clientId = made.headers().location.match(/clients\/(\d+)/)[1];
  await page.goto(await newPlan(page, clientId));
  await page.locator('#builder[data-ready="1"]').waitFor();
  await pick(page, 'breakfast', 'buttermilk');
  await pick(page, 'lunch', 'buttermilk');
  const items = page.locator('.item');
  const catalogName = await items.first().locator('.item-name').inputValue();

  // Renamed in one meal: renamed in the other, and the offer appears.
  await items.first().locator('.item-name').fill('Chaas (low-fat)');
  await items.first().locator('.item-name').press('Enter');
  await items.first().locator('.item-name').blur();
  assert.equal(await items.nth(1).locator('.item-name').inputValue(), 'Chaas (low-fat)');
  for (const width of [1366, 1024]) {
    await page.setViewportSize({ width, height: 800 });
    if (SHOTS) await page.screenshot({ path: `${SHOTS}/food-name-offer-${width}.png` });
  }
  await items.first().locator('[data-action="name-everywhere"]').click();
  await page.locator('.notice, [role="status"]', { hasText: 'is now this food' }).first().waitFor();
  // The plan's items now read the name from the food, so nothing of the plan itself changed.
  assert.equal(await items.first().locator('.item-name').inputValue(), 'Chaas (low-fat)');
  assert.equal(await page.locator('[data-action="name-everywhere"]').count(), 0);
  await page.click('#save-btn');
  await page.locator('#save-state[data-state="saved"]').waitFor();
  const saved = await page.evaluate(() => window.quorvinaBuilder.payload());
  assert.deepEqual(saved.meals.map((m) => m.custom_name), [null, null]);

  // Another plan: the picker and the builder show her name; the plan view and print too.
  await page.goto(await newPlan(page, clientId));
  await page.locator('#builder[data-ready="1"]').waitFor();
  await page.locator('.slot[data-slot="breakfast"] [data-action="add"]').click();
  await page.locator('#picker-q').fill('chaas');
  await page.locator('#picker-results[data-settled="chaas"]').waitFor();
  assert.match(await page.locator('#picker-results .picker-row.is-active .picker-title').innerText(), /Chaas \(low-fat\)/);
  if (SHOTS) await page.screenshot({ path: `${SHOTS}/food-name-picker.png` });
  await page.locator('#picker-q').press('Enter');
  await page.locator('#picker-added', { hasText: 'Added' }).waitFor();
  await page.locator('#picker-q').press('Escape');
  const item = page.locator('.item').first();
  assert.equal(await item.locator('.item-name').inputValue(), 'Chaas (low-fat)');
  await page.click('#save-btn');
  await page.locator('#save-state[data-state="saved"]').waitFor();
  const viewUrl = page.url().replace(/\/edit$/, '');
  const view = await page.request.get(viewUrl);
  assert.match(await view.text(), /Chaas \(low-fat\)/);

  // Taken back: the catalog's name again, everywhere.
  await item.locator('[data-action="name-catalog"]').click();
  await page.locator('.notice, [role="status"]', { hasText: 'catalog name again' }).first().waitFor();
  assert.equal(await item.locator('.item-name').inputValue(), catalogName);
  assert.doesNotMatch(await (await page.request.get(viewUrl)).text(), /Chaas \(low-fat\)/);
  assert.deepEqual(problems, []);
});

test('the Food Database and the dashboard search list a food by the practice name, with the catalog name beside it', async () => {
  const { page, problems } = await newPage(browser);
  await page.goto(app.url + '/foods');
  const found = await (await page.request.get(`${app.url}/plans/picker-search?q=jowar%20roti`)).json();
  const food = found.results[0];
  const named = await page.request.post(`${app.url}/plans/food-names/${food.id}`, { data: { name: 'Thin bhakri (jowar)' } });
  assert.equal(named.status(), 200);
  const catalogName = (await named.json()).catalog_name;

  for (const query of ['thin bhakri', 'jowar roti']) {
    await page.goto(`${app.url}/foods?q=${encodeURIComponent(query)}`);
    const row = page.locator('.foods-row').first();
    assert.match(await row.locator('.foods-name').innerText(), /^Thin bhakri \(jowar\)/, query);
    assert.equal(await row.locator('.foods-catalog-name').innerText(), catalogName, query);
  }
  for (const width of [1366, 1024]) {
    await page.setViewportSize({ width, height: 800 });
    if (SHOTS) await page.screenshot({ path: `${SHOTS}/food-name-list-${width}.png` });
  }
  await page.locator('.foods-row').first().click();
  const panel = page.locator('#food-panel');
  await panel.waitFor();
  assert.equal(await panel.locator('#food-panel-title').innerText(), 'Thin bhakri (jowar)');
  assert.equal(await panel.locator('[data-panel-catalog-name]').innerText(), `Catalog name: ${catalogName}`);
  if (SHOTS) await page.screenshot({ path: `${SHOTS}/food-name-panel-1024.png` });

  await page.goto(app.url + '/');
  await page.locator('#dash-q').fill('thin bhakri');
  const result = page.locator('#dash-results .dash-result').first();
  await result.waitFor();
  assert.equal(await result.locator('.dash-result-name').innerText(), 'Thin bhakri (jowar)');
  assert.match(await result.locator('.dash-result-meta').innerText(), new RegExp(`^${catalogName.replace(/[()]/g, '\\$&')}`));
  if (SHOTS) await page.screenshot({ path: `${SHOTS}/food-name-dashboard-1024.png` });
  assert.deepEqual(problems, []);
});
