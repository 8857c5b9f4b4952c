// A follow-up's life on the calendar: scheduled for a client, seen in the month grid,
// rescheduled, marked done and deleted, with the same-time warning on the way.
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

function localIso(offsetDays = 0) {
  const d = new Date();
  d.setDate(d.getDate() + offsetDays);
  const pad = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

async function addClient(page, name) {
  const res = await page.request.post(`${app.url}/clients/new`, { form: { name, gender: 'female' }, maxRedirects: 0 });
  assert.equal(res.status(), 302, 'the client form saves');
  const id = /\/clients\/(\d+)/.exec(res.headers().location ?? '')?.[1];
  assert.ok(id, `the client page address names the new client: ${res.headers().location}`);
  return id;
}

const chip = (page, iso) => page.locator(`[data-chips="${iso}"] .cal-chip`);

test('a follow-up is scheduled, rescheduled, marked done and deleted', async () => {
  const { page, problems } = await newPage(browser);
  const today = localIso(0);
  const tomorrow = localIso(1);
  const clientId = await addClient(page, 'Asha Rao');

  await page.goto(`${app.url}/calendar`);
  await page.getByRole('button', { name: 'Add appointment' }).first().click();
  const add = page.locator('#add-dialog');
  await add.waitFor({ state: 'visible' });
  await add.locator('.cal-client-filter').fill('asha');
  await add.locator('#add-client').selectOption(clientId);
  await add.locator('#add-date').fill(tomorrow);
  await add.locator('#add-time').fill('10:30');
  await add.locator('#add-type').selectOption('follow-up');
  await add.locator('#add-note').fill('Review the weigh-in');
  await Promise.all([page.waitForURL(/added=\d+/), add.getByRole('button', { name: 'Add appointment' }).click()]);

  await assert.doesNotReject(page.getByText('Appointment added.').first().waitFor());
  assert.equal(await chip(page, tomorrow).count(), 1, 'the grid shows the follow-up on its day');
  assert.match(await chip(page, tomorrow).first().textContent(), /10:30 AM\s*Asha Rao/);
  const panel = page.locator('#day-panel');
  await panel.waitFor({ state: 'visible' });
  const event = panel.locator('.cal-event');
  await assert.doesNotReject(event.first().waitFor());
  assert.match(await event.first().textContent(), /Follow-up/);
  assert.ok(await event.first().getByRole('button', { name: 'Done' }).isDisabled(), 'a future follow-up cannot be marked done');

  // Reschedule to today at another time.
  await event.first().getByRole('button', { name: 'Reschedule' }).click();
  const edit = page.locator('#edit-dialog');
  await edit.waitFor({ state: 'visible' });
  assert.equal(await edit.locator('#edit-note').inputValue(), 'Review the weigh-in');
  await edit.locator('#edit-date').fill(today);
  await edit.locator('#edit-time').fill('11:00');
  await Promise.all([page.waitForURL(/updated=\d+/), edit.getByRole('button', { name: 'Save changes' }).click()]);
  await assert.doesNotReject(page.getByText('Appointment updated.').first().waitFor());
  assert.equal(await chip(page, today).count(), 1, 'the follow-up moved to today');
  assert.equal(await chip(page, tomorrow).count(), 0);

  // Another appointment at the same time is flagged before it is added.
  await panel.locator('.dialog-close').click();
  await page.getByRole('button', { name: 'Add appointment' }).first().click();
  await add.locator('#add-date').fill(today);
  await add.locator('#add-time').fill('11:00');
  await add.locator('#add-time').dispatchEvent('change');
  const clash = add.locator('[data-clash]');
  await assert.doesNotReject(clash.waitFor({ state: 'visible' }));
  assert.match(await clash.textContent(), /Another appointment is already at 11:00 AM: Asha Rao \(Follow-up\)/);
  await add.getByRole('button', { name: 'Cancel' }).click();

  // Mark it done from the day panel.
  await page.locator(`[data-open-day="${today}"]`).click();
  await panel.waitFor({ state: 'visible' });
  await panel.locator('.cal-event').first().getByRole('button', { name: 'Done' }).click();
  await assert.doesNotReject(panel.locator('.cal-event .badge', { hasText: 'Done' }).waitFor());
  assert.match(await chip(page, today).first().getAttribute('class'), /status-completed/);

  // Delete it, and it is gone after a reload too.
  page.once('dialog', (d) => d.accept());
  await panel.locator('.cal-event').first().getByRole('button', { name: 'Delete' }).click();
  await assert.doesNotReject(panel.locator('#day-panel-empty').waitFor({ state: 'visible' }));
  assert.equal(await chip(page, today).count(), 0);
  await page.reload();
  assert.equal(await chip(page, today).count(), 0);

  assert.deepEqual(problems, []);
});

// On a laptop screen the appointment form is taller than the window: its body scrolls and the
// buttons stay inside the dialog instead of running off its bottom edge.
test('the appointment dialog keeps its buttons in view on a short window', async () => {
  const { page, problems } = await newPage(browser);
  for (const width of [1024, 1366]) {
    await page.setViewportSize({ width, height: 700 });
    await page.goto(`${app.url}/calendar`);
    await page.getByRole('button', { name: 'Add appointment' }).first().click();
    const add = page.locator('#add-dialog');
    await add.waitFor();
    const box = await add.boundingBox();
    const submit = await add.getByRole('button', { name: 'Add appointment' }).boundingBox();
    assert.ok(box.y + box.height <= 700, `the dialog fits the window at ${width} px`);
    assert.ok(submit.y + submit.height <= box.y + box.height, `the button is inside the dialog at ${width} px`);
    await page.keyboard.press('Escape');
  }
  assert.deepEqual(problems, []);
});
