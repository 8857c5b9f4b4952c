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

test('an idli is counted by the catalog idli\'s own weight, not a second household one', async (t) => {
  const { page, problems } = await newPage(browser);
  const found = await (await page.request.get(`${app.url}/plans/picker-search?q=idli`)).json();
  const idli = found.results.find((r) => r.name === 'Idli' && r.item_type === 'dish');
  if (!idli) return t.skip('the shipped catalog is not built');
  const made = await page.request.post(`${app.url}/clients/new`, {
    form: { name: 'Revathi K', gender: 'female', age: '41', height_cm: '155', weight_kg: '60', activity_level: 'light', goal: 'maintain' },
    maxRedirects: 0,
  });
  const clientId = made.headers().location.match(/clients\/(\d+)/)[1];
  const created = await page.request.post(`${app.url}/plans/new`, { data: { client_id: clientId, days: 7, start_day: 0, name: '' } });
  const builder = app.url + (await created.json()).redirect;
  const planId = builder.match(/(\d+)\/edit/)[1];
  assert.equal((await page.request.post(`${app.url}/plans/${planId}/save`, {
    data: { meals: [{ day: 1, slot: 'breakfast', dish_id: idli.id, servings: 1 }] },
  })).status(), 200);
  await page.goto(builder);
  await page.locator('#builder[data-ready="1"]').waitFor();
  const item = page.locator('.slot[data-slot="breakfast"] .item').first();
  const options = await item.locator('.item-measure option').allInnerTexts();
  const idliOptions = options.filter((o) => /idli/i.test(o));
  assert.equal(idliOptions.length, 1, options.join(' | '));
  const weight = Number(idliOptions[0].match(/([\d.]+) g$/)[1]);
  assert.ok(weight > 20 && weight < 60, idliOptions[0]);

  // Three of them: the portion reads in idlis and the plan keeps the measure.
  await item.locator('.item-measure').selectOption('piece');
  await item.locator('.item-qty').fill('3');
  assert.match(await item.locator('.item-portion').innerText(), /^3 idli/i);
  if (SHOTS) for (const width of [1366, 1024]) { await page.setViewportSize({ width, height: 800 }); await page.screenshot({ path: `${SHOTS}/idli-${width}.png` }); }
  await page.click('#save-btn');
  await page.locator('#save-state[data-state="saved"]').waitFor();
  const view = await (await page.request.get(`${app.url}/plans/${planId}`)).text();
  assert.match(view, /3 idli/);
  assert.deepEqual(problems, []);
});
