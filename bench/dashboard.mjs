// The dashboard's cost for a week of 10-second readings (60480 rows) in
// Debian's Chromium at 1920x1080: the time from choosing "最近 7 天" to the
// charts drawn, the drawing alone (a redraw of the three charts), the bytes
// of that load, and the bytes of each auto refresh; for comparison the bytes
// of the whole window as rows, which is what a refresh used to download.
// Run by bench/dashboard, which provides the database and the modules.
import { sql, startServer, stopServer, waitReady, launchBrowser, insertWeek, recordAnswers, BASE }
  from '../tests/browser/harness.mjs';

const ROUNDS = +(process.env.BENCH_ROUNDS || 5);
const median = (a) => a.slice().sort((p, q) => p - q)[a.length >> 1];
const apiBytes = (list) => list.filter((a) => /\/api\/(series|data)\?/.test(a.url)).reduce((n, a) => n + a.bytes, 0);

sql('TRUNCATE TABLE sensor_data');
insertWeek(50);
const server = startServer();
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
    // A redraw alone: the resize handler draws the three charts again.
    await page.setViewportSize({ width: 1919, height: 1080 });
    await page.waitForTimeout(300);
    await page.setViewportSize({ width: 1920, height: 1080 });
    await page.waitForTimeout(300);
    draws.push(+(await page.getAttribute('#charts-panel', 'data-draw-ms')));
  }
  const items = await page.getAttribute('#chart-x', 'data-items');
  console.log(`7-day window, 60480 readings in ${items} buckets, ${ROUNDS} rounds (medians):`);
  console.log(`  choose the window to charts drawn  ${median(loads)} ms`);
  console.log(`  drawing the three charts           ${median(draws).toFixed(1)} ms`);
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
} finally {
  if (browser) await browser.close();
  stopServer(server);
}
