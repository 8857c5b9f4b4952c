// Names, conditions and titles are typed by the dietitian and may be one long word (a pasted
// reference, a name without spaces). Each page that shows one must wrap or cut it, never push
// the page sideways, at the desktop window's sizes.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { startApp, launchBrowser, newPage } from './harness.mjs';

let browser;
after(async () => { await browser?.close(); });

const word = (ch, n) => ch.repeat(n);

async function seed(url, request) {
  const ok = async (what, res) => assert.ok(res.status() < 400, `seeding ${what}: ${res.status()}`);
  const form = (path, fields) => request.post(url + path, { multipart: fields, maxRedirects: 0 });
  await ok('a client', await form('/clients/new', {
    name: word('Q', 200), gender: 'female', age: '40', height_cm: '165', weight_kg: '80', goal: 'loss',
    conditions_present: '1', selected_conditions: word('C', 120), medical_condition: word('M', 200),
  }));
  await ok('an issue', await form('/clients/1/issues/new', { date: '2026-12-01', issue_title: word('T', 160) }));
  await ok('an appointment', await form('/calendar/appointment/new', { client_id: '1', date: '2099-01-05', time: '10:00' }));
  await ok('a recommendation', await form('/recommendations/new', {
    condition: word('R', 200), keywords: `${word('K', 120)}, ${word('C', 120)}`, eat: 'Millets', avoid: 'Sugar',
  }));
  await ok('a plan', await request.post(`${url}/plans/new`, { data: { client_id: 1, days: 7, start_day: 0, name: 'Week one' } }));
}

const PAGES = ['/', '/clients', '/clients/1', '/clients/1/edit', '/clients/1/plans/new', '/recommendations',
  '/calendar?year=2099&month=1&day=2099-01-05', '/plans/1', '/plans/1/edit'];

test('long unbroken text wraps on every page that shows it', { timeout: 60000 }, async () => {
  browser = await launchBrowser();
  const app = await startApp();
  try {
    const { page, problems } = await newPage(browser);
    await seed(app.url, page.request);
    const wide = [];
    for (const width of [1024, 1366]) {
      await page.setViewportSize({ width, height: 800 });
      for (const path of PAGES) {
        await page.goto(app.url + path);
        // The calendar's day panel opens from the address once its script has run.
        if (path.includes('day=')) await page.waitForSelector('dialog[open]', { timeout: 3000 });
        // The client page keeps its sections behind tabs; each is measured while shown.
        const tabs = await page.locator('[role=tab]:visible').all();
        for (const tab of tabs.length ? tabs : [null]) {
          if (tab) await tab.click();
          const over = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
          if (over > 0) wide.push(`${path}${tab ? ` [${(await tab.textContent()).trim()}]` : ''} at ${width} px: ${over} px too wide`);
        }
      }
    }
    assert.deepEqual(wide, []);
    assert.deepEqual(problems, []);
  } finally {
    await app.stop();
  }
});

// A long text pasted into a search box must come back as a search, not as the server's refusal
// of an address too long to read (Devanagari takes nine bytes a letter in an address).
test('a long pasted search answers with a page, not a refusal', { timeout: 30000 }, async () => {
  browser ??= await launchBrowser();
  const app = await startApp();
  try {
    const { page } = await newPage(browser);
    for (const [path, box] of [['/clients', 'input[name=q]'], ['/foods', 'input[name=q]'], ['/recipes', 'input[name=q]']]) {
      await page.goto(app.url + path);
      await page.fill(box, 'दाल'.repeat(1000));
      // A list may fetch its rows without leaving the page; either way one answer carries the search.
      const [res] = await Promise.all([page.waitForResponse((r) => r.url().startsWith(`${app.url}${path}?`)),
        page.press(box, 'Enter')]);
      assert.ok(res.status() < 400, `${path} search answered ${res.status()}`);
    }
    await page.goto(app.url + '/');
    await page.fill('#dash-q', 'दाल'.repeat(1000));
    const res = await page.waitForResponse((r) => r.url().includes('/dashboard/search'));
    assert.equal(res.status(), 200);
  } finally {
    await app.stop();
  }
});
