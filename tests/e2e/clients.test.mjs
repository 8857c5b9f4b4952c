import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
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

test('a dietitian adds a client, sees the targets, records a weigh-in and books a follow-up', async () => {
  const { page, problems } = await newPage(browser);
  await page.goto(`${app.url}/clients/new`);

  await page.fill('#f-name', 'Asha Rao');
  await page.selectOption('#f-gender', 'female');
  await page.fill('#f-age', '30');
  await page.fill('#f-height_cm', '165');
  // Height can be entered in feet and inches; the posted value stays in centimetres.
  await page.click('[data-body-unit="height"] [data-unit="imperial"]');
  assert.equal(await page.inputValue('[data-body-unit="height"] [data-part="ft"]'), '5');
  await page.click('[data-body-unit="height"] [data-unit="metric"]');
  assert.equal(await page.inputValue('#f-height_cm'), '165');
  await page.fill('#f-weight_kg', '70');
  await page.fill('#f-target_weight_kg', '62');
  await page.selectOption('#f-activity_level', 'moderate');
  await page.selectOption('#f-goal', 'loss');
  await page.check('input[name="selected_conditions"][value="Type 2 Diabetes"]');
  await page.fill('input[name="recall_time"] >> nth=0', '07:30');
  await page.fill('input[name="recall_food"] >> nth=0', 'Tea with sugar');
  await Promise.all([page.waitForURL(/\/clients\/\d+$/), page.click('button[type="submit"]:has-text("Add client")')]);

  assert.match(await page.locator('.notices').innerText(), /Client added\./);
  assert.equal(await page.locator('[data-target="calories"]').innerText(), '1701');
  assert.match(await page.locator('[data-target="protein_g"]').innerText(), /^112 g/);
  const clientUrl = page.url();

  await page.click('[role="tab"][aria-controls="progress"]');
  await page.fill('#p-weight_kg', '68.4');
  await page.fill('#p-notes', 'First follow-up weigh-in');
  // The tab already put #progress in the address, so wait for the page load itself.
  await Promise.all([page.waitForNavigation(), page.click('button:has-text("Save weigh-in")')]);
  assert.match(page.url(), /\/clients\/\d+#progress$/);
  assert.match(await page.locator('.notices').innerText(), /Progress recorded\./);
  assert.ok(await page.locator('#progress').isVisible(), 'the redirect opens the progress tab');
  assert.match(await page.locator('.weigh-ins tbody').innerText(), /68\.4 kg/);
  await page.waitForFunction(() => document.querySelector('#progress-chart')?.getAttribute('width'));

  await page.click('[role="tab"][aria-controls="followups"]');
  const form = page.locator('#followup-form');
  if (await form.count()) {
    await form.locator('.picker-chips .chip', { hasText: 'Tomorrow' }).click();
    await page.fill('#fu-note', 'Review the first week');
    await Promise.all([page.waitForNavigation(), form.locator('button[type="submit"]').click()]);
    assert.match(page.url(), /\/clients\/\d+#followups$/);
    assert.match(await page.locator('.notices').innerText(), /Appointment added\./);
    const appointments = await page.locator('.appt-list').innerText();
    assert.match(appointments, /Follow-up/);
    assert.match(appointments, /Tomorrow/);
    assert.match(appointments, /Review the first week/);

    // Rescheduling from the client page moves the appointment and comes back to this tab.
    await page.click('[data-reschedule]');
    const dialog = page.locator('#reschedule-dialog');
    await dialog.waitFor({ state: 'visible' });
    assert.equal(await dialog.locator('textarea[name="note"]').inputValue(), 'Review the first week');
    const later = await page.evaluate(() => {
      const d = new Date(); d.setDate(d.getDate() + 9);
      return d.toISOString().slice(0, 10);
    });
    await dialog.locator('input[name="date"]').fill(later);
    await Promise.all([page.waitForNavigation(), dialog.locator('button[type="submit"]').click()]);
    assert.match(page.url(), /\/clients\/\d+#followups$/);
    assert.match(await page.locator('.notices').innerText(), /Appointment updated\./);
    assert.match(await page.locator('.appt-list').innerText(), /In (8|9|10) days/);
  }

  // The issue form opens in place, its button steps aside, and Esc closes it again.
  await page.click('[role="tab"][aria-controls="progress"]');
  const toggle = page.locator('[data-issue-toggle]');
  await toggle.click();
  await page.locator('#issue-form').waitFor({ state: 'visible' });
  assert.equal(await toggle.isVisible(), false);
  await page.locator('#i-title').press('Escape');
  await page.locator('#issue-form').waitFor({ state: 'hidden' });
  assert.equal(await toggle.isVisible(), true);

  // The list finds her as the dietitian types, without a page load.
  await page.goto(`${app.url}/clients`);
  await page.fill('input[name="q"]', 'no such client');
  await page.waitForFunction(() => document.querySelector('#client-rows').innerText.includes('No clients match'));
  await page.fill('input[name="q"]', 'weight loss');
  await page.waitForFunction(() => document.querySelector('#client-rows').innerText.includes('Asha Rao'));
  assert.match(page.url(), /q=weight\+loss/);
  await page.click('#client-rows a.client-cell');
  assert.equal(page.url(), clientUrl);

  assert.deepEqual(problems, []);
});

// A date field takes a year typed as "26" as the year 26. The form refuses it now, but an older
// database may hold one; the chart must draw such a weigh-in in that year (the script's own
// date arithmetic once read the years 0 to 99 as 1900 to 1999).
test('a weigh-in dated in a two-digit year is refused, and one already kept is drawn in that year', async () => {
  const { page, problems } = await newPage(browser);
  const form = (path, fields) => page.request.post(app.url + path, { multipart: fields, maxRedirects: 0 });
  const made = await form('/clients/new', { name: 'Old Dates' });
  const clientPath = new URL(made.headers().location, app.url).pathname;
  const clientId = Number(clientPath.split('/').pop());
  const refused = await form(`${clientPath}/progress/add`, { date: '0026-12-01', weight_kg: '71' });
  assert.equal(refused.status(), 400);
  assert.match(await refused.text(), /Progress date cannot be before 1900\./);
  execFileSync('sqlite3', [join(app.dir, 'diet.db'),
    `INSERT INTO client_progress (client_id, date, weight_kg) VALUES (${clientId}, '0026-12-01', 71)`]);
  assert.equal((await form(`${clientPath}/progress/add`, { date: '2026-12-01', weight_kg: '70' })).status(), 302);
  await page.goto(`${app.url}${clientPath}#progress`);
  await page.waitForFunction(() => document.querySelector('#progress-chart')?.getAttribute('width'));
  const years = await page.evaluate(() => window.Chart.getChart('progress-chart').data.datasets[0].data
    .map((p) => new Date(p.x * 86400000).getUTCFullYear()).sort((a, b) => a - b));
  assert.deepEqual(years, [26, 2026]);
  assert.deepEqual(problems, []);
});
