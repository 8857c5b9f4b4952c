import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startApp, launchBrowser, newPage } from './harness.mjs';

let app;
let browser;

// Categories the default katori measures suit.
const KATORI = ['Vegetables', 'Pulses & Legumes', 'Mushrooms', 'Dairy', 'Meat', 'Poultry', 'Fish & Seafood',
  'Sabzi & Curries', 'Dal & Legumes', 'Rice Dishes', 'Soups', 'Salads & Sides', 'Non-veg Dishes'];

before(async () => {
  app = await startApp();
  browser = await launchBrowser();
  // Without the shipped catalog the journey still needs a rice dish and two ingredients.
  const probe = await fetch(`${app.url}/foods?q=rice`);
  if ((await probe.text()).includes('No foods found')) {
    const post = (path, body) => fetch(app.url + path, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    });
    const rice = await (await post('/foods/ingredients/new', { name: 'Rice, raw, milled', category: 'cereal', calories: 356, protein_g: 7.9, carbs_g: 78.2, fat_g: 0.5 })).json();
    const dal = await (await post('/foods/ingredients/new', { name: 'Red gram, dal', category: 'pulse', calories: 335, protein_g: 21.7, carbs_g: 55.2, fat_g: 1.5 })).json();
    await post('/foods/dishes/new', { name: 'Curd rice', veg: 1, ingredient_ids: [rice.ingredient.id], quantities: [100] });
    assert.ok(dal.success);
  }
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

test('search rice, scale a food to a katori, and add a dish of two ingredients', async () => {
  const { page, problems } = await newPage(browser);
  await page.goto(`${app.url}/foods`);

  // Search.
  await page.fill('input[name="q"]', 'rice');
  await page.press('input[name="q"]', 'Enter');
  await page.waitForURL(/\/foods\?q=rice/);
  assert.match(await page.locator('[data-foods-summary]').innerText(), /for “rice”/);
  const rows = page.locator('.foods-row');
  assert.ok(await rows.count() > 0, 'rice finds foods');
  const firstName = (await rows.first().locator('.foods-name').innerText()).toLowerCase();
  assert.ok(firstName.includes('rice'), `first row ${firstName} matches the search`);

  // Open a food a katori suits and switch the measure.
  const categories = await rows.evaluateAll((els) => els.map((el) => el.dataset.foodCategory));
  const index = categories.findIndex((c) => KATORI.includes(c));
  assert.ok(index >= 0, `a katori food among ${categories.join(', ')}`);
  const row = rows.nth(index);
  const key = await row.getAttribute('data-food-key');
  await row.click();
  const panel = page.locator('#food-panel');
  await panel.waitFor({ state: 'visible' });
  assert.equal(await panel.locator('#food-panel-title').innerText(), await row.locator('.foods-name').innerText());
  const per100 = await page.evaluate((k) => JSON.parse(document.getElementById('foods-detail').textContent)[k].calories, key);
  assert.equal(await panel.locator('[data-panel-kcal]').innerText(), String(Math.round(per100)));

  const measure = panel.locator('[data-panel-measure]');
  const labels = await measure.locator('option').allInnerTexts();
  const medium = labels.find((l) => l.startsWith('1 katori (medium'));
  assert.ok(medium, `katori offered in ${labels.join(' | ')}`);
  await measure.selectOption({ label: medium });
  assert.equal(await panel.locator('[data-panel-grams]').innerText(), '= 200 g');
  assert.equal(await panel.locator('[data-panel-kcal]').innerText(), String(Math.round(per100 * 2)));
  assert.ok(await panel.locator('[data-panel-groups] tr[data-nutrient="calories"]').count() === 1);
  await panel.locator('[data-dialog-close]').click();
  await panel.waitFor({ state: 'hidden' });

  // A dish of two ingredients with its live preview.
  await page.click('a:has-text("New dish")');
  await page.waitForURL(/\/foods\/dishes\/new/);
  const name = `Khichdi e2e ${Date.now()}`;
  await page.fill('[data-dish-name]', name);
  const data = await page.evaluate(() => JSON.parse(document.getElementById('dish-ing-data').textContent));
  const search = page.locator('[data-ingredient-search]');
  const picked = [];
  for (const [word, grams] of [['rice', 150], ['dal', 50]]) {
    await search.fill(word);
    const first = page.locator('[data-ingredient-results] button.ingredient-result').first();
    await first.waitFor();
    picked.push({ id: await first.getAttribute('data-ingredient-id'), grams });
    await search.press('Enter');
    const qty = page.locator('[data-dish-lines] [data-line]').last().locator('[data-line-qty]');
    await qty.fill(String(grams));
  }
  assert.equal(await page.locator('[data-dish-lines] [data-line]').count(), 2);
  const kcal = picked.reduce((sum, p) => sum + ((data[p.id].calories ?? 0) * p.grams) / 100, 0);
  assert.equal(await page.locator('[data-preview-serving="calories"]').innerText(), `${Math.round(kcal)} kcal`);
  // Without a declared weight one serving weighs its 200 g of ingredients.
  assert.equal(await page.locator('[data-preview-100g="calories"]').innerText(), `${Math.round(kcal / 2)} kcal`);

  await page.click('button[type="submit"]:has-text("Add dish")');
  await page.waitForURL(/\/foods$/);
  assert.ok(await page.getByText('Dish added.').isVisible());

  // It is in the list.
  await page.fill('input[name="q"]', name);
  await page.press('input[name="q"]', 'Enter');
  await page.waitForURL(/q=Khichdi/);
  const found = page.locator('.foods-row');
  assert.equal(await found.count(), 1);
  assert.equal(await found.first().locator('.foods-name').innerText(), name);
  assert.equal(await found.first().getAttribute('data-food-type'), 'dish');
  assert.match(await found.first().innerText(), /Custom/);
  await found.first().click();
  await panel.waitFor({ state: 'visible' });
  const perServing100 = Number(await panel.locator('[data-panel-kcal]').innerText());
  assert.ok(Math.abs(perServing100 - kcal / 2) <= 1, `per 100 g ${perServing100} against ${kcal / 2}`);

  assert.deepEqual(problems, []);
});

test('a name of only spaces is refused in the browser, keeping the recipe lines and typed values', async () => {
  const { page, problems } = await newPage(browser);
  await page.goto(`${app.url}/foods/dishes/new`);
  await page.fill('[data-dish-name]', '   ');
  const search = page.locator('[data-ingredient-search]');
  await search.fill('rice');
  await page.locator('[data-ingredient-results] button.ingredient-result').first().waitFor();
  await search.press('Enter');
  await page.click('button[type="submit"]:has-text("Add dish")');
  await page.waitForTimeout(300);
  assert.match(page.url(), /\/foods\/dishes\/new$/);
  assert.equal(await page.locator('[data-dish-lines] [data-line]').count(), 1);
  assert.equal(await page.locator('[data-dish-name]').evaluate((el) => el.validity.patternMismatch), true);

  await page.goto(`${app.url}/foods/ingredients/new`);
  await page.fill('input[name="name"]', '  ');
  await page.fill('input[name="calories"]', '123');
  await page.click('button[type="submit"]:has-text("Add ingredient")');
  await page.waitForTimeout(300);
  assert.match(page.url(), /\/foods\/ingredients\/new$/);
  assert.equal(await page.inputValue('input[name="calories"]'), '123');
  assert.deepEqual(problems, []);
});

test('a food opened from its address offers the same household measures as from the list', async () => {
  const { page, problems } = await newPage(browser);
  await page.goto(`${app.url}/foods?q=rice`);
  const row = page.locator('.foods-row[data-food-type="ingredient"][data-food-category="Cereals & Millets"]').first();
  const key = await row.getAttribute('data-food-key');
  await row.click();
  const panel = page.locator('#food-panel');
  await panel.waitFor({ state: 'visible' });
  const fromList = await panel.locator('[data-panel-measure] option').allInnerTexts();
  assert.ok(fromList.some((l) => l.startsWith('1 roti')), `roti offered in ${fromList.join(' | ')}`);

  await page.goto(`${app.url}/foods?q=no-such-food-anywhere#${key}`);
  await panel.waitFor({ state: 'visible' });
  assert.deepEqual(await panel.locator('[data-panel-measure] option').allInnerTexts(), fromList);
  assert.match(await panel.locator('[data-panel-meta]').innerText(), /Cereals & Millets/);
  assert.deepEqual(problems, []);
});

test('a serving weight of 0 is saved as the weight of the ingredients the preview used', async () => {
  const { page, problems } = await newPage(browser);
  await page.goto(`${app.url}/foods/dishes/new`);
  const name = `Zero weight e2e ${Date.now()}`;
  await page.fill('[data-dish-name]', name);
  await page.fill('[data-serving-grams]', '0');
  const search = page.locator('[data-ingredient-search]');
  await search.fill('rice');
  await page.locator('[data-ingredient-results] button.ingredient-result').first().waitFor();
  await search.press('Enter');
  await page.locator('[data-line-qty]').first().fill('200');
  const preview = await page.locator('[data-preview-100g="calories"]').innerText();
  await page.click('button[type="submit"]:has-text("Add dish")');
  await page.waitForURL(/\/foods$/);

  await page.goto(`${app.url}/foods?q=${encodeURIComponent(name)}`);
  const key = await page.locator('.foods-row').first().getAttribute('data-food-key');
  const detail = await (await fetch(`${app.url}/foods/detail/dish/${key.slice(1)}`)).json();
  assert.equal(detail.serving_grams, 200);
  assert.equal(`${Math.round(detail.calories)} kcal`, preview);
  assert.deepEqual(problems, []);
});

test('what a dietitian types finds the staple she means, first, with its values', async (t) => {
  const probe = await (await fetch(`${app.url}/foods?q=chaas`)).text();
  if (!probe.includes('Chaas (buttermilk), plain')) return t.skip('the shipped catalog is not built');
  const { page, problems } = await newPage(browser);
  for (const [typed, food] of [['chaas', 'Chaas (buttermilk), plain'], ['dahi', 'Curd (dahi), from toned milk'],
    ['jowar roti', 'Jowar roti (jowar bhakri)']]) {
    await page.goto(`${app.url}/foods`);
    await page.fill('input[name="q"]', typed);
    await page.press('input[name="q"]', 'Enter');
    await page.waitForURL(/\/foods\?q=/);
    const names = await page.locator('.foods-row .foods-name').evaluateAll((els) => els.slice(0, 3).map((el) => el.innerText));
    assert.ok(names.some((n) => n.startsWith(food)), `${typed}: ${names.join(' | ')}`);
  }
  // A staple is a dish of the tables' own foods: its panel shows values, not unknowns.
  await page.goto(`${app.url}/foods?q=paneer bhurji`);
  await page.locator('.foods-row').first().click();
  await page.locator('#food-panel').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#food-panel-title').innerText(), 'Paneer bhurji');
  assert.ok(Number(await page.locator('[data-panel-kcal]').innerText()) > 150);
  assert.deepEqual(problems, []);
});
