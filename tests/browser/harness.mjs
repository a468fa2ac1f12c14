// What the browser test and the dashboard benchmark share: the test
// database through the mariadb client, the server in a temporary working
// directory, and Debian's Chromium through playwright-core.
//
// Environment: VANTREL_SERVER_BINARY, VANTREL_SOURCE_DIR, VANTREL_DB_*
// (scripts/mariadb.sh env), VANTREL_BROWSER_MODULES (the npm packages that
// tests/browser/setup.sh installs).
import { spawn, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const env = process.env;
const require = createRequire(path.join(env.VANTREL_BROWSER_MODULES, '/'));
const { chromium } = require('playwright-core');

export const HTTP_PORT = 10001;
export const TCP_PORT = 10002;
export const BASE = `http://127.0.0.1:${HTTP_PORT}/`;

function dbPassword() {
  if (env.VANTREL_DB_PASSWORD !== undefined) return env.VANTREL_DB_PASSWORD;
  return fs.readFileSync(env.VANTREL_DB_PASSWORD_FILE, 'utf8').trim();
}
// Runs one statement; the rows of its answer as arrays of texts.
export function sql(statement) {
  const out = execFileSync('mariadb', ['--no-defaults', '--protocol=tcp', '-h', env.VANTREL_DB_HOST,
    '-P', env.VANTREL_DB_PORT, '-u', env.VANTREL_DB_USER, `-p${dbPassword()}`, env.VANTREL_DB_NAME,
    '--batch', '--skip-column-names', '-e', statement]).toString();
  return out.split('\n').filter((l) => l !== '').map((l) => l.split('\t'));
}

// With `adminToken`, settings and acknowledgements can be written with it.
export function startServer({ adminToken } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-browser-'));
  fs.cpSync(path.join(env.VANTREL_SOURCE_DIR, 'templates'), path.join(dir, 'templates'), { recursive: true });
  const serverEnv = { ...env };
  if (adminToken !== undefined) {
    fs.writeFileSync(path.join(dir, 'admin-token'), adminToken + '\n');
    serverEnv.VANTREL_ADMIN_TOKEN_FILE = path.join(dir, 'admin-token');
  }
  const out = fs.openSync(path.join(dir, 'stdout.txt'), 'w');
  const err = fs.openSync(path.join(dir, 'stderr.txt'), 'w');
  const proc = spawn(env.VANTREL_SERVER_BINARY, [], { cwd: dir, stdio: ['ignore', out, err], env: serverEnv });
  return { proc, dir };
}
export function stopServer(server) {
  if (server.proc.exitCode === null && server.proc.signalCode === null) server.proc.kill('SIGKILL');
}
function portOpen(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}
// `probeDevicePort` false leaves the registry empty: only the HTTP port is tried.
export async function waitReady(server, probeDevicePort = true) {
  const until = Date.now() + 20000;
  while (Date.now() < until) {
    if (server.proc.exitCode !== null) break;
    if (await portOpen(HTTP_PORT) && (!probeDevicePort || await portOpen(TCP_PORT))) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  const log = (f) => { try { return fs.readFileSync(path.join(server.dir, f), 'utf8'); } catch { return ''; } };
  throw new Error(`server not ready (exit ${server.proc.exitCode})\n${log('stdout.txt')}\n${log('stderr.txt')}`);
}

export function launchBrowser() {
  return chromium.launch({ executablePath: execFileSync('sh', ['-c', 'command -v chromium']).toString().trim(),
    args: ['--no-sandbox'], headless: true });
}

// Sensor `sensor`: one reading every 10 s for the 7 days up to the
// database's now (60480 rows), X stepping by 0.353 at reading 40000 (about
// 57 hours ago), Y a small deterministic noise, Z 1.
export function insertWeek(sensor) {
  sql(`INSERT INTO sensor_data (sensor_id, x_value, y_value, z_value, timestamp)
       SELECT ${sensor}, IF(seq >= 40000, 353, 0), CAST(seq * 7919 % 13 AS SIGNED) - 6, 1000,
              NOW() - INTERVAL (60479 - seq) * 10 SECOND
       FROM seq_0_to_60479`);
}

// Records every API answer of `page` with its size and offset header.
export function recordAnswers(page) {
  const answers = [];
  page.on('response', async (r) => {
    if (!r.url().includes('/api/')) return;
    let bytes = 0;
    try { bytes = (await r.body()).length; } catch { /* the page went on */ }
    answers.push({ url: r.url(), bytes, status: r.status(), offset: r.headers()['x-vantrel-utc-offset'] });
  });
  return answers;
}
