// Shared ground of the browser journeys: a fresh app on its own data folder, and Chromium.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, copyFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import net from 'node:net';
import { chromium } from 'playwright-core';

export const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');

export function freePort() {
  return new Promise((ok, fail) => {
    const srv = net.createServer();
    srv.once('error', fail);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => ok(port));
    });
  });
}

function findChromium() {
  if (process.env.QUORVINA_CHROMIUM) return process.env.QUORVINA_CHROMIUM;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`]).toString().trim();
    } catch { /* try the next name */ }
  }
  throw new Error('Chromium was not found on PATH; install the chromium package or set QUORVINA_CHROMIUM.');
}

// Starts `quorvina serve` on a fresh data folder seeded from the shipped catalog. `env` adds
// to the app's environment; `prepare(dir)` runs on the folder before the app starts.
export async function startApp({ env: extraEnv = {}, prepare } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'quorvina-e2e-'));
  const seed = join(ROOT, 'seed', 'diet-base-production.db');
  if (existsSync(seed)) copyFileSync(seed, join(dir, 'diet.db'));
  if (prepare) await prepare(dir);
  const port = await freePort();
  const env = {
    ...process.env,
    DIET_DB: join(dir, 'diet.db'),
    AUTH_FILE: join(dir, '.auth.json'),
    QUORVINA_UPLOAD_DIR: join(dir, 'uploads'),
    QUORVINA_SECRET_KEY: 'e2e-secret-key-0123456789abcdef',
    PORT: String(port),
    ...extraEnv,
  };
  const bin = process.env.QUORVINA_BIN || join(ROOT, 'build', 'quorvina');
  const proc = spawn(bin, ['serve'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  proc.stdout.on('data', (d) => { output += d; });
  proc.stderr.on('data', (d) => { output += d; });
  await new Promise((ok, fail) => {
    const timer = setTimeout(() => fail(new Error('app did not start:\n' + output)), 20000);
    proc.stdout.on('data', () => {
      if (output.includes('Serving on')) { clearTimeout(timer); ok(); }
    });
    proc.once('exit', (code) => { clearTimeout(timer); fail(new Error(`app exited (${code}):\n` + output)); });
  });
  const url = `http://127.0.0.1:${port}`;
  return {
    url,
    dir,
    output: () => output,
    async stop() {
      proc.kill('SIGTERM');
      await new Promise((ok) => { if (proc.exitCode !== null) ok(); else proc.once('exit', ok); });
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

export async function launchBrowser() {
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'];
  return chromium.launch({ executablePath: findChromium(), headless: true, args,
    chromiumSandbox: process.getuid?.() !== 0 });
}

// A page that records console errors and failed requests so journeys can assert none happened.
export async function newPage(browser) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const problems = [];
  page.on('console', (msg) => { if (msg.type() === 'error') problems.push('console: ' + msg.text()); });
  page.on('pageerror', (err) => problems.push('page error: ' + err.message));
  page.on('requestfailed', (req) => {
    // The browser fetches the icon lazily after load; a quick next navigation cancels it.
    if (req.failure()?.errorText === 'net::ERR_ABORTED' && /\/static\/favicon/.test(req.url())) return;
    // The builder and the dish form fetch the catalog after they show; leaving such a page at
    // once cancels that fetch.
    if (req.failure()?.errorText === 'net::ERR_ABORTED' && /\/catalog-data\//.test(req.url())) return;
    // The studio saves its options with a keepalive request, which the browser finishes after
    // the page is left; the page that left reports it as cancelled.
    if (req.failure()?.errorText === 'net::ERR_ABORTED' && req.method() === 'PUT' && /\/export\/settings$/.test(req.url())) return;
    // Closing the studio stops a preview it no longer shows.
    if (req.failure()?.errorText === 'net::ERR_ABORTED' && /\/export\/preview$/.test(req.url())) return;
    problems.push('request failed: ' + req.url());
  });
  return { page, problems };
}
