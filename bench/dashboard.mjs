// The dashboard's cost for a week of 10-second readings (60480 rows) in
// Debian's Chromium at 1920x1080: the time from choosing "最近 7 天" to the
// charts drawn, the drawing alone (a redraw of the three charts), the bytes
// of that load, and the bytes of each auto refresh; for comparison the bytes
// of the whole window as rows, which is what a refresh used to download.
// Then the requests and bytes of an idle minute, and a year of one sensor
// (a reading a minute) drawn with its change and rate charts.
// Run by bench/dashboard, which provides the database and the modules.
import { sql, startServer, stopServer, waitReady, launchBrowser, insertWeek, recordAnswers, BASE }
  from '../tests/browser/harness.mjs';

const ROUNDS = +(process.env.BENCH_ROUNDS || 5);
const median = (a) => a.slice().sort((p, q) => p - q)[a.length >> 1];
const apiBytes = (list) => list.filter((a) => /\/api\/(series|data)\?/.test(a.url)).reduce((n, a) => n + a.bytes, 0);

// A redraw alone: the resize handler draws the charts again; the page says how long that took.
async function redrawMs(page) {
  await page.setViewportSize({ width: 1919, height: 1080 });
  await page.waitForTimeout(300);
  await page.setViewportSize({ width: 1920, height: 1080 });
  await page.waitForTimeout(300);
  return +(await page.getAttribute('#charts-panel', 'data-draw-ms'));
}

sql('TRUNCATE TABLE sensor_data');
insertWeek(50);
const TOKEN = 'bench-token';
const server = startServer({ adminToken: TOKEN });
let browser = null;
try {
  await waitReady(server, false);
  browser = await launchBrowser();
  const page = await (await browser.newContext({ viewport: { width: 1920, height: 1080 }, locale: 'zh-CN' })).newPage();
  page.setDefaultTimeout(30000);
  const answers = recordAnswers(page);
  await page.goto(BASE + '#sensor=50');
  await page.waitForSelector('#chart-x[data-count]');

  const loads = [], draws = [], bytes = [];
  for (let i = 0; i < ROUNDS; i++) {
    await page.click('.quick button[data-hours="1"]');
    await page.waitForFunction(() => +document.querySelector('#chart-x').dataset.count < 1000);
    const from = answers.length;
    const began = Date.now();
    await page.click('.quick button[data-hours="168"]');
    await page.waitForSelector('#chart-x[data-count="60480"]');
    loads.push(Date.now() - began);
    await page.waitForTimeout(200);
    bytes.push(apiBytes(answers.slice(from)));
    draws.push(await redrawMs(page));
  }
  const items = await page.getAttribute('#chart-x', 'data-items');
  console.log(`7-day window, 60480 readings in ${items} buckets, ${ROUNDS} rounds (medians):`);
  console.log(`  choose the window to charts drawn  ${median(loads)} ms`);
  console.log(`  drawing the charts (rate, X, Y, Z) ${median(draws).toFixed(1)} ms`);
  console.log(`  bytes of the load (series + rows)  ${median(bytes)}`);

  // Auto refresh every 5 s: one new reading, then nothing new.
  await page.selectOption('#auto-every', '5');
  const perRefresh = [];
  for (let i = 0; i < ROUNDS; i++) {
    const from = answers.length;
    if (i % 2 === 0) sql('INSERT INTO sensor_data (sensor_id, x_value, y_value, z_value) VALUES (50, 360, 0, 1000)');
    await page.waitForTimeout(5500);
    const got = answers.slice(from).filter((a) => /\/api\/(series|data)\?/.test(a.url));
    for (const a of got) perRefresh.push(a.bytes);
  }
  console.log(`  bytes per refresh                  median ${median(perRefresh)}, most ${Math.max(...perRefresh)} (${perRefresh.length} refreshes)`);
  const whole = await page.evaluate(async () => (await (await fetch('/api/data?sensor_id=50&limit=100000')).text()).length);
  console.log(`  the whole window as rows           ${whole} bytes (what each refresh downloaded before)`);

  // An idle minute at the default refresh (every 10 s): every request the
  // page makes, and the bytes of their bodies (unchanged answers are 304).
  await page.selectOption('#auto-every', '10');
  await page.waitForTimeout(12000);
  const idleFrom = answers.length;
  await page.waitForTimeout(60000);
  const idle = answers.slice(idleFrom);
  console.log(`  an idle minute                     ${idle.length} requests, ${idle.reduce((n, a) => n + a.bytes, 0)} body bytes, ` +
    `${idle.filter((a) => a.status === 304).length} answered 304`);

  // A year of one sensor, a reading a minute (525600 rows): from choosing
  // "最近 1 年" to the five charts drawn, and the redraw alone.
  sql(`INSERT INTO sensor_data (sensor_id, x_value, y_value, z_value, timestamp)
       SELECT 51, seq DIV 1440, CAST(seq * 7919 % 13 AS SIGNED) - 6, 1000, NOW() - INTERVAL (525599 - seq) MINUTE
       FROM seq_0_to_525599`);
  const yearPut = await fetch(`${BASE}api/sensor-settings/51`, { method: 'PUT', headers: { Authorization: `Bearer ${TOKEN}` },
    body: JSON.stringify({ baseline: { x: 0, y: 0, z: 1 }, amber: 0.2, red: 0.3, rate_per_day: 0.01 }) });
  if (yearPut.status !== 200) throw new Error(`settings: ${yearPut.status} ${await yearPut.text()}`);
  // The last 24 hours hold 1440 or 1441 of the minute readings, as the minutes fall.
  const day = () => page.waitForFunction(() => { const n = +document.querySelector('#chart-x').dataset.count; return n >= 1440 && n <= 1441; });
  await page.goto(BASE + '#sensor=51&window=24h');
  await day();
  const yearLoads = [], yearDraws = [];
  for (let i = 0; i < ROUNDS; i++) {
    await page.click('.quick button[data-hours="24"]');
    await day();
    const began = Date.now();
    await page.click('.quick button[data-hours="8760"]');
    await page.waitForFunction(() => +document.querySelector('#chart-change').dataset.count > 500000);
    yearLoads.push(Date.now() - began);
    yearDraws.push(await redrawMs(page));
  }
  const yearCount = await page.getAttribute('#chart-x', 'data-count');
  console.log(`1-year window, ${yearCount} readings in ${await page.getAttribute('#chart-x', 'data-items')} buckets, ${ROUNDS} rounds (medians):`);
  console.log(`  choose the window to charts drawn  ${median(yearLoads)} ms`);
  console.log(`  drawing the five charts            ${median(yearDraws).toFixed(1)} ms`);
} finally {
  if (browser) await browser.close();
  stopServer(server);
}
