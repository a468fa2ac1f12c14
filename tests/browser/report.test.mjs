// The report view in a real browser: two sensors over the last 7 days, one
// with a gap in its data and an acknowledged alarm; its address as a link,
// and its print to A4 through Chromium, read back with poppler's pdfinfo and
// pdftoppm: the page count, and every chart whole on one page. The page
// images stay in VANTREL_BINARY_DIR/browser for review.
//
// Environment: as tests/browser/harness.mjs, and VANTREL_BINARY_DIR.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { sql, startServer, stopServer, waitReady, launchBrowser, insertWeek, BASE } from './harness.mjs';

const shots = path.join(process.env.VANTREL_BINARY_DIR, 'browser');
const TOKEN = 'report-test-token';
// The colour of the two rules that frame every chart of the report.
const RULE = [0x00, 0x89, 0x7b];

// A binary PPM (P6) as { width, height, pixel(x, y) -> [r, g, b] }.
function readPpm(file) {
  const data = fs.readFileSync(file);
  const head = [];
  let pos = 0;
  while (head.length < 4) {
    while (/\s/.test(String.fromCharCode(data[pos]))) pos++;
    let word = '';
    while (!/\s/.test(String.fromCharCode(data[pos]))) word += String.fromCharCode(data[pos++]);
    head.push(word);
  }
  pos++;
  assert.equal(head[0], 'P6');
  const width = +head[1], height = +head[2];
  return { width, height, pixel: (x, y) => { const i = pos + (y * width + x) * 3; return [data[i], data[i + 1], data[i + 2]]; } };
}
// The rules on one page image: runs of rows where most of the width is the rule colour.
function rulesOf(img) {
  const rows = [];
  for (let y = 0; y < img.height; y++) {
    let n = 0;
    for (let x = 0; x < img.width; x += 2) {
      const p = img.pixel(x, y);
      if (p.every((v, k) => Math.abs(v - RULE[k]) <= 40)) n++;
    }
    rows.push(n * 2 > img.width * 0.5);
  }
  const runs = [];
  for (let y = 0; y < rows.length; y++) if (rows[y] && !rows[y - 1]) runs.push(y);
  return runs;
}

test('the report: settings, movement, largest change, alarms, gaps; a link, printed to A4', async (t) => {
  for (const table of ['sensor_data', 'sensor_settings', 'alarm_events']) sql(`TRUNCATE TABLE ${table}`);
  insertWeek(60);
  insertWeek(61);
  // Sensor 60 falls silent for 100 readings (1010 s), and for 4 readings (50 s, not a gap of ten intervals).
  const ids60 = sql('SELECT id FROM sensor_data WHERE sensor_id = 60 ORDER BY id').map((r) => r[0]);
  sql(`DELETE FROM sensor_data WHERE sensor_id = 60 AND id BETWEEN ${ids60[20000]} AND ${ids60[20099]}`);
  sql(`DELETE FROM sensor_data WHERE sensor_id = 60 AND id BETWEEN ${ids60[30000]} AND ${ids60[30003]}`);
  const ts = (id) => sql(`SELECT DATE_FORMAT(timestamp, '%Y-%m-%d %H:%i:%s') FROM sensor_data WHERE id = ${id}`)[0][0];
  const gapBefore = ts(ids60[19999]), gapAfter = ts(ids60[20100]);
  // An alarm of sensor 60, raised at the step and acknowledged.
  const stepId = ids60[40000];
  sql(`INSERT INTO alarm_events (sensor_id, from_state, to_state, reading_id, change_value, timestamp, acked_by, acked_at)
       SELECT 60, 'normal', 'red', id, 353, timestamp, '李工', timestamp + INTERVAL 15 MINUTE FROM sensor_data WHERE id = ${stepId}`);

  const server = startServer({ adminToken: TOKEN });
  let browser = null;
  try {
    await waitReady(server, false);
    for (const [id, body] of [[60, { name: '北坡 60号', location: 'K12+300', unit: 'mm', baseline: { x: 0, y: 0, z: 1 }, amber: 0.2, red: 0.3, rate_per_day: 0.05 }],
      [61, { name: '北坡 61号', unit: 'mm', baseline: { x: 0.1, y: 0, z: 1 }, amber: 0.3, red: 0.5 }]]) {
      const put = await fetch(`${BASE}api/sensor-settings/${id}`, { method: 'PUT', headers: { Authorization: `Bearer ${TOKEN}` }, body: JSON.stringify(body) });
      assert.equal(put.status, 200, await put.text());
    }
    browser = await launchBrowser();
    const context = await browser.newContext({ viewport: { width: 1366, height: 900 }, locale: 'zh-CN' });
    const page = await context.newPage();
    page.setDefaultTimeout(60000);
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(e.message));
    await page.goto(BASE + '#report&sensors=60,61');
    await page.waitForSelector('#report-body[data-ready="true"]');

    await t.test('the address names the sensors and the default period, the last 7 days', async () => {
      assert.equal(await page.evaluate(() => location.hash), '#report&sensors=60,61&window=7d');
      assert.deepEqual(await page.$$eval('.report-sensor h2', (hs) => hs.map((h) => h.textContent)), ['北坡 60号（60）', '北坡 61号（61）']);
      assert.match(await page.textContent('#report-body header'), /时间段 .* 至 .*最近 7 天/);
      assert.equal(await page.isVisible('#dash'), false);
    });

    const section = (id) => page.locator(`.report-sensor[data-sensor="${id}"]`);
    const tableText = (loc) => loc.evaluate((tb) => [...tb.rows].map((r) => [...r.cells].map((c) => c.textContent)));

    await t.test('settings and baseline, the change and rate charts', async () => {
      const settings = await tableText(section(60).locator('table').first());
      assert.deepEqual(settings.slice(1, 6), [['位置', 'K12+300'], ['单位', 'mm'], ['预警阈值', '0.200 mm'], ['报警阈值', '0.300 mm'],
        ['速率阈值', '0.050 mm/天']]);
      assert.ok(settings.some((r) => r[0] === '基准' && /X 0\.000  Y 0\.000  Z 1\.000/.test(r[1])), JSON.stringify(settings));
      assert.deepEqual(await section(60).locator('figure').evaluateAll((fs) => fs.map((f) => f.dataset.kind)), ['change', 'rate']);
      for (const id of [60, 61]) {
        const counts = await section(id).locator('canvas').evaluateAll((cs) => cs.map((c) => c.dataset.count));
        assert.deepEqual(counts, id === 60 ? ['60376', '60376'] : ['60480', '60480']);
      }
    });

    await t.test('the largest change of each axis with the reading and its time', async () => {
      const rows = await tableText(section(60).locator('table').nth(1));
      assert.deepEqual(rows[1], ['X', '+0.353 mm', `${ts(stepId)} · #${stepId}`]);
      const rows61 = await tableText(section(61).locator('table').nth(1));
      assert.equal(rows61[1][1], '+0.253 mm');
    });

    await t.test('alarm events with who acknowledged them', async () => {
      const rows = await tableText(section(60).locator('table').nth(2));
      assert.equal(rows.length, 2);
      assert.deepEqual(rows[1].slice(1, 4), ['正常 → 报警', '0.353 mm', '李工']);
      assert.equal(rows[1][0], ts(stepId));
      assert.match(await section(61).textContent(), /时间段内没有报警事件。/);
    });

    await t.test('gaps longer than ten usual intervals, with the readings on both sides', async () => {
      const rows = await tableText(section(60).locator('table').nth(3));
      assert.deepEqual(rows.slice(1), [[gapBefore, gapAfter, '17 分钟']]);
      assert.match(await section(60).textContent(), /常规间隔约 10 秒/);
      assert.match(await section(61).textContent(), /没有中断。/);
    });

    await t.test('the same link in another tab gives the same report', async () => {
      const other = await context.newPage();
      await other.goto(BASE + '#report&sensors=60,61&window=7d');
      await other.waitForSelector('#report-body[data-ready="true"]');
      const text = (p) => p.$$eval('.report-sensor', (ss) => ss.map((s) => s.textContent));
      assert.deepEqual(await text(other), await text(page));
      await other.close();
    });

    await t.test('printed to A4: one page per sensor, no chart cut by a page break', async () => {
      fs.mkdirSync(shots, { recursive: true });
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-report-'));
      const pdf = path.join(dir, 'report.pdf');
      await page.emulateMedia({ media: 'print' });
      await page.waitForTimeout(300);
      await page.pdf({ path: pdf, format: 'A4', printBackground: true, preferCSSPageSize: true });
      await page.emulateMedia({ media: 'screen' });
      const info = execFileSync('pdfinfo', [pdf]).toString();
      assert.match(info, /Page size:\s+59[45]\.\d* x 841\.\d* pts \(A4\)/);
      const pages = +/Pages:\s+(\d+)/.exec(info)[1];
      assert.equal(pages, 2);
      execFileSync('pdftoppm', ['-r', '100', pdf, path.join(dir, 'page')]);
      execFileSync('pdftoppm', ['-r', '60', '-png', pdf, path.join(shots, 'report-page')]);
      const images = fs.readdirSync(dir).filter((f) => f.endsWith('.ppm')).sort();
      assert.equal(images.length, pages);
      let rules = 0;
      for (const f of images) {
        const runs = rulesOf(readPpm(path.join(dir, f)));
        // Each chart is two rules on one page, 4.6 cm of chart and its caption apart (more than 180 px at 100 dpi).
        assert.equal(runs.length % 2, 0, `${f}: rules at ${runs}`);
        for (let k = 0; k < runs.length; k += 2) {
          const gap = runs[k + 1] - runs[k];
          assert.ok(gap > 180 && gap < 300, `${f}: a chart ${gap} px tall (${runs})`);
        }
        rules += runs.length;
      }
      assert.equal(rules, 2 * 4, 'four charts, each whole');
      fs.rmSync(dir, { recursive: true, force: true });
    });

    assert.deepEqual(pageErrors, []);
  } finally {
    if (browser) await browser.close();
    stopServer(server);
  }
});
