// The viewer's page in a real browser: headless Chromium (Debian's) driven
// by puppeteer-core. Over zklog serve on a stopped log it loads the page,
// sets a time range and a type, opens a record, pages to the end, exports,
// shows an operator's "<script>" as text and fits a phone's screen; over a
// host that keeps writing it sees new records arrive live and pauses them.
// Saves the main screen as viewer-main.png in --out.
//
// Exit status 77 (skipped) only when there is no Chromium at all.
'use strict';

const fs = require('fs');
const path = require('path');
const h = require('./harness');

const a = h.args();
if (!fs.existsSync(a.chromium)) {
  console.log('SKIP: no Chromium at ' + a.chromium + ' (apt-get install chromium, or scripts/install-deps.sh)');
  process.exit(77);
}
let puppeteer;
try {
  puppeteer = require('puppeteer-core');
} catch (e) {
  h.fail('puppeteer-core is not installed in ' + __dirname + ': run scripts/install-deps.sh (' + e.message + ')');
}

const WAIT = { timeout: 20000 };
const SCRIPT = '<script>alert(1)</script>';

// The rows of the table: [time, event, type, user, ...] as text.
function rows(page) {
  return page.$$eval('#rows tr', (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)));
}

// Waits until the page has finished a search (the status names a count).
async function settled(page) {
  await page.waitForFunction(() => {
    const s = document.getElementById('status').textContent;
    return /record/.test(s) && !/Searching/.test(s);
  }, WAIT);
}

async function setFilter(page, f) {
  for (const id of ['since', 'until', 'user', 'device', 'group', 'channel', 'q']) {
    await page.$eval('#' + id, (el, v) => { el.value = v; }, f[id] || '');
  }
  await page.$$eval('input.type', (cbs, names) => { for (const c of cbs) c.checked = names.includes(c.dataset.name); },
                    f.types || []);
  await page.click('#search');
  await settled(page);
}

function queryJson(dir, argv) {
  const out = h.zklog(a.zklog, ['query', dir, '--format', 'json', ...argv]).toString().trim();
  return out ? out.split('\n').map((l) => JSON.parse(l)) : [];
}

async function stoppedLog(browser) {
  const dir = h.freshDir(path.join(a.work, 'stopped'));
  h.zklog(a.zklog, ['demo', dir, '--seed', '11']);
  h.zklog(a.zklog, ['write', dir, '--type', 'login', '--user', SCRIPT, '--devicename', '<b>bold</b>', '--info', '1']);
  // What the page must show, from zklog query before the server holds the log.
  const all = queryJson(dir, []);
  // The demo's first day with logins (its week starts at this time of day
  // seven days ago, so late in the day the very first day may have none).
  const day = all.filter((r) => r.event === 'login').pop().time.slice(0, 10);
  const dayLogins = queryJson(dir, ['--since', day, '--until', day, '--types', 'login']);
  const playbacks = queryJson(dir, ['--types', 'playback']);
  const playbacksCsv = h.zklog(a.zklog, ['query', dir, '--types', 'playback', '--format', 'csv']).toString();

  const server = await h.startServer(a.zklog, ['serve', dir]);
  const page = await browser.newPage();
  const alerts = [];
  page.on('dialog', async (d) => { alerts.push(d.message()); await d.dismiss(); });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  try {
    await page.setViewport({ width: 1280, height: 860 });
    await page.goto(server.url, { waitUntil: 'load', ...WAIT });
    await settled(page);
    let shown = await rows(page);
    h.equal(shown.length, 100, 'the first page shows 100 rows');
    h.equal(shown.map((r) => r[0]), all.slice(0, 100).map((r) => r.time), 'newest first, as zklog query gives them');
    h.equal(await page.$eval('#sum-records', (e) => e.textContent), String(all.length), 'the header counts the records');
    h.check(/UTC[+-]\d\d:\d\d/.test(await page.$eval('#timezone', (e) => e.textContent)), 'the page states the time zone');
    h.check(await page.$eval('#live-box', (e) => e.hidden && e.offsetParent === null), 'a stopped log offers no live updates');
    await page.screenshot({ path: path.join(a.out, 'viewer-main.png') });
    console.log('ok - main screen saved as ' + path.join(a.out, 'viewer-main.png'));

    // A preset takes its day from the host's clock, which the page shows.
    const clock = /clock reads (\d{4}-\d\d-\d\d) /.exec(await page.$eval('#timezone', (e) => e.textContent))[1];
    await page.click('[data-preset="today"]');
    await settled(page);
    h.equal([await page.$eval('#since', (e) => e.value), await page.$eval('#until', (e) => e.value)],
            [clock + ' 00:00:00', clock + ' 23:59:59'], '"Today" is the host\'s day');
    shown = await rows(page);
    h.check(shown.length > 0 && shown.every((r) => r[0].startsWith(clock)), 'and shows only its records');
    // A search started while another is loading replaces it.
    await page.evaluate(() => {
      document.querySelector('[data-preset="yesterday"]').click();
      document.querySelector('[data-preset="today"]').click();
    });
    await settled(page);
    shown = await rows(page);
    h.check(shown.length > 0 && shown.every((r) => r[0].startsWith(clock)), 'the later of two quick searches wins');

    // A time range and a type.
    await setFilter(page, { since: day + ' 00:00:00', until: day + ' 23:59:59', types: ['login'] });
    shown = await rows(page);
    h.check(dayLogins.length > 0, 'the demo has logins on ' + day);
    h.equal(shown.map((r) => [r[0], r[1], r[3]]), dayLogins.slice(0, 100).map((r) => [r.time, 'login', r.user]),
            'the logins of ' + day + ' and nothing else');

    // Open a record, by mouse and by keyboard.
    await page.click('#rows tr:first-child');
    await page.waitForSelector('#detail[open]', WAIT);
    const detail = await page.$$eval('#detail-fields dd', (dds) => Object.fromEntries(dds.map((d) => [d.dataset.field, d.textContent])));
    h.equal([detail.user, detail.detail, detail.devicename], [dayLogins[0].user, String(dayLogins[0].detail), dayLogins[0].devicename],
            'the record opens with every field');
    const raw = await page.$eval('#detail-raw', (e) => e.textContent.split('\n'));
    h.equal([raw.length, raw[0].slice(0, 17)], [32, '0000  08 01 00 00'], 'its 512 bytes in hex, magic 264 first');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#detail:not([open])', WAIT);
    await page.focus('#rows tr:first-child');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#detail[open]', WAIT);
    h.equal(await page.$eval('#detail-fields dd[data-field="time"]', (e) => e.textContent), dayLogins[0].time,
            'Enter on a focused row opens it');
    await page.click('#detail-close');

    // Page to the end.
    await setFilter(page, { types: ['playback'] });
    for (let i = 0; i < 200 && !(await page.$eval('#more', (b) => b.hidden)); i++) {
      await page.click('#more');
      await settled(page);
    }
    shown = await rows(page);
    h.check(playbacks.length > 100, 'more than one page of playbacks (' + playbacks.length + ')');
    h.equal(shown.map((r) => [r[0], r[4], r[5]]), playbacks.map((r) => [r.time, String(r.info), String(r.detail)]),
            'paged to the end: every playback once, in order');
    h.check(/end of the log/.test(await page.$eval('#status', (e) => e.textContent)), 'the page says it reached the end');

    // Export the current filter.
    const href = await page.$eval('#export-csv', (e) => e.getAttribute('href'));
    const csv = await page.evaluate(async (u) => (await fetch(u)).text(), href);
    h.equal(csv, playbacksCsv, 'Export CSV gives what zklog query --types playback --format csv prints');

    // Text from the log is text.
    await setFilter(page, { user: SCRIPT });
    shown = await rows(page);
    h.equal(shown.map((r) => [r[3], r[7]]), [[SCRIPT, '<b>bold</b>']], 'a user "<script>" is shown as its text');
    h.equal(await page.$$eval('#rows script, #rows b', (e) => e.length), 0, 'and no element is made of it');
    await page.click('#rows tr:first-child');
    await page.waitForSelector('#detail[open]', WAIT);
    h.equal(await page.$eval('#detail-fields dd[data-field="user"]', (e) => e.textContent), SCRIPT, 'nor in the record');
    await page.click('#detail-close');

    // A phone's screen, and labels for every field.
    await page.setViewport({ width: 375, height: 740 });
    await page.goto(server.url, { waitUntil: 'load', ...WAIT });
    await settled(page);
    const wide = await page.evaluate(() => {
      const w = document.documentElement.clientWidth;
      return [...document.querySelectorAll('body *')].filter((e) => !e.closest('.table-wrap') && e.getBoundingClientRect().right > w + 1)
        .map((e) => e.tagName + (e.id ? '#' + e.id : '') + ' ' + Math.round(e.getBoundingClientRect().right) + ' > ' + w);
    });
    h.equal(wide, [], 'the page fits a 375 px screen (the table scrolls on its own)');
    h.equal(await page.$$eval('input', (ins) => ins.filter((i) => !i.labels || i.labels.length === 0).map((i) => i.id || i.outerHTML)), [],
            'every input has a label');
    h.equal(alerts, [], 'no script of the log ran');
    h.equal(errors, [], 'no error in the page (CSP included)');
  } finally {
    await page.close();
    await h.stopServer(server);
  }
}

async function liveHost(browser) {
  if (!a.host) h.fail('missing --host');
  const dir = h.freshDir(path.join(a.work, 'live'));
  h.zklog(a.zklog, ['write', dir, '--create', '--type', 'login', '--user', 'first']);
  const host = await h.startServer(a.host, [dir, '--every-ms', '200', '--max', '500']);
  const page = await browser.newPage();
  try {
    await page.setViewport({ width: 1280, height: 860 });
    await page.goto(host.url, { waitUntil: 'load', ...WAIT });
    await settled(page);
    h.check(await page.$eval('#live-box', (e) => !e.hidden), 'a host\'s viewer offers live updates');
    await page.waitForFunction(() => [...document.querySelectorAll('#rows tr.new td[data-col="user"]')]
      .some((td) => td.textContent.startsWith('live-')), WAIT);
    const live = await page.$$eval('#rows tr.new td[data-col="user"]', (tds) => tds.map((t) => t.textContent));
    h.check(live.length > 0 && live.every((u) => /^live-\d+$/.test(u)), 'new records appear live at the top: ' + live.slice(0, 3).join(', '));
    const top = live.map((u) => +u.slice(5));
    h.check(top.every((n, i) => i === 0 || n < top[i - 1]), 'newest first');

    await page.click('#pause');
    const before = (await rows(page)).length;
    await page.waitForFunction(() => /Paused \(\d+ new\)/.test(document.getElementById('live-state').textContent), WAIT);
    h.equal((await rows(page)).length, before, 'paused: the table stays as it is');
    await page.click('#pause');
    h.check((await rows(page)).length > before, 'resumed: what came in the pause is shown');
  } finally {
    await page.close();
    host.proc.stdin.end();
    await h.stopServer(host);
  }
}

async function main() {
  const browser = await puppeteer.launch({
    executablePath: a.chromium,
    headless: true,
    userDataDir: h.freshDir(path.join(a.work, 'profile')),
    args: [...(process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : []), '--disable-gpu',
           '--disable-dev-shm-usage', '--no-first-run', '--disable-extensions'],
  });
  try {
    await stoppedLog(browser);
    await liveHost(browser);
  } finally {
    await browser.close();
  }
}

main().then(() => console.log('PASS'), (e) => h.fail(e.stack || String(e)));
