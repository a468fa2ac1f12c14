// The dashboard in a real browser: starts vantrel-server in a temporary working
// directory against the test database, sends readings over the device port,
// and checks with Debian's Chromium what the page shows.
//
// Environment: as tests/browser/harness.mjs, and VANTREL_BINARY_DIR.
// Screenshots go to VANTREL_BINARY_DIR/browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { sql, startServer as startServerWith, stopServer, waitReady, launchBrowser, insertWeek, recordAnswers, BASE, TCP_PORT }
  from './harness.mjs';

const shots = path.join(process.env.VANTREL_BINARY_DIR, 'browser');

// Writes of settings and acknowledgements need this token; the page asks for
// it (and for the name of who acknowledges) in a prompt, answered by answerPrompts.
const TOKEN = 'browser-test-token';
const startServer = () => startServerWith({ adminToken: TOKEN });
function answerPrompts(page, asked) {
  page.on('dialog', (d) => {
    asked.push(d.message());
    d.accept(d.message().startsWith('确认人') ? '王工' : TOKEN);
  });
}

// ---- a device: one TCP connection that sends records and waits for "OK\n" ----
async function connectDevice() {
  const socket = net.connect(TCP_PORT, '127.0.0.1');
  await new Promise((resolve, reject) => { socket.once('connect', resolve); socket.once('error', reject); });
  let buffered = '';
  let waiting = null;
  socket.on('data', (d) => { buffered += d.toString(); if (waiting) waiting(); });
  return {
    socket,
    async send(record) {
      socket.write(record + '\n');
      while (!buffered.includes('OK\n')) await new Promise((r) => { waiting = r; });
      buffered = buffered.slice(buffered.indexOf('OK\n') + 3);
    },
  };
}

const f3 = (v) => v.toFixed(3);
// The settings form is saved as a whole with its button.
async function saveForm(page, fields) {
  for (const [id, v] of Object.entries(fields)) await page.fill(id, v);
  await page.click('#settings-save');
}
// Sensor 1: 60 readings, later dated 20 s apart from 2026-03-01 08:00:00.
const sensor1 = Array.from({ length: 60 }, (_, k) => ({ x: k * 0.01, y: -k * 0.005, z: 2 + k * 0.001 }));
const sensor2 = Array.from({ length: 10 }, (_, k) => ({ x: 1.5 + k * 0.1, y: 0.25, z: -3 }));
const sensor3 = Array.from({ length: 5 }, (_, k) => ({ x: -k, y: k, z: 0.5 }));
const record = (id, r) => `${id}:${f3(r.x)},${f3(r.y)}, ${f3(r.z)}`;

async function tableRows(page) {
  return page.$$eval('#readings tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
}

test('dashboard shows the readings that devices sent', async (t) => {
  sql('TRUNCATE TABLE sensor_data');
  sql('TRUNCATE TABLE sensor_settings');
  sql('TRUNCATE TABLE alarm_events');
  fs.mkdirSync(shots, { recursive: true });
  const server = startServer();
  let browser = null;
  const devices = [];
  try {
    await waitReady(server);

    browser = await launchBrowser();
    // A browser zone far from the database's: the page must not shift times.
    const context = await browser.newContext({ viewport: { width: 1440, height: 1100 }, acceptDownloads: true,
      locale: 'zh-CN', timezoneId: 'America/Los_Angeles' });
    const page = await context.newPage();
    page.setDefaultTimeout(15000);
    answerPrompts(page, []);
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(e.message));
    const response = await page.goto(BASE);
    assert.equal(response.status(), 200);
    assert.equal(response.headers()['content-type'], 'text/html; charset=utf-8');

    await t.test('before any reading the page says there is nothing yet', async () => {
      await page.waitForSelector('#sensor-empty:not([hidden])');
      assert.match(await page.textContent('#sensor-empty'), /^尚无传感器数据。/);
      await page.waitForSelector('#table-empty:not([hidden])');
      assert.equal(await page.textContent('#table-empty'), '尚无读数。');
      assert.equal(await page.textContent('#overview'), '尚无传感器数据。');
      assert.equal(await page.locator('#sensor-list button').count(), 1);
    });

    // Two devices from the same host: one sends sensor 1, the other 2 and 3.
    const a = await connectDevice();
    const b = await connectDevice();
    devices.push(a, b);
    for (const r of sensor1) await a.send(record(1, r));
    for (const r of sensor2) await b.send(record(2, r));
    for (const r of sensor3) await b.send(record(3, r));
    assert.equal(sql('SELECT COUNT(*) FROM sensor_data')[0][0], '75');
    // Spread sensor 1 over time (three readings a minute) so windows can pick parts of it.
    const minId = Number(sql('SELECT MIN(id) FROM sensor_data WHERE sensor_id = 1')[0][0]);
    sql(`UPDATE sensor_data SET timestamp = TIMESTAMP'2026-03-01 08:00:00' + INTERVAL 20 * (id - ${minId}) SECOND
         WHERE sensor_id = 1`);
    const stored1 = sql(`SELECT id, sensor_id, DATE_FORMAT(timestamp, '%Y-%m-%d %H:%i:%s'), x_value, y_value, z_value
                         FROM sensor_data WHERE sensor_id = 1 ORDER BY timestamp DESC, id DESC`);
    assert.equal(stored1.length, 60);
    await page.reload();

    await t.test('devices are listed under their host', async () => {
      // The readiness probe was a peer too, so the host has three entries.
      const host = page.locator('#device-list .host[data-host="127.0.0.1"]');
      await host.locator('li').nth(2).waitFor();
      assert.equal(await page.locator('#device-list .host').count(), 1);
      const addresses = await host.locator('li').evaluateAll((lis) => lis.map((li) => li.dataset.address));
      for (const d of [a, b]) assert.ok(addresses.includes(`127.0.0.1:${d.socket.localPort}`), addresses.join(' '));
      assert.deepEqual(await host.locator('li').evaluateAll((lis) => lis.map((li) => li.dataset.online)), ['true', 'true', 'true']);
      // The probe's connection has ended: it shows as closed at once, listed last.
      assert.deepEqual(await host.locator('li').evaluateAll((lis) => lis.map((li) => li.dataset.open)), ['true', 'true', 'false']);
      assert.match(await host.locator(`li[data-address="127.0.0.1:${a.socket.localPort}"]`).textContent(),
        new RegExp(`^端口 ${a.socket.localPort}已连接刚刚$`));
      assert.match(await host.locator('li').nth(2).textContent(), /^端口 \d+已断开刚刚$/);
      assert.equal(await page.textContent('#device-count'), '1 台主机（1 台在线）· 2 个连接');
      assert.equal(await host.locator('small').textContent(), '2 个连接');
    });

    await t.test('the sensor list holds every sensor, the back-dated one flagged stale', async () => {
      await page.locator('#sensor-list button[data-sensor="3"]').waitFor();
      const sensors = await page.$$eval('#sensor-list button', (bs) => bs.map((b) => [b.dataset.sensor, b.dataset.stale ?? null]));
      assert.deepEqual(sensors, [['all', null], ['1', 'true'], ['2', 'false'], ['3', 'false']]);
      assert.match(await page.textContent('#sensor-list button[data-sensor="1"]'), /陈旧.*最新 2026-03-01 08:19:40/);
    });

    await t.test('all sensors: the table holds every reading, newest first', async () => {
      await page.waitForFunction(() => document.querySelectorAll('#readings tbody tr').length === 75);
      assert.equal(await page.textContent('#table-count'), '共 75 条');
      const rows = await tableRows(page);
      const ids = sql('SELECT id FROM sensor_data ORDER BY id').map((r) => r[0]);
      assert.deepEqual(rows.map((r) => r[0]).sort(), ids.sort());
      const times = rows.map((r) => r[2]);
      assert.deepEqual(times, times.slice().sort().reverse());
      assert.deepEqual(rows[74].slice(0, 6), [String(minId), '1', '2026-03-01 08:00:00', '0.000', '0.000', '2.000']);
      assert.equal(await page.isVisible('#charts-panel'), false);
      await page.screenshot({ path: path.join(shots, 'dashboard-all.png') });
    });

    await t.test('a late answer for an earlier choice does not replace the later one', async () => {
      const slow = async (route) => { await new Promise((r) => setTimeout(r, 1500)); await route.continue(); };
      await page.route(/\/api\/data\?sensor_id=2&/, slow);
      await page.click('#sensor-list button[data-sensor="2"]');
      await page.click('#sensor-list button[data-sensor="3"]');
      await page.waitForSelector('#chart-x[data-count="5"]');
      await new Promise((r) => setTimeout(r, 2000));  // the answer for sensor 2 has come by now
      await page.unroute(/\/api\/data\?sensor_id=2&/, slow);
      assert.equal(await page.textContent('#view-title'), '传感器 3');
      assert.equal(await page.getAttribute('#chart-x', 'data-count'), '5');
      assert.deepEqual([...new Set((await tableRows(page)).map((r) => r[1]))], ['3']);
    });

    await t.test('choosing a sensor draws its three axes and lists its rows', async () => {
      await page.click('#sensor-list button[data-sensor="1"]');
      await page.waitForSelector('#chart-x[data-count="60"]');
      assert.equal(await page.textContent('#view-title'), '传感器 1');
      for (const [axis, last, delta] of [['x', '0.590', '+0.590'], ['y', '-0.295', '-0.295'], ['z', '2.059', '+0.059']]) {
        assert.equal(await page.getAttribute(`#chart-${axis}`, 'data-count'), '60');
        assert.equal(await page.textContent(`#${axis}-last`), last);
        assert.equal(await page.textContent(`#${axis}-delta`), delta);
      }
      assert.equal(await page.getAttribute('#chart-x', 'data-min'), '0');
      assert.equal(await page.getAttribute('#chart-x', 'data-max'), '0.59');
      // The X line is drawn: count pixels in the axis colour.
      const inked = await page.$eval('#chart-x', (c) => {
        const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let n = 0;
        for (let i = 0; i < d.length; i += 4) if (d[i + 3] > 0 && d[i + 2] > 150 && d[i] < 120) n++;
        return n;
      });
      assert.ok(inked > 300, `only ${inked} pixels of the X line`);
      const rows = await tableRows(page);
      assert.equal(rows.length, 60);
      assert.deepEqual(rows.map((r) => r.slice(0, 6)), stored1.map((s) => [s[0], '1', s[2], f3(s[3] / 1000), f3(s[4] / 1000), f3(s[5] / 1000)]));
    });

    await t.test('hovering a chart reads out the reading under the pointer', async () => {
      const box = await page.locator('#chart-y').boundingBox();
      await page.mouse.move(box.x + box.width * 0.55, box.y + box.height / 2);
      await page.waitForSelector('#tooltip', { state: 'visible' });
      const tip = await page.textContent('#tooltip');
      const m = /^#(\d+) · (2026-03-01 08:\d\d:\d\d) · UTC[+-]\d\d:\d\dX (\S+).*Y (\S+).*Z (\S+)/.exec(tip);
      assert.ok(m, tip);
      const row = stored1.find((s) => s[0] === m[1]);
      assert.deepEqual([m[2], m[3], m[4], m[5]], [row[2], f3(row[3] / 1000), f3(row[4] / 1000), f3(row[5] / 1000)]);
      await page.screenshot({ path: path.join(shots, 'dashboard-hover.png') });
      await page.mouse.move(box.x + box.width / 2, box.y + box.height + 200);
      await page.waitForSelector('#tooltip', { state: 'hidden' });
    });

    await t.test('a time window narrows what is shown, bounds inclusive', async () => {
      await page.fill('#start', '2026-03-01T08:05');
      await page.fill('#end', '2026-03-01T08:10');
      await page.click('#apply');
      await page.waitForSelector('#chart-x[data-count="16"]');
      const rows = await tableRows(page);
      assert.equal(rows.length, 16);
      assert.equal(rows[0][2], '2026-03-01 08:10:00');
      assert.equal(rows[15][2], '2026-03-01 08:05:00');
      assert.match(await page.textContent('#summary'), /显示 16 条读数.*时间窗口 2026-03-01 08:05 — 2026-03-01 08:10/);
      assert.equal(await page.textContent('#x-delta'), '+0.150');

      await page.fill('#start', '2025-01-01T00:00');
      await page.fill('#end', '2025-01-02T00:00');
      await page.click('#apply');
      await page.waitForSelector('#chart-x[data-count="0"]');
      assert.equal(await page.textContent('#table-empty'), '所选时间窗口内没有读数。');
      assert.equal(await page.isVisible('#table-empty'), true);
      assert.equal(await page.isDisabled('#csv'), true);
      assert.equal(await page.isVisible('#pager'), false);
    });

    await t.test('an error from the API is shown with its text', async () => {
      await page.fill('#limit', '99999999999999999999');
      await page.click('#apply');
      await page.waitForSelector('#data-error:not([hidden])');
      assert.equal(await page.textContent('#data-error'), '服务器返回错误（400）：无效的记录数限制');
      assert.equal(await page.getAttribute('#chart-x', 'data-count'), '0');  // what was shown stays
    });

    await t.test('a full answer offers older rows, loaded without gaps or repeats', async () => {
      await page.fill('#start', '');
      await page.fill('#end', '');
      await page.fill('#limit', '25');
      await page.click('#apply');
      await page.waitForFunction(() => document.querySelector('#table-count').textContent === '共 25 条');
      // The row limit bounds the table only: the charts show the whole window.
      assert.equal(await page.getAttribute('#chart-x', 'data-count'), '60');
      assert.equal(await page.isVisible('#data-error'), false);
      assert.equal(await page.isVisible('#more'), true);
      await page.click('#load-older');
      await page.waitForFunction(() => document.querySelector('#table-count').textContent === '共 50 条');
      assert.equal(await page.isVisible('#more'), true);
      await page.click('#load-older');
      await page.waitForFunction(() => document.querySelector('#table-count').textContent === '共 60 条');
      assert.equal(await page.isVisible('#more'), false);
      const ids = (await tableRows(page)).map((r) => r[0]);
      assert.deepEqual(ids, stored1.map((s) => s[0]));
    });

    await t.test('the CSV holds exactly the rows shown', async () => {
      const shown = (await tableRows(page)).map((r) => r.slice(0, 3));
      const [download] = await Promise.all([page.waitForEvent('download'), page.click('#csv')]);
      assert.match(download.suggestedFilename(), /^vantrel_sensor1_\d{12}\.csv$/);
      const lines = fs.readFileSync(await download.path(), 'utf8').split('\r\n');
      assert.equal(lines.pop(), '');
      assert.match(lines.shift(), /^id,sensor_id,timestamp \(UTC[+-]\d\d:\d\d\),x,y,z$/);
      const csv = lines.map((l) => l.split(','));
      assert.deepEqual(csv.map((c) => c.slice(0, 3)), shown);
      assert.deepEqual(csv.map((c) => c.slice(3).map(Number)), stored1.map((s) => s.slice(3).map((v) => v / 1000)));
    });

    await t.test('a baseline and alarm levels colour the sensor, kept across reloads', async () => {
      // Baseline k=13: X changed by 0.59 - 0.13, in doubles just below the red level of 0.46.
      await page.click(`#readings tbody tr[data-id="${minId + 13}"] button`);
      await page.waitForFunction(() => document.querySelector('#x-base').textContent === '+0.460');
      await saveForm(page, { '#th-amber': '0.2', '#th-red': '0.46' });
      await page.waitForSelector('#sensor-list button[data-sensor="1"][data-state="red"]');
      await saveForm(page, { '#th-red': '0.461' });
      await page.waitForSelector('#sensor-list button[data-sensor="1"][data-state="amber"]');
      assert.equal(await page.textContent('#state-badge'), '预警');

      await page.click(`#readings tbody tr[data-id="${minId}"] button`);
      await page.waitForFunction(() => document.querySelector('#x-base').textContent === '+0.590');
      assert.match(await page.textContent('#baseline-text'), new RegExp(`^#${minId} · 2026-03-01 08:00:00`));
      await saveForm(page, { '#th-red': '0.5' });
      await page.waitForSelector('#sensor-list button[data-sensor="1"][data-state="red"]');
      assert.equal(await page.textContent('#state-badge'), '报警');
      const tableHead = await page.$$eval('#readings thead th', (ths) => ths.map((th) => th.textContent));
      assert.deepEqual(tableHead.slice(6, 9), ['ΔX', 'ΔY', 'ΔZ']);

      await page.reload();
      await page.waitForSelector('#sensor-list button[data-sensor="1"][data-state="red"]');
      await page.waitForSelector('#chart-x[data-count="60"]');  // the reload keeps the sensor, the limit starts anew
      assert.equal(await page.textContent('#x-base'), '+0.590');
      await page.mouse.move(10, 10);
      await page.screenshot({ path: path.join(shots, 'dashboard.png') });
      await page.screenshot({ path: path.join(shots, 'dashboard-full.png'), fullPage: true });
      await page.setViewportSize({ width: 390, height: 844 });
      await page.screenshot({ path: path.join(shots, 'dashboard-phone.png') });
      await page.setViewportSize({ width: 2560, height: 1440 });
      await page.screenshot({ path: path.join(shots, 'dashboard-wall.png') });
      await page.setViewportSize({ width: 1440, height: 1100 });
    });

    await t.test('64-bit sensor numbers list, select and query exactly', async () => {
      // 2^63-1, and 2^53+1 beside 2^53: a double would round the first and merge the other two.
      const big = [['9223372036854775807', 1.25], ['9007199254740993', 2.5], ['9007199254740992', -3.75]];
      for (const [id, x] of big) await b.send(record(id, { x, y: 0, z: 1 }));
      const failed = [];
      const onResponse = (r) => { if (r.url().includes('/api/') && r.status() >= 400) failed.push(r.url()); };
      page.on('response', onResponse);
      await page.locator('#sensor-list button[data-sensor="9223372036854775807"]').waitFor({ timeout: 20000 });
      const listed = await page.$$eval('#sensor-list button', (bs) => bs.map((x) => x.dataset.sensor));
      assert.deepEqual(listed.slice(-3), ['9007199254740992', '9007199254740993', '9223372036854775807']);
      for (const [id, x] of big) {
        await page.click(`#sensor-list button[data-sensor="${id}"]`);
        await page.waitForFunction((want) => document.querySelector('#view-title').textContent === want, `传感器 ${id}`);
        await page.waitForFunction((want) => document.querySelector('#x-last').textContent === want, x.toFixed(3));
        const rows = await tableRows(page);
        assert.deepEqual(rows.map((r) => [r[1], r[3]]), [[id, x.toFixed(3)]]);
        assert.equal(await page.evaluate(() => location.hash), `#sensor=${id}`);
      }
      page.off('response', onResponse);
      assert.deepEqual(failed, []);
    });

    await t.test('the address hash selects the sensor, and Back goes back', async () => {
      await page.evaluate(() => { location.hash = '#sensor=2'; });
      await page.waitForFunction(() => document.querySelector('#view-title').textContent === '传感器 2');
      await page.waitForSelector('#chart-x[data-count="10"]');
      await page.goBack();
      await page.waitForFunction(() => document.querySelector('#view-title').textContent === '传感器 9007199254740992');
      await page.goForward();
      await page.waitForFunction(() => document.querySelector('#view-title').textContent === '传感器 2');
      // A sensor without readings says so instead of drawing empty charts.
      await page.evaluate(() => { location.hash = '#sensor=424242'; });
      await page.waitForSelector('#chart-note:not([hidden])');
      assert.match(await page.textContent('#chart-note'), /^传感器 424242 没有任何读数/);
      await page.click('#sensor-list button[data-sensor="1"]');
      await page.waitForSelector('#chart-x[data-count="60"]');
      assert.equal(await page.isVisible('#chart-note'), false);
    });

    await t.test('auto refresh brings new readings in', async () => {
      await page.selectOption('#auto-every', '5');
      assert.equal(await page.isChecked('#auto'), true);
      await b.send(record(1, { x: 0.7, y: -0.3, z: 2.1 }));
      await page.waitForSelector('#chart-x[data-count="61"]', { timeout: 12000 });
      assert.equal(await page.textContent('#x-last'), '0.700');
      await page.waitForSelector('#sensor-list button[data-sensor="1"][data-stale="false"]');
      const rows = await tableRows(page);
      assert.equal(rows.length, 61);
      assert.deepEqual(rows.slice(1).map((r) => r[0]), stored1.map((s) => s[0]));
      // The quick window of the last hour holds only the new reading.
      await page.click('.quick button[data-hours="1"]');
      await page.waitForSelector('#chart-x[data-count="1"]');
    });

    await t.test('a server that is gone is reported', async () => {
      server.proc.kill('SIGKILL');
      await page.waitForSelector('#banner.show', { timeout: 15000 });
      assert.match(await page.textContent('#banner'), /无法连接服务器/);
      assert.equal(await page.getAttribute('#conn', 'data-ok'), 'false');
      // What was shown stays, greyed, and each panel says since when it is old.
      assert.equal(await page.getAttribute('#chart-x', 'data-count'), '1');
      await page.waitForFunction(() => [...document.querySelectorAll('.as-of')].every((e) => !e.hidden));
      for (const part of ['devices', 'sensors', 'alarms', 'data']) {
        for (const text of await page.$$eval(`.as-of[data-part="${part}"]`, (es) => es.map((e) => e.textContent))) {
          assert.match(text, /^数据截至 \d\d:\d\d:\d\d$/, part);
        }
      }
      assert.match(await page.textContent('#device-count'), /台主机/);
      for (const id of ['#device-list', '#sensor-list', '#alarm-list', '#overview', '#summary', '#readings']) {
        const opacity = await page.$eval(id, (e) => { let o = 1; for (let n = e; n; n = n.parentElement) o *= +getComputedStyle(n).opacity; return o; });
        assert.ok(opacity < 0.8, `${id} opacity ${opacity}`);
      }
      await page.screenshot({ path: path.join(shots, 'dashboard-offline.png') });
    });

    assert.deepEqual(pageErrors, []);
  } finally {
    for (const d of devices) d.socket.destroy();
    if (browser) await browser.close();
    stopServer(server);
  }
});

test('the alarm view: server states, acknowledgement, refused levels, the import offered once', async (t) => {
  for (const table of ['sensor_data', 'sensor_settings', 'alarm_events']) sql(`TRUNCATE TABLE ${table}`);
  const server = startServer();
  let browser = null;
  let device = null;
  try {
    await waitReady(server);
    device = await connectDevice();
    await device.send('5:0.000,0.000,0.000');
    await device.send('6:1.000,1.000,1.000');
    const put = await fetch(`${BASE}api/sensor-settings/5`, { method: 'PUT',
      headers: { Authorization: `Bearer ${TOKEN}` },
      body: JSON.stringify({ name: '北坡 5号', unit: 'mm', baseline: { x: 0, y: 0, z: 0 }, amber: 0.2, red: 0.35 }) });
    assert.equal(put.status, 200, await put.text());
    // The earlier readings a minute back, so that the newest is plain to see.
    sql('UPDATE sensor_data SET timestamp = timestamp - INTERVAL 1 MINUTE');
    await device.send('5:0.000,-0.500,0.010');  // red: a change of 0.5 on Y

    browser = await launchBrowser();
    const context = await browser.newContext({ viewport: { width: 1440, height: 1100 }, locale: 'zh-CN' });
    // Levels an earlier page kept in this browser for sensor 6.
    await context.addInitScript(() => {
      if (localStorage.getItem('vantrel.levels.6') === null && localStorage.getItem('vantrel.importOffered') === null) {
        localStorage.setItem('vantrel.levels.6', JSON.stringify({ amber: 1, red: 2 }));
        localStorage.setItem('vantrel.unit.6', JSON.stringify('mm'));
      }
    });
    const page = await context.newPage();
    page.setDefaultTimeout(15000);
    const asked = [];
    answerPrompts(page, asked);
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(e.message));
    await page.goto(BASE);

    await t.test('the active alarm says which, how much and since when, first in every list', async () => {
      const item = page.locator('#alarm-list li[data-sensor="5"][data-state="red"]');
      await item.waitFor();
      const text = await item.textContent();
      // The change that raised it and the change now, each named; the axis that moved.
      await page.waitForFunction(() => /当前变化/.test(document.querySelector('#alarm-list li[data-sensor="5"]').textContent));
      assert.match(await item.textContent(), /^北坡 5号（5）报警 确认自 \d{4}-\d\d-\d\d \d\d:\d\d:\d\d 起 · 报警时变化 (Y -)?0\.500 mm · 当前变化 Y -0\.500 mm$/);
      await page.waitForSelector('#overview button[data-sensor="5"][data-state="red"]');
      assert.deepEqual(await page.$$eval('#overview button', (bs) => bs.map((b) => b.dataset.sensor)), ['5', '6']);
      assert.match(await page.textContent('#overview button[data-sensor="5"]'), /北坡 5号（5） 报警.*当前变化 Y -0\.500 mm · 自 /);
      assert.deepEqual(await page.$$eval('#sensor-list button', (bs) => bs.map((b) => b.dataset.sensor)), ['all', '5', '6']);
      assert.equal(await page.textContent('#alarm-count'), '1 个传感器');
      await page.screenshot({ path: path.join(shots, 'alarms-overview.png') });
    });

    await t.test('local settings are offered for import once, then kept by the server', async () => {
      await page.waitForSelector('#import-panel:not([hidden])');
      assert.match(await page.textContent('#import-text'), /1 个传感器的本地设置/);
      await page.click('#import-yes');
      await page.waitForSelector('#import-panel', { state: 'hidden' });
      assert.deepEqual(sql('SELECT amber, red, unit FROM sensor_settings WHERE sensor_id = 6'), [['1', '2', 'mm']]);
      assert.deepEqual(asked, ['修改设置和确认报警需要管理令牌（只在本次浏览器会话中保留）：']);
      await page.reload();
      await page.waitForSelector('#alarm-list li[data-sensor="5"]');
      assert.equal(await page.isHidden('#import-panel'), true);
    });

    await t.test('acknowledging asks for the name once and records it', async () => {
      await page.click('#alarm-list li[data-sensor="5"] button[data-event]');
      // The server records the token's name (a bare token is "admin"); the name typed is the comment.
      await page.waitForFunction(() => /已由 admin 确认/.test(document.querySelector('#alarm-list li[data-sensor="5"]').textContent));
      assert.deepEqual(sql('SELECT acked_by, comment FROM alarm_events WHERE to_state = \'red\''), [['admin', '王工']]);
      assert.equal(asked.filter((m) => m.startsWith('确认人')).length, 1);
    });

    await t.test('invalid levels are refused in the form, with a clear message', async () => {
      await page.click('#alarm-list li[data-sensor="5"] button.name');
      await page.waitForSelector('#settings-panel:not([hidden])');
      const puts = [];
      const onRequest = (r) => { if (r.method() === 'PUT') puts.push(r.postData()); };
      page.on('request', onRequest);
      await saveForm(page, { '#th-amber': '0.5', '#th-red': '0.3' });
      await page.waitForSelector('#settings-error:not([hidden])');
      assert.equal(await page.textContent('#settings-error'), '报警阈值不能小于预警阈值。');
      assert.equal(await page.getAttribute('#th-red', 'aria-invalid'), 'true');
      await saveForm(page, { '#th-red': '-1' });
      await page.waitForFunction(() => document.querySelector('#settings-error').textContent === '报警阈值必须是不小于 0 的数。');
      // A refused amber stays in its field and is named while other fields change.
      await saveForm(page, { '#th-red': '0.6', '#th-amber': '-1', '#s-location': '北坡下段' });
      await page.waitForFunction(() => document.querySelector('#settings-error').textContent === '预警阈值必须是不小于 0 的数。');
      assert.equal(await page.inputValue('#th-amber'), '-1');
      assert.equal(await page.getAttribute('#th-amber', 'aria-invalid'), 'true');
      assert.equal(await page.getAttribute('#th-red', 'aria-invalid'), null);
      // A refresh of the settings from the server keeps what is being edited.
      await page.waitForTimeout(11000);
      assert.equal(await page.inputValue('#s-location'), '北坡下段');
      assert.deepEqual(sql('SELECT amber, red FROM sensor_settings WHERE sensor_id = 5'), [['0.2', '0.35']]);
      assert.deepEqual(puts, [], 'nothing refused is sent');
      // A valid form is stored with one PUT of the whole object, and the sensor
      // is amber now (0.5 reaches amber 0.5, not red 0.6).
      await saveForm(page, { '#th-amber': '0.5' });
      await page.waitForSelector('#settings-error', { state: 'hidden' });
      await page.waitForFunction(() => /^已保存/.test(document.querySelector('#settings-status').textContent));
      page.off('request', onRequest);
      assert.equal(puts.length, 1, puts.join('\n'));
      const sent = JSON.parse(puts[0]);
      assert.deepEqual([sent.amber, sent.red, sent.location, sent.name, sent.unit], [0.5, 0.6, '北坡下段', '北坡 5号', 'mm']);
      assert.deepEqual(sql('SELECT location FROM sensor_settings WHERE sensor_id = 5'), [['北坡下段']]);
      await page.waitForSelector('#alarm-list li[data-sensor="5"][data-state="amber"]');
      assert.deepEqual(sql('SELECT amber, red FROM sensor_settings WHERE sensor_id = 5'), [['0.5', '0.6']]);
      assert.equal(await page.textContent('#state-badge'), '预警');
      await page.screenshot({ path: path.join(shots, 'alarms.png') });
    });

    await t.test('alarm events and acknowledgements are marks on every chart\'s time axis', async () => {
      await page.waitForSelector('#chart-x[data-count="2"]');
      for (const id of ['#chart-change', '#chart-x', '#chart-y', '#chart-z']) {
        await page.waitForFunction((c) => +document.querySelector(c).dataset.events >= 2, id);
      }
      const marks = await page.$eval('#chart-y', (c) => c._events.map((m) => ({ x: m.x, kind: m.e.kind, text: m.e.text })));
      const raised = marks.find((m) => m.kind === 'red');
      for (const kind of ['baseline', 'settings']) assert.ok(marks.some((m) => m.kind === kind), `${kind}: ${JSON.stringify(marks)}`);
      assert.ok(raised, JSON.stringify(marks));
      // Acknowledged with the bare token (named admin); the typed name is the comment.
      assert.ok(marks.some((m) => m.kind === 'ack' && /确认（admin）报警：王工/.test(m.text)), JSON.stringify(marks));
      const box = await page.locator('#chart-y').boundingBox();
      await page.mouse.move(box.x + raised.x, box.y + box.height - 20);
      await page.waitForSelector('#tooltip', { state: 'visible' });
      assert.match(await page.textContent('#tooltip'), /正常 → 报警 · 变化 (Y -)?0\.500 mm/);
      await page.screenshot({ path: path.join(shots, 'alarm-marks.png') });
      await page.mouse.move(5, 5);
    });

    await t.test('a silent sensor is an alarm of its own, never green', async () => {
      await device.send('7:0.050,0.000,0.000');
      sql('UPDATE sensor_data SET timestamp = timestamp - INTERVAL 2 HOUR WHERE sensor_id = 7');
      const put7 = await fetch(`${BASE}api/sensor-settings/7`, { method: 'PUT', headers: { Authorization: `Bearer ${TOKEN}` },
        body: JSON.stringify({ name: '坡顶 7号', baseline: { x: 0, y: 0, z: 0 }, amber: 0.2, red: 0.35 }) });
      assert.equal(put7.status, 200);
      const card = page.locator('#overview button[data-sensor="7"]');
      await page.waitForSelector('#overview button[data-sensor="7"][data-state="nodata"]', { timeout: 25000 });
      assert.match(await card.textContent(), /坡顶 7号（7） 无数据/);
      const green = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--green').trim());
      const border = await card.evaluate((b) => getComputedStyle(b).borderLeftColor);
      assert.notEqual(border, green);
      assert.equal(await page.getAttribute('#sensor-list button[data-sensor="7"]', 'data-state'), 'nodata');
      // The server judges the silence too: the sensor is in the alarm list, as no data.
      const listed = page.locator('#alarm-list li[data-sensor="7"][data-state="nodata"]');
      await listed.waitFor({ timeout: 25000 });
      assert.match(await listed.textContent(), /^坡顶 7号（7）无数据/);
      await card.click();
      await page.waitForFunction(() => document.querySelector('#state-badge').textContent === '无数据');
      assert.equal(await page.getAttribute('#state-badge', 'class'), 'badge nodata');
      // Its charts end in a band of the no-data colour up to now.
      await page.waitForSelector('#chart-x[data-count="1"]');
      await page.click('.quick button[data-hours="6"]');
      await page.waitForSelector('#chart-x[data-count="1"][data-silent="1"]');
      // Most of the plot's height at 80 % of its width (after the reading) is tinted purple.
      const tinted = await page.$eval('#chart-x', (c) => {
        const m = c._map, dpr = c.width / c.clientWidth;
        const x = Math.round((m.left + m.pw * 0.8) * dpr);
        const d = c.getContext('2d').getImageData(x, Math.round(m.top * dpr), 1, Math.round(m.ph * dpr)).data;
        let n = 0;
        for (let i = 0; i < d.length; i += 4) if (d[i + 2] > d[i + 1] + 8 && d[i] > d[i + 1] + 5) n++;
        return n / (d.length / 4);
      });
      assert.ok(tinted > 0.5, `only ${tinted} of the column after the reading is in the no-data colour`);
      await page.screenshot({ path: path.join(shots, 'silent-sensor.png') });
    });

    await t.test('on a phone a tapped alarm brings its charts into view, and a swipe pans', async () => {
      const phone = await browser.newContext({ viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true, locale: 'zh-CN' });
      const p = await phone.newPage();
      answerPrompts(p, []);
      await p.goto(BASE);
      await p.tap('#alarm-list li[data-sensor="5"] button.name');
      await p.waitForSelector('#chart-x[data-count="2"]');
      await p.waitForFunction(() => { const r = document.querySelector('#charts-panel').getBoundingClientRect(); return r.top >= -1 && r.top < innerHeight / 2; });
      assert.equal(await p.isVisible('.hint-touch'), true);
      assert.equal(await p.isVisible('.hint-mouse'), false);
      await p.screenshot({ path: path.join(shots, 'phone-alarm-tapped.png') });
      const box = await p.locator('#chart-x').boundingBox();
      const cdp = await phone.newCDPSession(p);
      const y = box.y + box.height / 2;
      const touch = (type, x) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: type === 'touchEnd' ? [] : [{ x, y }] });
      await touch('touchStart', box.x + box.width * 0.7);
      for (let k = 1; k <= 8; k++) await touch('touchMove', box.x + box.width * (0.7 - k * 0.05));
      await touch('touchEnd');
      await p.waitForFunction(() => /&start=.*&end=/.test(location.hash));
      assert.match(await p.inputValue('#end'), /^\d{4}-\d\d-\d\d \d\d:\d\d$/);
      await phone.close();
    });

    await t.test('a mute is set with the form and shown with its end', async () => {
      await page.click('#overview button[data-sensor="5"]');
      await page.waitForSelector('#s-mute', { state: 'visible' });
      await page.click('#mute-8h');
      const until = await page.inputValue('#s-mute');
      assert.match(until, /^\d{4}-\d\d-\d\d \d\d:\d\d$/);
      await page.click('#settings-save');
      await page.waitForFunction(() => /^已保存/.test(document.querySelector('#settings-status').textContent));
      const res = await fetch(`${BASE}api/sensor-settings/5`);
      const offset = res.headers.get('x-vantrel-utc-offset');
      const stored = (await res.json()).muted_until;
      const sign = offset[0] === '-' ? -1 : 1;
      const wall = new Date(Date.parse(stored) + sign * (+offset.slice(1, 3) * 60 + +offset.slice(4, 6)) * 60000);
      assert.equal(wall.toISOString().slice(0, 16).replace('T', ' '), until, stored);
      const badge = `静音至 ${until.slice(5)}`;
      await page.waitForFunction((b) => [...document.querySelectorAll('#overview button[data-sensor="5"] .badge.muted')].some((e) => e.textContent === b), badge);
      assert.equal(await page.textContent('#alarm-list li[data-sensor="5"] .badge.muted'), badge);
      assert.match(await page.textContent('#mute-text'), new RegExp(`^已静音：.*到 ${until}（UTC`));
      await page.screenshot({ path: path.join(shots, 'muted.png') });
      // Cleared again: no webhook is held back any more, and no badge is shown.
      await saveForm(page, { '#s-mute': '' });
      await page.waitForFunction(() => !document.querySelector('#overview button[data-sensor="5"] .badge.muted'));
      assert.equal((await (await fetch(`${BASE}api/sensor-settings/5`)).json()).muted_until, null);
    });

    assert.deepEqual(pageErrors, []);
  } finally {
    if (device) device.socket.destroy();
    if (browser) await browser.close();
    stopServer(server);
  }
});

// The line of the X chart: the top-most row of its colour in the plot at a
// fraction of the canvas width (canvas pixels), or -1.
function lineTop(page, fraction) {
  return page.$eval('#chart-x', (c, f) => {
    const g = c.getContext('2d');
    const x = Math.round(c.width * f);
    const d = g.getImageData(x, 0, 1, c.height).data;
    for (let y = 0; y < c.height; y++) {
      const i = y * 4;
      if (d[i + 3] > 0 && d[i + 2] > 150 && d[i] < 90 && d[i + 1] < 140) return y / c.height;
    }
    return -1;
  }, fraction);
}

test('a week of readings, a browser in another zone, cheap refreshes', async (t) => {
  // Sensor 50: every 10 s for the 7 days up to now, X stepping by 0.353 at
  // reading 40000 (about 57 hours ago); Y a small deterministic noise.
  sql('TRUNCATE TABLE sensor_data');
  insertWeek(50);
  assert.equal(sql('SELECT COUNT(*) FROM sensor_data')[0][0], '60480');
  const server = startServer();
  let browser = null;
  try {
    await waitReady(server, false);  // no device ever connects: the device list stays empty
    // A baseline at X 0.2: the step to 0.353 moves X from -0.2 (red) to +0.153 (amber).
    const put = await fetch(`${BASE}api/sensor-settings/50`, { method: 'PUT', headers: { Authorization: `Bearer ${TOKEN}` },
      body: JSON.stringify({ name: '南坡 50号', unit: 'mm', baseline: { x: 0.2, y: 0, z: 1 }, amber: 0.1, red: 0.2, rate_per_day: 0.05 }) });
    assert.equal(put.status, 200, await put.text());
    browser = await launchBrowser();
    const context = await browser.newContext({ viewport: { width: 1920, height: 1080 }, locale: 'zh-CN',
      timezoneId: 'Pacific/Auckland' });
    const page = await context.newPage();
    page.setDefaultTimeout(20000);
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(e.message));
    const answers = recordAnswers(page);
    answerPrompts(page, []);
    await page.goto(BASE + '#sensor=50');

    await t.test('the page keeps to the server\'s zone, not the browser\'s', async () => {
      await page.waitForSelector('#device-empty:not([hidden])');
      await page.locator('#sensor-list button[data-sensor="50"][data-stale="false"]').waitFor();
      const offset = answers.find((a) => a.offset).offset;
      assert.match(offset, /^[+-]\d\d:\d\d$/);
      assert.equal(await page.textContent('.zone'), `(UTC${offset})`);
      await page.waitForFunction((o) => document.querySelector('#summary').textContent.endsWith('UTC' + o), offset);
      await page.click('.quick button[data-hours="1"]');
      await page.waitForFunction(() => document.querySelector('.quick button[data-hours="1"]').getAttribute('aria-pressed') === 'true');
      const start = (await page.inputValue('#start')).replace('T', ' ');
      const want = sql(`SELECT COUNT(*) FROM sensor_data WHERE timestamp >= '${start}'`)[0][0];
      assert.ok(+want >= 360, want);
      await page.waitForSelector(`#chart-x[data-count="${want}"]`);
      assert.equal(await page.textContent('#table-count'), `共 ${want} 条`);
    });

    let fullBytes = 0;
    await t.test('the 7-day window shows all seven days, the step and its change', async () => {
      const from = answers.length;
      await page.click('.quick button[data-hours="168"]');
      await page.waitForSelector('#chart-x[data-count="60480"]');
      fullBytes = answers.slice(from).filter((a) => /\/api\/(series|data)\?/.test(a.url)).reduce((n, a) => n + a.bytes, 0);
      // The table keeps its limit; the charts do not.
      assert.equal(await page.textContent('#table-count'), '共 500 条');
      assert.ok(+(await page.getAttribute('#chart-x', 'data-items')) <= 1920);
      assert.equal(await page.textContent('#x-delta'), '+0.353');
      assert.equal(await page.getAttribute('#chart-x', 'data-min'), '0');
      assert.equal(await page.getAttribute('#chart-x', 'data-max'), '0.353');
      await page.mouse.move(5, 5);
      await page.screenshot({ path: path.join(shots, 'week-1920.png') });
      // Left of the step the line runs low, right of it high.
      const before = await lineTop(page, 0.3), after = await lineTop(page, 0.9);
      assert.ok(before > 0 && after > 0 && after < before - 0.4, `line at ${before} then ${after}`);
      assert.match(await page.getAttribute('#chart-x', 'aria-label'), /X 轴曲线.*60480 条读数/);
      await page.screenshot({ path: path.join(shots, 'week-1920.png') });
      await page.setViewportSize({ width: 1366, height: 768 });
      await page.waitForTimeout(300);
      await page.screenshot({ path: path.join(shots, 'week-1366.png') });
      await page.setViewportSize({ width: 390, height: 844 });
      await page.waitForTimeout(300);
      await page.screenshot({ path: path.join(shots, 'week-390.png') });
      await page.screenshot({ path: path.join(shots, 'week-390-full.png'), fullPage: true });
      await page.setViewportSize({ width: 1920, height: 1080 });
      await page.waitForTimeout(300);
    });

    await t.test('movement first: the change since the baseline per axis, then the rate per day', async () => {
      const order = await page.$$eval('.charts .chart:not([hidden]) canvas', (cs) => cs.map((c) => c.id));
      assert.deepEqual(order, ['chart-change', 'chart-rate', 'chart-x', 'chart-y', 'chart-z']);
      await page.waitForSelector('#chart-change[data-count="60480"]');
      assert.equal(await page.textContent('#lead'), 'X +0.153');
      // Worked out by the server per bucket: the change and the axis, and the rate.
      const buckets = await (await fetch(`${BASE}api/series?sensor_id=50&buckets=200`)).json();
      const last = buckets[buckets.length - 1];
      assert.deepEqual([last.change.x, last.axis], [0.153, 'x']);
      assert.equal(buckets[0].change.x, -0.2);
      assert.equal(buckets[0].rate_per_day, null, 'the first bucket has no day before it');
      // Within a day after the step X moves about 0.353 a day, later not at all.
      const step = buckets.findIndex((b) => b.x.last > 0.3);
      const after = buckets[step + 10];
      assert.ok(after.rate_per_day.x > 0.3 && after.rate_per_day.x < 0.4, JSON.stringify(after.rate_per_day));
      assert.equal(last.rate_per_day.x, 0);
      assert.equal(await page.textContent('#change-levels'), '预警 ±0.100 · 报警 ±0.200');
      const box = await page.locator('#chart-change').boundingBox();
      await page.mouse.move(box.x + box.width * 0.95, box.y + box.height / 2);
      await page.waitForSelector('#tooltip', { state: 'visible' });
      assert.match(await page.textContent('#tooltip'), /X 0\.353 mm.*\(基准 \+0\.153\)/);
      await page.mouse.move(5, 5);
    });

    await t.test('labels stay inside their charts and clear of each other, at every width', async () => {
      for (const [width, height] of [[1920, 1080], [1366, 768], [390, 844]]) {
        await page.setViewportSize({ width, height });
        await page.waitForTimeout(400);
        const charts = await page.$$eval('.chart canvas', (cs) => cs.filter((c) => c.offsetParent && c._labels).map((c) => ({
          id: c.id, w: c.clientWidth, h: c.clientHeight, plot: { x0: c._map.left, x1: c._map.left + c._map.pw, y0: c._map.top, y1: c._map.top + c._map.ph },
          labels: c._labels })));
        assert.equal(charts.length, 5, `${width}px`);
        for (const c of charts) {
          const where = `${c.id} at ${width}px`;
          const levels = c.labels.filter((l) => l.kind === 'level');
          if (c.id === 'chart-change' || c.id === 'chart-x') {
            const texts = levels.map((l) => l.text);
            for (const want of ['报警 +0.200', '预警 +0.100']) assert.ok(texts.includes(want), `${where}: ${texts.join(', ')}`);
          }
          assert.ok(c.labels.filter((l) => l.kind === 'time').length >= 2, where);
          for (const l of c.labels) {
            assert.ok(l.x0 >= 0 && l.x1 <= c.w && l.y0 >= 0 && l.y1 <= c.h, `${where}: "${l.text}" leaves the canvas ${JSON.stringify(l)}`);
          }
          for (const l of levels) {
            assert.ok(l.x0 >= c.plot.x0 && l.x1 <= c.plot.x1 && l.y0 >= c.plot.y0 && l.y1 <= c.plot.y1, `${where}: "${l.text}" leaves the plot`);
          }
          for (let i = 0; i < c.labels.length; i++) {
            for (let j = i + 1; j < c.labels.length; j++) {
              const a = c.labels[i], b = c.labels[j];
              const overlap = a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
              assert.ok(!overlap, `${where}: "${a.text}" overlaps "${b.text}"`);
            }
          }
        }
        await page.screenshot({ path: path.join(shots, `movement-${width}.png`), fullPage: width === 390 });
      }
      await page.setViewportSize({ width: 1920, height: 1080 });
      await page.waitForTimeout(300);
    });

    await t.test('the window is in the address, a copied link opens it, and 查询 keeps it rolling', async () => {
      assert.equal(await page.evaluate(() => location.hash), '#sensor=50&window=7d');
      assert.match(await page.inputValue('#start'), /^\d{4}-\d\d-\d\d \d\d:\d\d$/, 'a 24-hour date field');
      await page.click('#apply');
      await page.waitForFunction(() => /时间窗口 最近 7 天（/.test(document.querySelector('#summary').textContent));
      assert.equal(await page.evaluate(() => location.hash), '#sensor=50&window=7d');
      assert.doesNotMatch(await page.textContent('#summary'), /不限/);
      for (const [hours, name] of [[720, '30d'], [8760, '1y'], [24, '24h']]) {
        await page.click(`.quick button[data-hours="${hours}"]`);
        await page.waitForFunction((h) => location.hash === '#sensor=50&window=' + h, name);
      }
      await page.waitForFunction(() => +document.querySelector('#chart-x').dataset.count < 10000);
      // The same view from a copied link, in another tab.
      const copy = await page.context().newPage();
      await copy.goto(BASE + '#sensor=50&window=30d');
      await copy.waitForSelector('#chart-x[data-count="60480"]');
      assert.equal(await copy.getAttribute('.quick button[data-hours="720"]', 'aria-pressed'), 'true');
      assert.match(await copy.textContent('#summary'), /时间窗口 最近 30 天（/);
      await copy.close();
      // A time in another form is refused with the form that is wanted.
      await page.fill('#start', '12/26/2026, 08:26 PM');
      await page.click('#apply');
      await page.waitForFunction(() => /YYYY-MM-DD HH:MM（24 小时制）/.test(document.querySelector('#data-error').textContent));
      await page.click('.quick button[data-hours="168"]');
      await page.waitForSelector('#chart-x[data-count="60480"]');
      assert.equal(await page.isVisible('#data-error'), false);
    });

    await t.test('the baseline button takes the window\'s first reading, whatever the row limit', async () => {
      assert.equal(await page.inputValue('#limit'), '500');
      const start = await page.inputValue('#start');
      const [first] = sql(`SELECT id FROM sensor_data WHERE sensor_id = 50 AND timestamp >= '${start}:00' ORDER BY timestamp, id LIMIT 1`)[0];
      const oldestShown = (await tableRows(page)).pop()[0];
      assert.notEqual(oldestShown, first, 'the table\'s oldest row is not the window\'s first');
      await page.click('#base-oldest');
      await page.waitForFunction((id) => document.querySelector('#baseline-text').textContent.startsWith('#' + id + ' '), first);
      assert.deepEqual(sql('SELECT baseline_reading_id, baseline_x FROM sensor_settings WHERE sensor_id = 50'), [[first, '0']]);
      // The change is now the whole step, drawn anew from the server.
      await page.waitForFunction(() => document.querySelector('#lead').textContent === 'X +0.353');
    });

    await t.test('an idle minute costs little: unchanged answers are not sent again', async () => {
      await page.selectOption('#auto-every', '5');
      await page.waitForTimeout(6000);
      const from = answers.length;
      await page.waitForTimeout(30000);
      const idle = answers.slice(from);
      assert.ok(idle.length >= 6, `${idle.length} answers`);
      const bytes = idle.reduce((n, a) => n + a.bytes, 0);
      console.log(`idle 30 s at 5 s refresh: ${idle.length} API answers, ${bytes} body bytes, ${idle.filter((a) => a.status === 304).length} of them 304`);
      for (const a of idle) {
        assert.equal(a.status, 304, a.url);
        assert.ok(a.bytes < 200, `${a.bytes} bytes for ${a.url}`);
      }
      assert.ok(idle.some((a) => /\/api\/data\?/.test(a.url)), 'the table keeps reading /api/data');
    });

    await t.test('auto refresh fetches only the new rows', async () => {
      await page.selectOption('#auto-every', '5');
      const from = answers.length;
      sql('INSERT INTO sensor_data (sensor_id, x_value, y_value, z_value) VALUES (50, 360, 0, 1000)');
      await page.waitForSelector('#chart-x[data-count="60481"]', { timeout: 15000 });
      assert.equal(await page.textContent('#x-last'), '0.360');
      assert.equal(await page.textContent('#table-count'), '共 500 条');  // never above the limit
      const refreshes = answers.slice(from).filter((a) => /\/api\/(series|data)\?/.test(a.url));
      assert.ok(refreshes.length >= 1);
      for (const a of refreshes) {
        assert.match(a.url, /\/api\/data\?/, 'a refresh asks for no series');
        assert.ok(a.bytes < 3000, `${a.bytes} bytes for ${a.url}`);
      }
      assert.ok(fullBytes > 100 * refreshes[refreshes.length - 1].bytes, `${fullBytes} bytes for the window`);
    });

    await t.test('drag zooms in, back returns', async () => {
      await page.locator('#chart-x').scrollIntoViewIfNeeded();
      const box = await page.locator('#chart-x').boundingBox();
      await page.mouse.move(box.x + box.width * 0.6, box.y + box.height / 2);
      await page.mouse.down();
      await page.mouse.move(box.x + box.width * 0.7, box.y + box.height / 2, { steps: 5 });
      await page.mouse.up();
      await page.waitForFunction(() => document.querySelector('#end').value !== '');
      const zoomed = +(await page.getAttribute('#chart-x', 'data-count'));
      await page.waitForFunction(() => +document.querySelector('#chart-x').dataset.count < 20000);
      assert.equal(await page.isDisabled('#zoom-back'), false);
      const first = await page.evaluate(() => location.hash);
      assert.match(first, /^#sensor=50&start=\d{4}-\d\d-\d\dT\d\d:\d\d&end=\d{4}-\d\d-\d\dT\d\d:\d\d$/);
      // A second zoom, then Back steps through both to the rolling window.
      await page.mouse.move(box.x + box.width * 0.3, box.y + box.height / 2);
      await page.mouse.down();
      await page.mouse.move(box.x + box.width * 0.5, box.y + box.height / 2, { steps: 5 });
      await page.mouse.up();
      await page.waitForFunction((h) => location.hash !== h, first);
      const second = await page.evaluate(() => location.hash);
      const copy = await page.context().newPage();
      await copy.goto(BASE + second);
      await copy.waitForFunction(() => document.querySelector('#end').value !== '');
      assert.deepEqual([await copy.inputValue('#start'), await copy.inputValue('#end')], [await page.inputValue('#start'), await page.inputValue('#end')]);
      await copy.close();
      await page.goBack();
      await page.waitForFunction((h) => location.hash === h, first);
      await page.waitForFunction((h) => document.querySelector('#start').value === h.slice(h.indexOf('start=') + 6, h.indexOf('&end')).replace('T', ' '), first);
      await page.click('#zoom-back');
      await page.waitForFunction(() => +document.querySelector('#chart-x').dataset.count > 60000);
      assert.equal(await page.evaluate(() => location.hash), '#sensor=50&window=7d');
      assert.equal(await page.inputValue('#end'), '');
      assert.equal(await page.isDisabled('#zoom-back'), true);
      assert.ok(zoomed > 0);
    });

    assert.deepEqual(pageErrors, []);
  } finally {
    if (browser) await browser.close();
    stopServer(server);
  }
});
