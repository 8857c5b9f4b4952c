// The practice settings and the dashboard as a new user meets them: the profile filled in,
// a logo uploaded (PNG, then JPEG, then a text file posing as a PNG), a meal slot renamed
// and moved, and a client found from the dashboard's search box.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync, readdirSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, launchBrowser, newPage } from './harness.mjs';

let app;
let browser;
const SHOTS = process.env.QUORVINA_SHOTS;  // a folder to keep screenshots in, when set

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
  await page.screenshot({ path: join(SHOTS, `${name}.png`), fullPage: true });
}

// Image bytes drawn by the browser itself, so the journey needs no sample files.
async function imageFile(page, type, name) {
  const b64 = await page.evaluate((t) => {
    const c = document.createElement('canvas');
    c.width = 120; c.height = 60;
    const g = c.getContext('2d');
    g.fillStyle = '#0c7c90'; g.fillRect(0, 0, 120, 60);
    g.fillStyle = '#fff'; g.font = 'bold 28px sans-serif'; g.fillText('AN', 36, 42);
    return c.toDataURL(t).split(',')[1];
  }, type);
  const path = join(app.dir, name);
  writeFileSync(path, Buffer.from(b64, 'base64'));
  return path;
}

test('the practice profile, logo and meal slots are set up from the settings page', async () => {
  const { page, problems } = await newPage(browser);
  await page.goto(`${app.url}/settings`);
  await page.fill('#f-name', 'Asha Nutrition Clinic');
  await page.fill('#f-dietitian_name', 'Asha Rao');
  await page.fill('#f-email', 'asha@clinic');  // wrong on purpose
  await page.fill('#f-city', 'Pune');
  await page.setInputFiles('#f-logo', await imageFile(page, 'image/png', 'logo.png'));
  await page.click('button:has-text("Save profile")');
  await page.waitForSelector('#e-email:has-text("Enter a valid email address")');
  assert.equal(await page.inputValue('#f-city'), 'Pune', 'typed values stay after a refusal');
  assert.deepEqual(readdirSync(join(app.dir, 'uploads')), [], 'a refused form stores no logo');

  await page.fill('#f-email', 'asha@clinic.in');
  await page.setInputFiles('#f-logo', await imageFile(page, 'image/png', 'logo.png'));
  await page.click('button:has-text("Save profile")');
  await page.waitForSelector('.notice-success:has-text("Settings saved.")');
  await page.waitForSelector('#logo-img');
  assert.ok(await page.evaluate(() => document.querySelector('#logo-img').naturalWidth > 0), 'the saved logo is shown');
  assert.deepEqual(readdirSync(join(app.dir, 'uploads')), ['practice_logo.png']);

  await page.setInputFiles('#f-logo', await imageFile(page, 'image/jpeg', 'logo.jpg'));
  await page.click('button:has-text("Save profile")');
  await page.waitForSelector('.notice-success:has-text("Settings saved.")');
  assert.deepEqual(readdirSync(join(app.dir, 'uploads')), ['practice_logo.jpg'], 'the JPEG replaced the PNG');

  const fake = join(app.dir, 'fake', 'logo.png');
  mkdirSync(join(app.dir, 'fake'), { recursive: true });
  writeFileSync(fake, 'this is a text file, not a picture\n');
  await page.setInputFiles('#f-logo', fake);
  // The page refuses it at once (the browser cannot draw it) and the server refuses it too.
  await page.waitForSelector('#e-logo:has-text("This file is not a valid PNG, JPG or WebP image.")');
  const refused = await page.request.post(`${app.url}/settings/save`, {
    multipart: { name: 'Asha Nutrition Clinic', logo: { name: 'logo.png', mimeType: 'image/png', buffer: Buffer.from('plain text\n') } },
  });
  assert.equal(refused.status(), 400);
  assert.match(await refused.text(), /This file is not a valid PNG, JPG or WebP image\./);
  assert.deepEqual(readdirSync(join(app.dir, 'uploads')), ['practice_logo.jpg'], 'the old logo stays');

  // Meal slots: rename Lunch and move it above Mid-Morning.
  await page.goto(`${app.url}/settings#meal-slots`);
  const lunch = page.locator('.slot-row[data-key="lunch"]');
  await lunch.locator('[data-field="custom_name"]').fill('Main meal');
  await lunch.locator('[data-move="up"]').click();
  await page.click('#slot-save');
  await page.waitForSelector('#slot-status:has-text("Saved")');
  await page.reload();
  const order = await page.$$eval('.slot-row', (rows) => rows.map((r) => r.dataset.key));
  assert.ok(order.indexOf('lunch') < order.indexOf('mid_morning'), `lunch moved up: ${order}`);
  assert.equal(await page.inputValue('.slot-row[data-key="lunch"] [data-field="custom_name"]'), 'Main meal');

  // Letters for grams are refused with the row named; nothing is saved.
  const first = page.locator('#portion-rows tr').first();
  await first.locator('[data-field="grams"]').fill('abc');
  await page.click('#portion-save');
  await page.waitForSelector('#portion-error-text:has-text("Enter a valid equivalent")');

  for (const width of [1024, 1366]) {
    await page.setViewportSize({ width, height: 900 });
    await shot(page, `settings-${width}`);
  }
  // The refusals above answer 400 on purpose; anything else is a fault.
  assert.deepEqual(problems.filter((p) => !p.includes('status of 400')), []);
});

test('the dashboard greets the practice and finds a client as you type', async () => {
  const { page, problems } = await newPage(browser);
  const res = await page.request.post(`${app.url}/clients/new`, { form: { name: 'Meera Iyer', gender: 'female' }, maxRedirects: 0 });
  assert.equal(res.status(), 302);
  await page.goto(`${app.url}/`);
  const title = await page.textContent('.page-title');
  assert.match(title, /Good (morning|afternoon|evening), Asha Rao/, 'the dietitian is greeted by name');
  assert.match(await page.textContent('.dash-date'), /Asha Nutrition Clinic/);
  await page.waitForSelector('#growth-chart');
  await page.click('#growth-periods [data-period="1y"]');
  await page.waitForSelector('#growth-label:has-text("1 year")');

  await page.fill('#dash-q', 'me');
  await page.waitForSelector('.dash-result:has-text("Meera Iyer")');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await page.waitForURL(/\/clients\/\d+/);

  await page.goto(`${app.url}/`);
  await page.fill('#dash-q', 'zzqq');
  await page.waitForSelector('.dash-results-empty');
  for (const width of [1024, 1366]) {
    await page.setViewportSize({ width, height: 900 });
    await shot(page, `dashboard-${width}`);
  }
  // Opening a result leaves the page before its icon has loaded; that is not a fault.
  assert.deepEqual(problems.filter((p) => !p.includes('favicon')), []);
});

test('a backup is made, downloaded and restored into a fresh data folder', async () => {
  const { page, problems } = await newPage(browser);
  await page.goto(`${app.url}/settings#backup`);
  await page.click('#backup-now');
  await page.waitForSelector('#backup .badge-success:has-text("Verified")', { timeout: 20000 });
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.locator('#backup a:has-text("Download")').first().click(),
  ]);
  const file = join(app.dir, 'downloaded-backup.zip');
  await download.saveAs(file);
  await shot(page, 'backup-1366');

  const fresh = await startApp();
  try {
    const second = await browser.newPage();
    await second.goto(`${fresh.url}/settings#backup`);
    second.on('dialog', (d) => d.accept());
    await second.setInputFiles('#restore-file', file);
    await second.click('#restore-upload button[type="submit"]');
    await second.waitForSelector('.notice-success:has-text("Backup restored: 1 clients")');
    await second.goto(`${fresh.url}/`);
    assert.match(await second.textContent('.page-title'), /Asha Rao/);
    assert.match(await second.textContent('.dash-date'), /Asha Nutrition Clinic/);
    await second.goto(`${fresh.url}/clients`);
    await second.waitForSelector('text=Meera Iyer');
    await second.close();
  } catch (err) {
    throw new Error(`${err.message}\n--- fresh app output:\n${fresh.output()}`);
  } finally {
    await fresh.stop();
  }
  assert.deepEqual(problems, []);
});
