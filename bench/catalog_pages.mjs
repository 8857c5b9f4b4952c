// What the dietitian waits for on the two pages that need the whole catalog: bytes moved and
// time until usable for the plan builder (a 30-day plan) and the dish form, on a first open
// (empty browser cache) and a second one, and the first picker result for a word typed 200 ms
// after the builder has loaded. Headless Chromium on the shipped catalog.
// Run from the project's root after a build: node bench/catalog_pages.mjs
// QUORVINA_BIN picks another build; SHOTS=folder also saves screenshots at 1366 and 1024 px.
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { startApp, launchBrowser } from '../tests/e2e/harness.mjs';

const ROUNDS = Number(process.env.ROUNDS || 5);
const SLOTS = ['early_morning', 'breakfast', 'mid_morning', 'lunch', 'evening', 'dinner'];

function sql(db, text) {
  return execFileSync('sqlite3', [db, text]).toString().trim();
}

// A month as dietitians fill it: six slots, three foods each, about 120 foods repeating.
function addMonthPlan(db) {
  sql(db, "INSERT INTO clients (name, age, gender, height_cm, weight_kg) VALUES ('Bench Client', 48, 'female', 160, 72)");
  const client = sql(db, 'SELECT MAX(id) FROM clients');
  sql(db, `INSERT INTO diet_plans (client_id, name, days, status) VALUES (${client}, 'Full month', 30, 'draft')`);
  const plan = sql(db, 'SELECT MAX(id) FROM diet_plans');
  const dishes = sql(db, 'SELECT id FROM dishes ORDER BY id LIMIT 120').split('\n');
  const rows = [];
  let n = 0;
  for (let day = 1; day <= 30; day++)
    for (const slot of SLOTS)
      for (let k = 0; k < 3; k++) rows.push(`(${plan}, ${day}, '${slot}', ${dishes[n++ % dishes.length]}, 1)`);
  sql(db, `INSERT INTO plan_meals (plan_id, day_number, meal_slot, dish_id, quantity_g) VALUES ${rows.join(',')}`);
  return plan;
}

// Shown: the page's script has drawn it. Usable: and, where the page fetches the catalog
// itself, that is here too (the picker and the ingredient search answer from it).
const SHOWN = {
  builder: () => document.getElementById('builder')?.dataset.ready === '1',
  dish: () => Boolean(document.querySelector('[data-dish-form] [data-preview-weight]')?.textContent),
};
const READY = {
  builder: () => {
    const b = document.getElementById('builder');
    const fetches = document.getElementById('builder-dishes')?.dataset.catalogDishes;
    return b?.dataset.ready === '1' && (!fetches || b.dataset.catalog === 'loaded');
  },
  dish: () => {
    const f = document.querySelector('[data-dish-form]');
    const fetches = document.getElementById('dish-ing-data')?.dataset.catalogUrl;
    return Boolean(f) && (!fetches || f.dataset.catalog === 'loaded');
  },
};

async function open(page, url, kind) {
  await page.goto(url, { waitUntil: 'commit' });
  await page.waitForFunction(SHOWN[kind], null, { polling: 'raf', timeout: 30000 });
  const shown = await page.evaluate(() => performance.now());
  await page.waitForFunction(READY[kind], null, { polling: 'raf', timeout: 30000 });
  return page.evaluate((shown) => {
    const nav = performance.getEntriesByType('navigation')[0];
    const bytes = [nav, ...performance.getEntriesByType('resource')].reduce((s, e) => s + (e.transferSize || 0), 0);
    return { ms: performance.now(), shown, bytes, html: nav.encodedBodySize, ttfb: nav.responseStart };
  }, shown);
}

async function firstPickerResult(page, url) {
  await page.goto(url, { waitUntil: 'load' });
  await page.waitForFunction(() => document.getElementById('builder')?.dataset.ready === '1');
  await page.waitForTimeout(200);
  await page.locator('.slot[data-slot="breakfast"] [data-action="add"]').click();
  await page.locator('#picker-q').waitFor();
  return page.evaluate(() => new Promise((done) => {
    const q = document.getElementById('picker-q');
    const list = document.getElementById('picker-results');
    const t0 = performance.now();
    const hit = () => [...list.querySelectorAll('.picker-title')].some((e) => /paneer/i.test(e.textContent));
    const check = () => (hit() ? done(performance.now() - t0) : requestAnimationFrame(check));
    q.value = 'paneer';
    q.dispatchEvent(new Event('input', { bubbles: true }));
    check();
  }));
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const app = await startApp();
const browser = await launchBrowser();
try {
  const plan = addMonthPlan(join(app.dir, 'diet.db'));
  const pages = { builder: `${app.url}/plans/${plan}/edit`, dish: `${app.url}/foods/dishes/new` };
  console.log(`load: ${execFileSync('cut', ['-d', ' ', '-f1', '/proc/loadavg']).toString().trim()}   rounds: ${ROUNDS}`);
  for (const [kind, url] of Object.entries(pages)) {
    const first = [];
    const second = [];
    for (let r = 0; r < ROUNDS; r++) {
      const context = await browser.newContext({ viewport: { width: 1366, height: 900 } });
      const page = await context.newPage();
      first.push(await open(page, url, kind));
      second.push(await open(page, url, kind));
      await context.close();
    }
    const m = (xs, k) => median(xs.map((x) => x[k]));
    const line = (xs) => `usable ${m(xs, 'ms').toFixed(0)} ms (first byte ${m(xs, 'ttfb').toFixed(0)}, shown ${m(xs, 'shown').toFixed(0)}), ${(m(xs, 'bytes') / 1024).toFixed(0)} KB moved (page ${(m(xs, 'html') / 1024).toFixed(0)} KB)`;
    console.log(`${kind.padEnd(8)} first open: ${line(first)}`);
    console.log(`${kind.padEnd(8)} second open: ${line(second)}`);
  }
  const picks = [];
  for (let r = 0; r < ROUNDS; r++) {
    const context = await browser.newContext({ viewport: { width: 1366, height: 900 } });
    const page = await context.newPage();
    await page.goto(pages.builder, { waitUntil: 'load' });  // the window has opened it before
    picks.push(await firstPickerResult(page, pages.builder));
    await context.close();
  }
  console.log(`picker   first result for a word typed 200 ms after load: ${median(picks).toFixed(0)} ms (median of ${ROUNDS})`);
  if (process.env.SHOTS) {
    const withLines = sql(join(app.dir, 'diet.db'), 'SELECT dish_id FROM recipe_items GROUP BY dish_id HAVING COUNT(*) >= 4 ORDER BY dish_id LIMIT 1');
    const shots = { ...pages, 'dish-edit': `${app.url}/foods/dishes/${withLines}/edit` };
    for (const width of [1366, 1024]) {
      const context = await browser.newContext({ viewport: { width, height: 900 } });
      const page = await context.newPage();
      for (const [kind, url] of Object.entries(shots)) {
        await open(page, url, kind === 'dish-edit' ? 'dish' : kind);
        await page.waitForTimeout(300);
        await page.screenshot({ path: join(process.env.SHOTS, `${kind}-${width}.png`), fullPage: true });
      }
      await context.close();
    }
  }
} finally {
  await browser.close();
  await app.stop();
}
