// The real cloud service for browser journeys: quorvina-cloud on a throwaway PostgreSQL
// (scripts/with-postgres.sh), with the development mailbox, on free ports; and apps in the
// cloud profile pointed at it, each on its own data folder like a computer of its own.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, readdirSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ROOT, freePort, startApp } from './harness.mjs';

const TLS_DIR = join(ROOT, 'build', 'dev-tls');

// Why the cloud journeys cannot run here, or null when they can.
export function cloudUnavailable() {
  const pg = existsSync('/usr/lib/postgresql') &&
    readdirSync('/usr/lib/postgresql').some((v) => existsSync(join('/usr/lib/postgresql', v, 'bin', 'initdb')));
  if (!pg && !process.env.PGBIN) return 'PostgreSQL server binaries are not installed (postgresql-15); the cloud journey needs them';
  const bin = process.env.QUORVINA_CLOUD_BIN || join(ROOT, 'build', 'quorvina-cloud');
  if (!existsSync(bin)) return `${bin} is not built`;
  if (!existsSync(join(TLS_DIR, 'server.pem'))) return `the development certificate (${TLS_DIR}) is not built`;
  return null;
}

export async function startCloud() {
  const dir = mkdtempSync(join(tmpdir(), 'quorvina-e2e-cloud-'));
  const port = await freePort();
  const tlsPort = await freePort();
  const bin = process.env.QUORVINA_CLOUD_BIN || join(ROOT, 'build', 'quorvina-cloud');
  const env = {
    ...process.env,
    LISTEN_ADDR: `127.0.0.1:${port}`,
    // Documents travel over HTTPS only, with the development certificate the build makes.
    TLS_LISTEN_ADDR: `127.0.0.1:${tlsPort}`,
    TLS_CERT_FILE: join(TLS_DIR, 'server.pem'),
    TLS_KEY_FILE: join(TLS_DIR, 'server.key'),
    DEV_MODE: '1',
    // The second computer signs in moments after the first asked for a code.
    OTP_RESEND_SECONDS: '0',
    MAIL_TRANSPORT: 'dev',
    DEV_MAILBOX_DIR: join(dir, 'mailbox'),
    STORAGE_DIR: join(dir, 'storage'),
  };
  // Its own process group: stopping it stops the service, and then the script removes the cluster.
  const proc = spawn(join(ROOT, 'scripts', 'with-postgres.sh'), [bin], { env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  proc.stdout.on('data', (d) => { output += d; });
  proc.stderr.on('data', (d) => { output += d; });
  await new Promise((ok, fail) => {
    const timer = setTimeout(() => fail(new Error('the cloud service did not start:\n' + output)), 60000);
    proc.stdout.on('data', () => { if (output.includes('listening on http port')) { clearTimeout(timer); ok(); } });
    proc.once('exit', (code) => { clearTimeout(timer); fail(new Error(`the cloud service exited (${code}):\n` + output)); });
  });
  const url = `http://127.0.0.1:${port}`;
  return {
    url,
    output: () => output,
    // The code last mailed to `email` by the development mailbox.
    async mailedCode(email) {
      const res = await fetch(`${url}/dev/mailbox/latest?to=${encodeURIComponent(email)}`);
      if (!res.ok) throw new Error(`no code was mailed to ${email}: ${res.status}`);
      return (await res.json()).code;
    },
    async stop() {
      try { process.kill(-proc.pid, 'SIGTERM'); } catch { /* already gone */ }
      await new Promise((ok) => { if (proc.exitCode !== null) ok(); else proc.once('exit', ok); });
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The environment of an app in the cloud record profile against `cloud`.
export function cloudAppEnv(cloud) {
  return {
    CLOUD_BASE_URL: cloud.url,
    CLOUD_MODE: '1',
    DEVICE_LOCK_ENABLED: '1',
    RECORD_SYNC_ENABLED: '1',
    CLOUD_DOCUMENTS_ENABLED: '1',
    LEGACY_BLOB_SYNC_ENABLED: '0',
    CLOUD_CA_FILE: join(TLS_DIR, 'ca.pem'),
  };
}

// An app in the cloud record profile against `cloud`, on a fresh data folder whose cache is
// marked fresh, as the launcher marks a first start.
export function startCloudApp(cloud) {
  return startApp({
    env: cloudAppEnv(cloud),
    prepare(dir) {
      execFileSync('sqlite3', [join(dir, 'diet.db'),
        "INSERT OR REPLACE INTO cloud_sync_state (id, data_mode, last_cursor) VALUES (1, 'fresh', 0)"]);
    },
  });
}
