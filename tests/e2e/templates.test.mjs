// One client's week becomes the next client's scaled week: saved as a template from the plan
// view, found in the library, started from the client's new-plan page, looked over and saved.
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

async function addClient(page, name, weight) {
  const res = await page.request.post(`${app.url}/clients/new`, {
    form: { name, gender: 'female', age: '34', height_cm: '160', weight_kg: String(weight), activity_level: 'moderate', goal: 'maintain' },
    maxRedirects: 0,
  });
  assert.equal(res.status(), 302);
  return Number(/\/clients\/(\d+)/.exec(res.headers().location)[1]);
}

async function pick(page, slot, query) {
  await page.locator(`.slot[data-slot="${slot}"] [data-action="add"]`).click();
  await page.locator('#picker-q').fill(query);
  await page.locator(`#picker-results[data-settled="${query}"]`).waitFor();
  await page.locator('#picker-q').press('Enter');
  await page.locator('#picker-added', { hasText: 'Added' }).waitFor();
  await page.locator('#picker-q').press('Escape');
  await page.locator('#picker').waitFor({ state: 'hidden' });
}

test('a template made from one client\'s plan becomes the next client\'s scaled plan', async () => {
  const { page, problems } = await newPage(browser);
  const first = await addClient(page, 'Asha Rao', 58);
  const second = await addClient(page, 'Meera Iyer', 82);

  // Asha's two-day plan with a few foods, saved.
  await page.goto(`${app.url}/clients/${first}/plans/new`);
  await page.fill('#plan-name', 'Asha week');
  await page.fill('#plan-days', '2');
  await Promise.all([page.waitForURL(/\/plans\/\d+\/edit$/), page.click('form[action$="/plans/new"] button[type="submit"]')]);
  await pick(page, 'breakfast', 'poha');
  await pick(page, 'lunch', 'dal');
  await pick(page, 'lunch', 'roti');
  await page.keyboard.press('Control+s');
  await page.locator('#save-state[data-state="saved"]').waitFor();
  const planId = /\/plans\/(\d+)\/edit/.exec(page.url())[1];

  // Saved as a template from the plan view, tagged, and found in the library by its tag.
  await page.goto(`${app.url}/plans/${planId}`);
  await page.click('[data-dialog-open="save-template"]');
  await page.fill('#template-name', 'Veg maintenance week');
  await page.fill('#template-tags', 'vegetarian, pcos');
  await Promise.all([page.waitForURL(/\/plans\/templates$/), page.click('#save-template button[type="submit"]')]);
  assert.match(await page.locator('.templates-table').innerText(), /Veg maintenance week/);
  await page.click('.templates-table a.chip:has-text("pcos")');
  assert.equal(await page.locator('.templates-table tbody tr').count(), 1);
  if (process.env.QUORVINA_SCREENSHOTS) await page.screenshot({ path: `${process.env.QUORVINA_SCREENSHOTS}/template-library.png` });

  // Meera's plan from the template: scaled to her (higher) target, waiting unsaved.
  await page.goto(`${app.url}/clients/${second}/plans/new`);
  const option = await page.locator('#from-template option', { hasText: 'Veg maintenance week' }).getAttribute('value');
  await page.selectOption('#from-template', option);
  await Promise.all([page.waitForURL(/\/plans\/\d+\/edit\?template=\d+$/), page.click('text=Start from template')]);
  await page.locator('#builder[data-ready="1"]').waitFor();
  const line = await page.locator('#template-line').innerText();
  assert.match(line, /From the template “Veg maintenance week”\. Scaled ×\d\.\d\d from [\d,]+ to [\d,]+ kcal/);
  assert.match(line, /Nothing is saved until you save\./);
  assert.equal(await page.locator('.slot[data-slot="lunch"] .item').count(), 2);
  assert.equal(await page.locator('#save-state').getAttribute('data-state'), 'dirty');
  if (process.env.QUORVINA_SCREENSHOTS) await page.screenshot({ path: `${process.env.QUORVINA_SCREENSHOTS}/template-builder.png` });
  await page.keyboard.press('Control+s');
  await page.locator('#save-state[data-state="saved"]').waitFor();

  // Saved, it is Meera's own plan: the view and the print show the foods.
  const newPlan = /\/plans\/(\d+)\/edit/.exec(page.url())[1];
  assert.notEqual(newPlan, planId);
  await page.goto(`${app.url}/plans/${newPlan}/print`);
  assert.match(await page.locator('main').innerText(), /Meera Iyer/);
  assert.deepEqual(problems, []);
});
