import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, launchBrowser, newPage } from './harness.mjs';

let app;
let browser;
// QUORVINA_SCREENSHOTS=<folder> keeps pictures of the studio at both window widths.
const SHOTS = process.env.QUORVINA_SCREENSHOTS;

before(async () => {
  app = await startApp();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

async function shot(page, name) {
  if (!SHOTS) return;
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: join(SHOTS, `${name}.png`) });
}

// A client and a seven-day plan with a few foods, made through the pages' own endpoints.
async function makePlan(page) {
  const res = await page.request.post(`${app.url}/clients/new`, {
    form: { name: 'Lakshmi Narayan', gender: 'female', age: '41', height_cm: '160', weight_kg: '64',
      activity_level: 'light', goal: 'loss', selected_conditions: 'Type 2 Diabetes', conditions_present: '1' },
    maxRedirects: 0,
  });
  assert.equal(res.status(), 302);
  const clientId = Number(res.headers().location.match(/clients\/(\d+)/)[1]);
  const created = await page.request.post(`${app.url}/plans/new`, {
    data: { client_id: clientId, days: 7, start_day: 0, name: 'Diabetes plan: week 1' },
  });
  assert.equal(created.status(), 201);
  const planId = Number((await created.json()).redirect.match(/plans\/(\d+)/)[1]);
  const search = await page.request.get(`${app.url}/plans/picker-search?q=dal`);
  // Picker ids below 10000000 are dishes; recipes and raw ingredients are offset above it.
  const hits = (await search.json()).ids.filter((id) => id < 10000000).slice(0, 3).map((id) => ({ id }));
  assert.ok(hits.length > 0, 'the catalog has dals');
  const meals = [];
  for (const day of [1, 2, 3, 4, 5, 6, 7]) {
    hits.forEach((hit, i) => meals.push({ day, slot: ['breakfast', 'lunch', 'dinner'][i % 3], dish_id: hit.id, servings: 1 }));
  }
  const saved = await page.request.post(`${app.url}/plans/${planId}/save`, {
    data: { meals, notes: [{ day: 1, slot: 'lunch', note: 'दाल में नमक कम रखें' }], guidelines: ['Walk after dinner.'] },
  });
  assert.equal(saved.status(), 200, await saved.text());
  return planId;
}

test('the dietitian opens the Export Studio, changes the preset, sees the preview change and downloads the PDF', async () => {
  const { page, problems } = await newPage(browser);
  const planId = await makePlan(page);

  for (const width of [1366, 1024]) {
    await page.setViewportSize({ width, height: 800 });
    await page.goto(`${app.url}/plans/${planId}/edit`);
    await page.locator('#builder[data-ready="1"]').waitFor();

    // The studio opens with the options used last (Quick Share the first time).
    const first = page.waitForResponse((r) => r.url().endsWith(`/plans/${planId}/export/preview`) && r.status() === 200);
    await page.click('[data-export-studio-open]');
    await page.locator('#export-studio').waitFor();
    assert.equal((await first).headers()['x-export-layout'], width === 1366 ? 'quick_share' : 'full_report');
    await page.locator('[data-preview-status]', { hasText: 'Preview is up to date' }).waitFor();
    if (width !== 1366) {
      const back = page.waitForResponse((r) => r.url().endsWith('/export/preview') && r.headers()['x-export-layout'] === 'quick_share');
      await page.click('[data-preset="quick_share"]');
      await back;
      await page.locator('[data-preview-status]', { hasText: 'Preview is up to date' }).waitFor();
    }
    assert.ok(await page.locator('.studio-page').count() >= 1, 'the preview shows pages');
    await shot(page, `studio-quick-share-${width}`);

    // Another preset: the next preview is the Full Report, and only it is shown as current.
    const started = Date.now();
    const next = page.waitForResponse((r) => r.url().endsWith('/export/preview') && r.headers()['x-export-layout'] === 'full_report');
    await page.click('[data-preset="full_report"]');
    await next;
    const answered = Date.now() - started;
    await page.locator('[data-preview-status]', { hasText: 'Preview is up to date' }).waitFor();
    const elapsed = Date.now() - started;
    assert.equal(await page.locator('[data-preview-canvas]').getAttribute('data-layout'), 'full_report');
    console.log(`preview round trip at ${width}px: ${elapsed} ms (answer after ${answered} ms)`);
    await shot(page, `studio-full-report-${width}`);

    // A colour the contract refuses is marked beside the field and holds the preview back.
    const hex = page.locator('#studio-style-accent_color');
    await page.locator('summary', { hasText: 'Look' }).click();
    await hex.fill('red');
    await page.locator('#studio-style-accent_color-error', { hasText: 'six hexadecimal digits' }).waitFor();
    assert.equal(await page.locator('[data-studio-download]').isDisabled(), true);
    await hex.fill('#AA3366');
    await page.locator('[data-preview-status]', { hasText: 'Preview is up to date' }).waitFor();
    await shot(page, `studio-colour-${width}`);
    // Closing keeps the options as the starting point of the next export.
    const saved = page.waitForResponse((r) => r.url().endsWith(`/plans/${planId}/export/settings`));
    await page.click('[data-studio-close] >> nth=1');
    assert.equal((await saved).status(), 200);
  }

  // A custom preset, and the same name again is refused.
  await page.click('[data-export-studio-open]');
  await page.locator('[data-preview-status]', { hasText: 'Preview is up to date' }).waitFor();
  await page.fill('#studio-preset-name', 'My handout');
  await page.click('.studio-save-preset button[type=submit]');
  await page.locator('[data-custom-preset]', { hasText: 'My handout' }).waitFor();
  await page.fill('#studio-preset-name', '  My   handout ');
  await page.click('.studio-save-preset button[type=submit]');
  await page.locator('[data-preset-error]', { hasText: 'A preset with this name already exists.' }).waitFor();

  // Download: the browser receives the file under the plan's safe name.
  const downloading = page.waitForEvent('download');
  await page.click('[data-studio-download]');
  const download = await downloading;
  assert.equal(download.suggestedFilename(), 'Diabetes plan week 1 - Full Report.pdf');
  const path = await download.path();
  assert.equal(readFileSync(path).subarray(0, 5).toString(), '%PDF-');
  const state = await (await page.request.get(`${app.url}/plans/${planId}/export`)).json();
  assert.ok(state.settings.last_exported_at, 'the download is recorded');
  // The refused duplicate name is the one failed request the journey asks for.
  assert.deepEqual(problems.filter((p) => !p.includes('409')), []);
});

test('an option changed under a preset is what the preview prints, and a saved preset keeps its layout', async () => {
  const { page, problems } = await newPage(browser);
  const planId = await makePlan(page);
  await page.setViewportSize({ width: 1366, height: 800 });
  await page.goto(`${app.url}/plans/${planId}/edit`);
  await page.locator('#builder[data-ready="1"]').waitFor();
  await page.click('[data-export-studio-open]');
  await page.locator('[data-preview-status]', { hasText: 'Preview is up to date' }).waitFor();
  const layoutOf = (key) => page.waitForResponse((r) => r.url().endsWith('/export/preview') && r.headers()['x-export-layout'] === key);

  // Week Overview, then "A table per day": the preview follows the select.
  let next = layoutOf('week_overview');
  await page.click('[data-preset="week_overview"]');
  await next;
  next = layoutOf('quick_share');
  await page.selectOption('#studio-layout-mode', 'day_list');
  await next;
  await page.locator('[data-preview-status]', { hasText: 'Preview is up to date' }).waitFor();
  assert.equal(await page.locator('[data-preview-canvas]').getAttribute('data-layout'), 'quick_share');
  await shot(page, 'studio-week-overview-as-day-list');

  // A preset made from the Full Report prints as a Full Report when chosen again.
  next = layoutOf('full_report');
  await page.click('[data-preset="full_report"]');
  await next;
  await page.fill('#studio-preset-name', 'Weekly report');
  await page.click('.studio-save-preset button[type=submit]');
  await page.locator('[data-custom-preset]', { hasText: 'Weekly report' }).waitFor();
  next = layoutOf('quick_share');
  await page.click('[data-preset="quick_share"]');
  await next;
  next = layoutOf('full_report');
  await page.locator('[data-custom-preset]', { hasText: 'Weekly report' }).locator('button').first().click();
  await next;
  await page.locator('[data-preview-status]', { hasText: 'Preview is up to date' }).waitFor();
  assert.deepEqual(problems, []);
});
