import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { startApp, launchBrowser, newPage } from './harness.mjs';

// Lists of a practice larger than a page: a small page size so a handful of rows shows it.
process.env.QUORVINA_LIST_PAGE_SIZE = '5';

let app;
let browser;

function sql(statements) {
  execFileSync('sqlite3', [join(app.dir, 'diet.db')], { input: `PRAGMA busy_timeout = 5000;\n${statements}` });
}

before(async () => {
  app = await startApp();
  browser = await launchBrowser();
  // 104 clients (more than the plan dialog's chooser holds), the oldest one first; 12 plans.
  const rows = [];
  for (let i = 0; i < 104; i += 1) {
    const day = String(1 + (i % 28)).padStart(2, '0');
    const month = String(1 + Math.floor(i / 28)).padStart(2, '0');
    const name = i === 0 ? 'Oldest Kamala' : `Client ${String(i).padStart(3, '0')}`;
    rows.push(`INSERT INTO clients (name, phone, age, gender, height_cm, weight_kg, activity_level, goal, created_at)
      VALUES ('${name}', '98450${10000 + i}', 30, 'female', 160, 60, 'moderate', 'loss', '2026-${month}-${day} 09:00:00');`);
  }
  for (let i = 0; i < 12; i += 1) {
    rows.push(`INSERT INTO diet_plans (client_id, name, days, status, created_at, updated_at)
      VALUES (${2 + i}, 'Week plan ${String(i).padStart(2, '0')}', 7, 'active', '2026-05-01 09:00:00', '2026-06-${String(10 + i)} 09:00:00');`);
  }
  sql(`BEGIN;\n${rows.join('\n')}\nCOMMIT;`);
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

// QUORVINA_SHOTS names a folder for screenshots of the paged lists, to look at.
async function shot(page, name) {
  if (process.env.QUORVINA_SHOTS) await page.screenshot({ path: join(process.env.QUORVINA_SHOTS, `${name}.png`), fullPage: true });
}

const names = (page) => page.locator('#client-rows .client-name').allInnerTexts();

test('the client list pages forward and back, keeping its sort and the live search', async () => {
  const { page, problems } = await newPage(browser);
  for (const width of [1366, 1024]) {
    await page.setViewportSize({ width, height: 900 });
    await page.goto(`${app.url}/clients?sort=name_desc`);
    const first = await names(page);
    assert.equal(first.length, 5);
    assert.deepEqual(first, [...first].sort().reverse());
    assert.match(await page.locator('.rows-pager').innerText(), /Showing 5 of 104/);
    await shot(page, `clients-paged-${width}`);

    await Promise.all([page.waitForURL(/after=\d+/), page.click('.rows-pager [rel="next"]')]);
    assert.match(page.url(), /sort=name_desc/);
    const second = await names(page);
    assert.equal(second.length, 5);
    assert.ok(second[0] < first[4], 'the next page goes on where the first ended');
    await Promise.all([page.waitForURL(/before=\d+/), page.click('.rows-pager [rel="prev"]')]);
    assert.deepEqual(await names(page), first);
  }

  // The live search replaces the rows, with the paging of what it found.
  await page.fill('input[name="q"]', 'Client 01');
  await page.waitForFunction(() => document.querySelector('[data-count="total"]')?.textContent === '10');
  assert.equal((await names(page)).length, 5);
  assert.equal(await page.locator('.rows-pager [rel="next"]').count(), 1);
  await page.fill('input[name="q"]', 'kamala');
  await page.waitForFunction(() => document.querySelector('[data-count="total"]')?.textContent === '1');
  assert.deepEqual(await names(page), ['Oldest Kamala']);
  assert.equal(await page.locator('.rows-pager').count(), 0, 'no paging controls for one page');
  assert.deepEqual(problems, []);
});

test('the plan list pages, and the new-plan dialog finds a client it does not list', async () => {
  const { page, problems } = await newPage(browser);
  await page.goto(`${app.url}/plans`);
  const plans = page.locator('.plans-table tbody tr .row-link');
  assert.deepEqual(await plans.allInnerTexts(), ['Week plan 11', 'Week plan 10', 'Week plan 09', 'Week plan 08', 'Week plan 07']);
  assert.match(await page.locator('[data-stat="total"]').innerText(), /^12$/);
  await Promise.all([page.waitForURL(/after=\d+/), page.click('.pagination [rel="next"]')]);
  assert.deepEqual(await plans.allInnerTexts(), ['Week plan 06', 'Week plan 05', 'Week plan 04', 'Week plan 03', 'Week plan 02']);
  await shot(page, 'plans-paged-1366');

  await page.click('[data-dialog-open="plan-setup"]');
  assert.equal(await page.locator('#setup-client option', { hasText: 'Oldest Kamala' }).count(), 0);
  await page.fill('#setup-client-search', 'kamala');
  await page.waitForFunction(() => [...document.querySelectorAll('#setup-client option')].some((o) => o.textContent === 'Oldest Kamala'));
  await page.selectOption('#setup-client', { label: 'Oldest Kamala' });
  assert.match(await page.locator('#setup-targets').innerText(), /kcal/);
  assert.equal(await page.getAttribute('#setup-name', 'placeholder'), "Oldest Kamala's Diet Plan");
  await Promise.all([page.waitForURL(/\/plans\/\d+\/edit$/), page.click('#setup-submit')]);
  assert.deepEqual(problems, []);
});
