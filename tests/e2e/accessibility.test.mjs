// Every page kind and the main dialogs checked with axe-core (WCAG 2.0/2.1 A and AA and best
// practice) at the two widths a clinic's screens have, and the keyboard-only paths a dietitian
// takes without a mouse. A critical or serious violation fails the journey with the rule, the
// page and the elements it found.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startApp, launchBrowser, newPage, ROOT } from './harness.mjs';

const AXE = join(ROOT, 'node_modules', 'axe-core', 'axe.min.js');
const WIDTHS = [1366, 1024];

let app;
let browser;
const ids = {};

before(async () => {
  app = await startApp();
  browser = await launchBrowser();
  const { page } = await newPage(browser);
  const res = await page.request.post(`${app.url}/clients/new`, {
    form: {
      name: 'Asha Rao', gender: 'female', age: '34', height_cm: '160', weight_kg: '68', activity_level: 'light',
      goal: 'loss', food_preference: 'veg', selected_conditions: 'PCOS', conditions_present: '1',
    },
    maxRedirects: 0,
  });
  assert.equal(res.status(), 302);
  ids.client = Number(/\/clients\/(\d+)/.exec(res.headers().location)[1]);
  const plan = await page.request.post(`${app.url}/clients/${ids.client}/plans/new`, {
    form: { name: 'Week 1', days: '3' }, maxRedirects: 0,
  });
  assert.equal(plan.status(), 302);
  ids.plan = Number(/\/plans\/(\d+)/.exec(plan.headers().location)[1]);
  await page.context().close();
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

// Runs axe on the page as it is now; returns the critical and serious violations as lines.
async function audit(page, where) {
  // A dialog fading in has colours between its own and the page's; judge what stays on screen.
  await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished.catch(() => null))));
  if (!(await page.evaluate(() => typeof window.axe !== 'undefined'))) await page.addScriptTag({ path: AXE });
  const result = await page.evaluate(() => window.axe.run(document, {
    runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'] },
    resultTypes: ['violations'],
  }));
  return result.violations
    .filter((v) => v.impact === 'critical' || v.impact === 'serious')
    .map((v) => `${where}: ${v.impact} ${v.id} (${v.help}) at ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(' | ')}` +
      (v.nodes.length > 3 ? ` and ${v.nodes.length - 3} more` : ''));
}

function pages() {
  return [
    '/', '/calendar', '/clients', '/clients/new', `/clients/${ids.client}`, `/clients/${ids.client}/edit`,
    '/foods', '/foods?q=dal', '/foods/dishes/new', '/foods/ingredients/new', '/recipes', '/recipes/new',
    '/plans', `/plans/${ids.plan}`, `/plans/${ids.plan}/edit`, `/plans/${ids.plan}/print`,
    '/recommendations', '/recommendations/new', '/settings',
  ];
}

test('no page kind has a critical or serious accessibility violation at 1366 and 1024 px', async () => {
  const found = [];
  for (const width of WIDTHS) {
    const context = await browser.newContext({ viewport: { width, height: 800 } });
    const page = await context.newPage();
    for (const path of pages()) {
      const res = await page.goto(app.url + path);
      assert.ok(res.ok(), `${path} answered ${res.status()}`);
      await page.waitForLoadState('networkidle');
      found.push(...await audit(page, `${path} @${width}`));
    }
    // The main dialogs, open.
    await page.goto(`${app.url}/plans`);
    await page.click('.page-actions [data-dialog-open="plan-setup"]');
    await page.locator('#plan-setup').waitFor();
    found.push(...await audit(page, `plan setup dialog @${width}`));

    await page.goto(`${app.url}/plans/${ids.plan}/edit`);
    await page.locator('.slot [data-action="add"]').first().click();
    await page.locator('#picker-q').fill('dal');
    await page.locator('#picker-results[data-settled="dal"]').waitFor();
    found.push(...await audit(page, `food picker @${width}`));
    await page.locator('#picker-q').press('Escape');

    await page.click('[data-export-studio-open]');
    await page.locator('#export-studio').waitFor();
    await page.waitForLoadState('networkidle');
    found.push(...await audit(page, `export studio @${width}`));

    // The panels other pages open in place: a recipe, a calendar day.
    await page.goto(`${app.url}/recipes`);
    await page.locator('.recipe-card').first().click();
    await page.waitForLoadState('networkidle');
    found.push(...await audit(page, `recipe panel @${width}`));
    await page.goto(`${app.url}/calendar`);
    await page.locator('.cal-day-open').first().click();
    await page.waitForLoadState('networkidle');
    found.push(...await audit(page, `calendar day @${width}`));
    await context.close();
  }
  assert.deepEqual(found, [], `\n${found.join('\n')}`);
});

const focused = (page) => page.evaluate(() => {
  const el = document.activeElement;
  return { tag: el?.tagName, id: el?.id || '', action: el?.dataset?.action || '', text: (el?.innerText || '').trim().slice(0, 40),
    slot: el?.closest?.('.slot')?.dataset?.slot || '', uid: el?.dataset?.uid || '' };
});

// Tabs until `match` holds for the focused element; fails after `limit` presses.
async function tabTo(page, match, limit = 60) {
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press('Tab');
    if (match(await focused(page))) return i + 1;
  }
  throw new Error(`not reached in ${limit} Tabs; at ${JSON.stringify(await focused(page))}`);
}

test('a dietitian adds a client, builds a meal and exports without a mouse', async () => {
  const { page, problems } = await newPage(browser);

  // Add a client: skip to the form, type the name, submit with Enter.
  await page.goto(`${app.url}/clients/new`);
  await page.keyboard.press('Tab');
  assert.equal((await focused(page)).text, 'Skip to content');
  await page.keyboard.press('Enter');
  await tabTo(page, (f) => f.id === 'f-name');
  await page.keyboard.type('Meera Iyer');
  await Promise.all([page.waitForURL(/\/clients\/\d+$/), page.keyboard.press('Enter')]);

  // Add a food from the picker: focus comes back to the meal's "+ Add food", not the page.
  await page.goto(`${app.url}/plans/${ids.plan}/edit`);
  await page.locator('#builder[data-ready="1"]').waitFor();
  const presses = await tabTo(page, (f) => f.action === 'add', 80);
  const slot = (await focused(page)).slot;
  await page.keyboard.press('Enter');
  assert.equal((await focused(page)).id, 'picker-q');
  await page.keyboard.type('dal');
  await page.locator('#picker-results[data-settled="dal"]').waitFor();
  await page.keyboard.press('Enter');
  await page.locator('#picker-added', { hasText: 'Added' }).waitFor();
  await page.keyboard.press('Escape');
  await page.locator('#picker').waitFor({ state: 'hidden' });
  assert.deepEqual([(await focused(page)).action, (await focused(page)).slot], ['add', slot],
    `focus after the picker closed: ${JSON.stringify(await focused(page))} (the first "+ Add food" took ${presses} Tabs)`);

  // The meal's "More" menu by keys: Enter opens it on its first item, arrows move, Escape returns.
  await page.locator(`.slot[data-slot="${slot}"] [data-menu-toggle]`).focus();
  await page.keyboard.press('Enter');
  assert.equal((await focused(page)).action, 'copy-slot');
  await page.keyboard.press('ArrowDown');
  assert.equal((await focused(page)).action, 'save-meal');
  await page.keyboard.press('Escape');
  assert.match((await focused(page)).text, /⋯/);
  assert.ok(await page.locator(`.slot[data-slot="${slot}"] .menu-list`).isHidden());

  // Alt+Shift+↓ moves the food to the next meal shown, and it keeps the focus.
  const item = page.locator(`.slot[data-slot="${slot}"] .item`).first();
  const uid = await item.getAttribute('data-uid');
  await item.focus();
  await page.keyboard.press('Alt+Shift+ArrowDown');
  const after = await focused(page);
  assert.equal(after.uid, uid);
  assert.notEqual(after.slot, slot, 'the food moved to another meal');

  // Save with Ctrl+S; open and close the Export Studio from its button.
  await page.keyboard.press('Control+s');
  await page.locator('#save-state[data-state="saved"]').waitFor();
  await page.locator('[data-export-studio-open]').focus();
  await page.keyboard.press('Enter');
  await page.locator('#export-studio[open]').waitFor();
  assert.ok(await page.evaluate(() => document.getElementById('export-studio').contains(document.activeElement)),
    'focus moves into the studio');
  // Closed once its preview has come: a preview cut off by the closing is not a fault of the page.
  await page.waitForLoadState('networkidle');
  await page.keyboard.press('Escape');
  await page.locator('#export-studio').waitFor({ state: 'hidden' });
  assert.match((await focused(page)).text, /Export Studio/);
  assert.deepEqual(problems, []);
});

// The builder fills its day tabs and meals after load; the page must not jump when they arrive
// (it shifted by 0.47 once, the whole meal column and the settings below it).
test('the builder does not jump while its script fills the day', async () => {
  const { page } = await newPage(browser);
  await page.addInitScript(() => {
    window.__shift = 0;
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) if (!e.hadRecentInput) window.__shift += e.value;
    }).observe({ type: 'layout-shift', buffered: true });
  });
  await page.goto(`${app.url}/plans/${ids.plan}/edit`);
  await page.locator('#builder[data-ready="1"]').waitFor();
  await page.waitForTimeout(300);
  const shift = await page.evaluate(() => window.__shift);
  assert.ok(shift < 0.1, `cumulative layout shift ${shift.toFixed(3)}`);
  await page.context().close();
});
