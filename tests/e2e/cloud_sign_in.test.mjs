// Record mode end to end in Chromium against the real cloud service: a dietitian signs in with
// the code mailed to her, works and changes her logo, signs out, and finds her work, the
// account's starter content and the logo on a second computer.
// Each step is one entry of `steps`, run in order on the shared `ctx`; new steps go in the list.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { launchBrowser, newPage } from './harness.mjs';
import { cloudUnavailable, startCloud, startCloudApp } from './cloud_harness.mjs';

const missing = cloudUnavailable();
const shots = process.env.QUORVINA_E2E_SHOTS ? join(tmpdir(), 'quorvina-e2e-shots') : null;
if (shots) mkdirSync(shots, { recursive: true });

const ctx = { email: `dietitian-${Date.now()}@example.org`, client: 'Meera Iyer' };

// A small logo (2×2 PNG) the settings page accepts.
const LOGO = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGM4IRcFRAwQCgAkxgUBBHQ3qwAAAABJRU5ErkJggg==', 'base64');

// The bytes the page's logo image is served with.
async function logoBytes(device) {
  const src = await device.page.locator('#logo-img').getAttribute('src');
  const res = await device.page.request.get(new URL(src, device.app.url).href);
  assert.equal(res.status(), 200);
  return Buffer.from(await res.body());
}

async function shot(page, name) {
  if (shots) await page.screenshot({ path: join(shots, `${name}.png`) });
}

// Signs in on `device` with a code from the development mailbox and lands on the dashboard.
async function signIn(device, label) {
  const { page } = device;
  await page.goto(`${device.app.url}/clients`);
  assert.match(page.url(), /\/login$/, 'a signed-out page leads to sign-in');
  assert.equal(await page.locator('a[href="/auth/google/start"]').count(), 0, 'no identity provider is configured');
  await shot(page, `${label}-login`);
  await page.fill('#f-email', ctx.email);
  await Promise.all([page.waitForURL(/\/login\/verify$/), page.click('button:has-text("Email me a code")')]);
  assert.match(await page.locator('.sign-in-address').innerText(), /^di\*\*\*@example\.org$/);
  await shot(page, `${label}-verify`);
  await page.fill('#f-otp', '000000');
  await Promise.all([page.waitForURL(/\/login\/verify$/), page.click('button:has-text("Sign in")')]);
  assert.match(await page.locator('.notices').innerText(), /That code is incorrect or has expired\. Please try again\./);
  await shot(page, `${label}-wrong-code`);
  await page.fill('#f-otp', await ctx.cloud.mailedCode(ctx.email));
  await Promise.all([page.waitForURL((u) => u.pathname === '/'), page.click('button:has-text("Sign in")')]);
  assert.equal(await page.locator('.account-email').innerText(), ctx.email);
}

const steps = [
  ['signs in on the first computer with the mailed code', async () => {
    ctx.first = { app: await startCloudApp(ctx.cloud), ...(await newPage(ctx.browser)) };
    await ctx.first.page.setViewportSize({ width: 1366, height: 900 });
    await signIn(ctx.first, 'first');
  }],
  ['adds a client, held by the cloud', async () => {
    const { page, app } = ctx.first;
    await page.goto(`${app.url}/clients/new`);
    await page.fill('#f-name', ctx.client);
    await page.selectOption('#f-gender', 'female');
    await page.fill('#f-age', '41');
    await Promise.all([page.waitForURL(/\/clients\/\d+$/), page.click('button[type="submit"]:has-text("Add client")')]);
    assert.match(await page.locator('.notices').innerText(), /Client added\./);
  }],
  ['changes the practice logo, held by the cloud', async () => {
    const { page, app } = ctx.first;
    await page.goto(`${app.url}/settings`);
    await page.setInputFiles('#f-logo', { name: 'clinic.png', mimeType: 'image/png', buffer: LOGO });
    await Promise.all([page.waitForURL(/\/settings/), page.click('#profile-form button[type="submit"]')]);
    assert.doesNotMatch(await page.locator('main').innerText(), /did not confirm/);
    assert.deepEqual(await logoBytes(ctx.first), LOGO);
    await shot(page, 'first-logo');
  }],
  ['shows the account, this computer and its lease in settings', async () => {
    const { page, app } = ctx.first;
    await page.goto(`${app.url}/settings`);
    assert.equal(await page.locator('#cloud-account-email').innerText(), ctx.email);
    assert.match(await page.locator('#cloud-lease-state').innerText(), /Active on this computer/);
    await shot(page, 'first-settings');
  }],
  ['signs out, which ends the hold on the account', async () => {
    const { page, app } = ctx.first;
    await Promise.all([page.waitForURL(/\/login$/), page.click('.account-signout')]);
    await page.goto(`${app.url}/clients`);
    assert.match(page.url(), /\/login$/);
  }],
  ['signs in on a second computer and finds the client there', async () => {
    ctx.second = { app: await startCloudApp(ctx.cloud), ...(await newPage(ctx.browser)) };
    await ctx.second.page.setViewportSize({ width: 1024, height: 800 });
    await signIn(ctx.second, 'second');
    const { page, app } = ctx.second;
    await page.goto(`${app.url}/clients`);
    assert.match(await page.locator('main').innerText(), new RegExp(ctx.client));
    await shot(page, 'second-clients');
  }],
  ['finds the starter meal slots, measures and recommendations, made once in the cloud', async () => {
    const { page, app } = ctx.second;
    // This computer's cache was filled from the cloud alone: what it shows came from there.
    await page.goto(`${app.url}/settings`);
    const settings = await page.locator('main').innerText();
    for (const slot of ['Early Morning', 'Breakfast', 'Lunch', 'Dinner']) assert.match(settings, new RegExp(slot));
    assert.equal(await page.locator('#portion-rows tr').count(), 18, 'the 18 starter measures');
    assert.equal(await page.locator('#portion-rows input[data-field="label"][value="1 katori (small)"]').count(), 1);
    await page.goto(`${app.url}/recommendations`);
    assert.ok(await page.locator('main li, main tr, main .card').count() > 0, 'the starter recommendations are listed');
  }],
  ['finds the logo the first computer set', async () => {
    await ctx.second.page.goto(`${ctx.second.app.url}/settings`);
    assert.deepEqual(await logoBytes(ctx.second), LOGO);
    await shot(ctx.second.page, 'second-logo');
  }],
];

before(async () => {
  if (missing) return;
  ctx.cloud = await startCloud();
  ctx.browser = await launchBrowser();
});

after(async () => {
  await ctx.browser?.close();
  await ctx.first?.app.stop();
  await ctx.second?.app.stop();
  await ctx.cloud?.stop();
});

test('a dietitian signs in with a mailed code, works, signs out and continues on another computer',
  { skip: missing ?? false }, async (t) => {
    for (const [name, step] of steps) await t.test(name, step);
    for (const device of [ctx.first, ctx.second]) assert.deepEqual(device.problems, []);
  });
