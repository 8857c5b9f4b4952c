// Moving a practice kept on this computer to the cloud account, in Chromium against the real
// service: the dietitian signs in, is led to the move, makes the verified backup, uploads and
// verifies, confirms the cutover, and finds her clients on a second computer.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { launchBrowser, newPage, startApp } from './harness.mjs';
import { cloudUnavailable, cloudAppEnv, startCloud, startCloudApp } from './cloud_harness.mjs';

const missing = cloudUnavailable();
const ctx = { email: `moving-${Date.now()}@example.org`, clients: ['Lakshmi Rao', 'Farah Khan', 'Anita Desai'] };

async function signIn({ page, app }) {
  await page.goto(`${app.url}/`);
  assert.match(page.url(), /\/login$/);
  await page.fill('#f-email', ctx.email);
  await Promise.all([page.waitForURL(/\/login\/verify$/), page.click('button:has-text("Email me a code")')]);
  await page.fill('#f-otp', await ctx.cloud.mailedCode(ctx.email));
  await Promise.all([page.waitForLoadState('load'), page.click('button:has-text("Sign in")')]);
  // The dashboard loads its charts after the page; leaving at once would cut them off.
  await page.waitForLoadState('networkidle');
}

before(async () => {
  if (missing) return;
  ctx.cloud = await startCloud();
  ctx.browser = await launchBrowser();
});

after(async () => {
  await ctx.browser?.close();
  await ctx.legacy?.app.stop();
  await ctx.second?.app.stop();
  await ctx.cloud?.stop();
});

test('a practice kept on this computer moves to the cloud step by step and is there on another computer',
  { skip: missing ?? false }, async (t) => {
    await t.test('a computer with local records is led from sign-in to the move', async () => {
      // Years of local work: clients already in this computer's database, no cloud records yet.
      const app = await startApp({
        env: cloudAppEnv(ctx.cloud),
        prepare(dir) {
          for (const name of ctx.clients)
            execFileSync('sqlite3', [join(dir, 'diet.db'), `INSERT INTO clients (name, gender, age) VALUES ('${name}', 'female', 48)`]);
        },
      });
      ctx.legacy = { app, ...(await newPage(ctx.browser)) };
      await ctx.legacy.page.setViewportSize({ width: 1366, height: 900 });
      await signIn(ctx.legacy);
      const { page } = ctx.legacy;
      assert.match(await page.locator('main').innerText(), /one-time verified cloud migration/);
      await Promise.all([page.waitForURL(/\/cloud\/migration$/), page.click('#cloud-migration-link')]);
      assert.match(await page.locator('#migration-state').innerText(), /^Not started\./);
      assert.equal(await page.locator('#migration-upload-button').isDisabled(), true, 'no upload before a verified backup');
    });

    await t.test('makes the verified backup, then uploads and verifies', async () => {
      const { page } = ctx.legacy;
      await Promise.all([page.waitForLoadState('load'), page.click('#migration-backup-button')]);
      assert.match(await page.locator('#backup-created').innerText(), /made and verified/);
      assert.match(await page.locator('#migration-backup').innerText(), /verified/);
      await Promise.all([page.waitForLoadState('load'), page.click('#migration-upload-button')]);
      assert.match(await page.locator('#migration-state').innerText(), /^Verified:/);
      assert.equal(await page.locator('#migration-upload-button').isDisabled(), true);
    });

    await t.test('switches only after the confirmation is ticked', async () => {
      const { page, app } = ctx.legacy;
      // The browser holds back the unticked form; the page still waits for the cutover.
      await page.click('#migration-commit-button');
      assert.equal(new URL(page.url()).pathname, '/cloud/migration');
      assert.match(await page.locator('#migration-state').innerText(), /^Verified:/);
      await page.check('#confirm-cutover');
      await Promise.all([page.waitForURL((u) => u.pathname === '/'), page.click('#migration-commit-button')]);
      await page.waitForLoadState('networkidle');
      await page.goto(`${app.url}/clients`);
      for (const name of ctx.clients) assert.match(await page.locator('main').innerText(), new RegExp(name));
    });

    await t.test('another computer signs in and finds the moved clients', async () => {
      await Promise.all([ctx.legacy.page.waitForURL(/\/login$/), ctx.legacy.page.click('.account-signout')]);
      ctx.second = { app: await startCloudApp(ctx.cloud), ...(await newPage(ctx.browser)) };
      await ctx.second.page.setViewportSize({ width: 1024, height: 800 });
      await signIn(ctx.second);
      await ctx.second.page.goto(`${ctx.second.app.url}/clients`);
      for (const name of ctx.clients) assert.match(await ctx.second.page.locator('main').innerText(), new RegExp(name));
    });

    for (const device of [ctx.legacy, ctx.second]) assert.deepEqual(device.problems, []);
  });
