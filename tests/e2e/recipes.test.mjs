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

test('a dietitian filters the library, edits a recipe line, saves and resets it', async () => {
  const { page, problems } = await newPage(browser);
  page.on('dialog', (dialog) => dialog.accept());

  // A recipe of our own, so the journey does not depend on the shipped catalog's content.
  const created = await page.request.post(`${app.url}/recipes/create`, {
    data: {
      name: 'Journey Paneer Bhurji', category: 'Paneer & Soya', veg: 1, servings: 2,
      ingredients: [
        { item: 'journey paneer', qty: '1', unit: 'cup', grams: 200,
          per100: { energy: 265, protein: 18.3, carbs: 1.2, fat: 20.8, fiber: 0 } },
        { item: 'journey onion', qty: '1', unit: 'small', grams: 50,
          per100: { energy: 40, protein: 1.1, carbs: 9.3, fat: 0.1, fiber: 1.7 } },
      ],
    },
  });
  assert.equal(created.status(), 200);

  await page.goto(`${app.url}/recipes`);
  await page.locator('.recipes-chips a.chip', { hasText: 'Paneer & Soya' }).click();
  await page.waitForURL(/category=Paneer/);
  assert.ok(await page.locator('.recipes-chips a.chip.is-active', { hasText: 'Paneer & Soya' }).isVisible());
  const card = page.locator('.recipe-card', { hasText: 'Journey Paneer Bhurji' });
  await card.click();

  const panel = page.locator('#recipe-panel');
  const perServingKcal = panel.locator('[data-per-serving] [data-macro="kcal"]');
  await perServingKcal.waitFor();
  assert.equal((await perServingKcal.textContent()).trim(), '275 kcal');  // 550 kcal over 2 servings

  const grams = panel.locator('[data-line-field="weight_g"]').first();
  await grams.fill('100');
  assert.equal((await perServingKcal.textContent()).trim(), '142 kcal');  // 142.5, ties to even
  const save = panel.locator('[data-action="save"]');
  assert.equal(await save.isEnabled(), true);
  await Promise.all([page.waitForResponse((r) => r.url().endsWith('/save') && r.status() === 200), save.click()]);
  await page.locator('.toast', { hasText: 'Recipe saved.' }).waitFor();
  assert.equal((await perServingKcal.textContent()).trim(), '142 kcal');
  assert.equal(await panel.locator('[data-line-field="weight_g"]').first().inputValue(), '100');
  assert.equal(await save.isDisabled(), true);
  assert.equal((await card.locator('[data-card-value="kcal"]').textContent()).trim(), '142');

  await Promise.all([page.waitForResponse((r) => r.url().endsWith('/reset') && r.status() === 200),
    panel.locator('[data-action="reset"]').click()]);
  await page.locator('.toast', { hasText: 'Recipe reset' }).waitFor();
  assert.equal((await perServingKcal.textContent()).trim(), '275 kcal');
  assert.equal(await panel.locator('[data-line-field="weight_g"]').first().inputValue(), '200');
  assert.equal((await card.locator('[data-card-value="kcal"]').textContent()).trim(), '275');

  assert.deepEqual(problems, []);
});

test('saving a recipe keeps tiny amounts and the preview matches the saved values', async () => {
  const { page, problems } = await newPage(browser);
  page.on('dialog', (dialog) => dialog.accept());
  const created = await page.request.post(`${app.url}/recipes/create`, {
    data: {
      name: 'Journey Kesar Halwa', category: 'Sweets & Desserts', veg: 1, servings: 2,
      ingredients: [
        { item: 'journey semolina', grams: 100, per100: { energy: 100, protein: 1, carbs: 57.04, fat: 1, fiber: 0 } },
        { item: 'journey saffron', grams: 0.01, per100: { energy: 0, protein: 0, carbs: 0, fat: 0, fiber: 0 } },
      ],
    },
  });
  const { id } = await created.json();
  await page.goto(`${app.url}/recipes?open=${id}`);
  const panel = page.locator('#recipe-panel');
  const carbs = panel.locator('[data-per-serving] [data-macro="carbs"]');
  await carbs.waitFor();
  assert.equal((await carbs.textContent()).trim(), '28 g');  // stored 28.5, ties to even
  assert.equal(await panel.locator('[data-line-field="weight_g"]').nth(1).inputValue(), '0.01');

  await panel.locator('[data-line-field="weight_g"]').first().fill('100');
  assert.equal((await carbs.textContent()).trim(), '28 g');  // 28.52 before storing would read 29
  await Promise.all([page.waitForResponse((r) => r.url().endsWith('/save') && r.status() === 200),
    panel.locator('[data-action="save"]').click()]);
  const detail = await (await page.request.get(`${app.url}/recipes/${id}`)).json();
  assert.deepEqual(detail.lines.map((l) => l.stored_weight_g), [100, 0.01]);
  assert.equal((await carbs.textContent()).trim(), '28 g');
  assert.deepEqual(problems, []);
});

test('changing a quantity reweighs the line, updates the values live and saves one amount', async () => {
  const { page, problems } = await newPage(browser);
  const created = await page.request.post(`${app.url}/recipes/create`, {
    data: {
      name: 'Journey Dal Tadka', category: 'Dal & Pulses', veg: 1, servings: 1,
      ingredients: [
        { item: 'journey red gram dal', qty: '30', unit: 'g', grams: 30,
          per100: { energy: 300, protein: 20, carbs: 50, fat: 2, fiber: 10 } },
        { item: 'journey ghee', qty: '1', unit: 'tsp', grams: 5,
          per100: { energy: 900, protein: 0, carbs: 0, fat: 100, fiber: 0 } },
      ],
    },
  });
  const { id } = await created.json();
  await page.goto(`${app.url}/recipes?open=${id}`);
  const panel = page.locator('#recipe-panel');
  const kcal = panel.locator('[data-per-serving] [data-macro="kcal"]');
  await kcal.waitFor();
  assert.equal((await kcal.textContent()).trim(), '135 kcal');  // 90 + 45

  const qty = panel.locator('[data-line-field="qty"]');
  const grams = panel.locator('[data-line-field="weight_g"]');
  await qty.first().fill('60');
  assert.equal(await grams.first().inputValue(), '60');
  assert.equal((await kcal.textContent()).trim(), '225 kcal');
  // A household unit weighs by what one unit weighed: 2 tsp of 5 g each.
  await qty.nth(1).fill('2');
  assert.equal(await grams.nth(1).inputValue(), '10');
  assert.equal((await kcal.textContent()).trim(), '270 kcal');
  // Grams typed for a line in grams carry back to its quantity.
  await grams.first().fill('45');
  assert.equal(await qty.first().inputValue(), '45');

  await Promise.all([page.waitForResponse((r) => r.url().endsWith('/save') && r.status() === 200),
    panel.locator('[data-action="save"]').click()]);
  const detail = await (await page.request.get(`${app.url}/recipes/${id}`)).json();
  assert.deepEqual(detail.lines.map((l) => [String(l.qty), l.unit, l.stored_weight_g]), [['45', 'g', 45], ['2', 'tsp', 10]]);
  assert.deepEqual(problems, []);
});

test('a line with grams that cannot be saved is refused by name, kept as typed, and nothing is saved', async () => {
  const { page, problems } = await newPage(browser);
  const created = await page.request.post(`${app.url}/recipes/create`, {
    data: {
      name: 'Journey Jeera Rice', category: 'Rice', veg: 1, servings: 1,
      ingredients: [
        { item: 'journey rice', grams: 100, per100: { energy: 350, protein: 7, carbs: 78, fat: 1, fiber: 1 } },
        { item: 'journey cumin', grams: 2, per100: { energy: 375, protein: 18, carbs: 44, fat: 22, fiber: 10 } },
      ],
    },
  });
  const { id } = await created.json();
  const saves = [];
  page.on('request', (r) => { if (r.url().endsWith(`/recipes/${id}/save`)) saves.push(r); });
  await page.goto(`${app.url}/recipes?open=${id}`);
  const panel = page.locator('#recipe-panel');
  const grams = panel.locator('[data-line-field="weight_g"]');
  await grams.first().waitFor();
  const expected = 'Ingredient row 2 (journey cumin): enter its grams as a number above 0 and at most 100000.';
  for (const typed of ['-5', '0', '', '1e300']) {
    await grams.nth(1).fill(typed);
    await panel.locator('[data-action="save"]').click();
    await page.locator('.toast', { hasText: expected }).last().waitFor();
    assert.equal(await grams.nth(1).inputValue(), typed, `typed ${JSON.stringify(typed)} stays`);
    assert.equal(await grams.nth(1).getAttribute('aria-invalid'), 'true');
  }
  // The message shows above the panel, not behind the modal it was raised in.
  const seen = await page.evaluate(() => {
    const toast = [...document.querySelectorAll('.toast')].pop();
    const r = toast.getBoundingClientRect();
    return toast.contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2));
  });
  assert.equal(seen, true);
  assert.equal(saves.length, 0);
  const detail = await (await page.request.get(`${app.url}/recipes/${id}`)).json();
  assert.deepEqual(detail.lines.map((l) => l.stored_weight_g), [100, 2]);

  // Sent past the page, the server refuses the same way and keeps the lines.
  const direct = await page.request.post(`${app.url}/recipes/${id}/save`, {
    data: { lines: [{ item: 'journey rice', weight_g: 100 }, { item: 'journey cumin', weight_g: -5 }] },
  });
  assert.equal(direct.status(), 400);
  assert.equal((await direct.json()).error, expected);
  const after = await (await page.request.get(`${app.url}/recipes/${id}`)).json();
  assert.deepEqual(after.lines.map((l) => l.stored_weight_g), [100, 2]);

  // The add-recipe form names the row too and stays on the page with what was typed.
  await page.goto(`${app.url}/recipes/new`);
  await page.fill('input[name="name"]', 'Journey Refused Poha');
  const rows = page.locator('[data-lines] tr');
  await rows.nth(0).locator('[data-line-field="item"]').fill('journey poha');
  await rows.nth(0).locator('[data-line-field="weight_g"]').fill('-50');
  await page.locator('button[type="submit"]').click();
  const slot = page.locator('[data-field-error="ingredients"]');
  await slot.waitFor();
  assert.equal((await slot.textContent()).trim(),
    'Ingredient row 1 (journey poha): enter its grams as a number above 0 and at most 100000.');
  assert.equal(await rows.nth(0).locator('[data-line-field="weight_g"]').inputValue(), '-50');
  assert.match(page.url(), /\/recipes\/new$/);
  const list = await page.request.get(`${app.url}/recipes?q=Journey%20Refused`);
  assert.doesNotMatch(await list.text(), /Journey Refused Poha/);
  assert.deepEqual(problems, []);
});
