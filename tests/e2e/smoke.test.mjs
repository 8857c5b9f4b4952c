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

test('the home page shows the layout without console errors', async () => {
  const { page, problems } = await newPage(browser);
  const res = await page.goto(app.url + '/');
  assert.equal(res.status(), 200);
  await page.waitForLoadState('networkidle');
  assert.match(await page.title(), /Quorvina/);
  assert.ok(await page.locator('nav').count() > 0, 'the navigation is there');
  assert.ok(await page.getByText('Clients').first().isVisible());
  const font = await page.evaluate(() => getComputedStyle(document.body).fontFamily);
  assert.match(font, /Inter/);
  assert.deepEqual(problems, []);
});
