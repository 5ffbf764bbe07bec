// SPDX-License-Identifier: Apache-2.0
// The viewer's page in a real browser: headless Chromium (Debian's) driven
// by puppeteer-core. Over zklog serve on a stopped log it loads the page,
// sets a time range and a type, opens a record, pages to the end, exports,
// shows an operator's "<script>" as text and fits a phone's screen. Over
// another log it drives the overview (a click and a drag on the histogram
// zoom, facets add and leave out values), the address (back button,
// reload, a pasted link), the keyboard, "records around this one", the
// dark scheme and the phone's layout, and checks the page with axe-core.
// Over a host that keeps writing it sees new records arrive live, with the
// header's counts following, and pauses them. Saves the screenshots of
// docs/ (viewer-main.png, viewer-dark.png, viewer-phone.png) in --out.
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
  // The demo's first day with a login (its very first day begins at the
  // hour the demo was made, and may hold none).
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

// The page's state: its address's parameters, the rows' times and the inputs.
async function view(page) {
  return page.evaluate(() => ({
    search: location.search,
    rows: [...document.querySelectorAll('#rows tr')].map((tr) => [...tr.children].map((td) => td.textContent)),
    inputs: ['since', 'until', 'user', 'device', 'group', 'channel', 'q'].map((id) => document.getElementById(id).value),
    total: document.getElementById('hist-total').textContent,
  }));
}

// Waits for a search's rows and its overview (the histogram's total line).
async function overviewSettled(page) {
  await settled(page);
  await page.waitForFunction(() => {
    const t = document.getElementById('hist-total').textContent;
    return /record/.test(t) && !/Counting/.test(t) && !document.getElementById('facets').hasAttribute('aria-busy');
  }, WAIT);
}

// Serious or critical findings of axe-core in the page as it is now.
async function axeFindings(page, what) {
  const source = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
  await page.evaluate(source);
  const found = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => v.id + ' (' + v.impact + '): ' + v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(', '));
  });
  h.equal(found, [], 'axe-core finds nothing serious or critical: ' + what);
}

function between(recs, since, until) {
  return recs.filter((r) => r.time >= since && r.time <= until);
}

async function barBox(page, i) {
  return page.$eval('#histogram rect.hit[data-bar="' + i + '"]', (r) => {
    const b = r.getBoundingClientRect();
    return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
  });
}

async function overview(browser) {
  // A folder of a neutral name: the page's title names it (and the
  // screenshots in docs/ show no path of this machine).
  const dir = h.freshDir(path.join(a.work, 'demo-log'));
  h.zklog(a.zklog, ['demo', dir, '--seed', '23']);
  const all = queryJson(dir, []);
  const server = await h.startServer(a.zklog, ['serve', dir]);
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  // axe-core is put into the page by the test, past the page's own policy.
  await page.setBypassCSP(true);
  try {
    await page.setViewport({ width: 1400, height: 900 });
    await page.goto(server.url, { waitUntil: 'load', ...WAIT });
    await overviewSettled(page);
    h.equal(await page.$eval('#title', (e) => e.textContent), 'zklog serve demo-log: operation log',
            'the title names the log\'s folder, no path');
    const first = await view(page);
    h.check(first.total.startsWith(all.length.toLocaleString('en') + ' records'), 'the overview counts every record: ' + first.total);
    h.check(await page.$$eval('#histogram rect.b', (r) => r.length) > 10, 'the histogram has its bars');
    const rowsOnScreen = await page.$$eval('#rows tr', (trs) => trs.filter((tr) => tr.getBoundingClientRect().bottom <= innerHeight).length);
    h.check(rowsOnScreen >= 20, 'the table takes the rest of a 1400×900 screen: ' + rowsOnScreen + ' rows in view');
    await page.screenshot({ path: path.join(a.out, 'viewer-main.png') });
    console.log('ok - main screen saved as viewer-main.png');
    await axeFindings(page, 'the main screen');

    // A click on a bar: its time becomes the range.
    const bars = await page.evaluate(() => [...document.querySelectorAll('#histogram rect.hit')].map((r) => r.querySelector('title').textContent));
    const busiest = bars.map((t) => +/: (\d+) record/.exec(t)[1]).reduce((best, n, i, v) => (n > v[best] ? i : best), 1);
    let at = await barBox(page, busiest);
    await page.mouse.click(at.x, at.y);
    await overviewSettled(page);
    const clicked = await view(page);
    const [since, until] = clicked.inputs;
    h.check(bars[busiest].startsWith(since), 'a click on a bar zooms to it: from ' + since);
    h.check(/[?&]since=/.test(clicked.search) && /[?&]until=/.test(clicked.search), 'and the range is in the address: ' + clicked.search);
    const inBar = between(all, since, until);
    h.equal(clicked.rows.map((r) => r[0]), inBar.slice(0, 100).map((r) => r.time), 'the rows are the bar\'s records');
    h.check(clicked.total.startsWith(inBar.length + ' record'), 'the total is the bar\'s count (' + inBar.length + ')');

    // A drag over bars 2 to 5: their span becomes the range.
    const zoomed = await page.$$eval('#histogram rect.hit', (r) => r.length);
    h.check(zoomed >= 6, 'the zoomed histogram has bars of a shorter interval (' + zoomed + ')');
    const startOf = (i) => page.$eval('#histogram rect.hit[data-bar="' + i + '"] title', (t) => t.textContent.slice(0, 19));
    const [s2, s6] = [await startOf(2), await startOf(6)];
    at = await barBox(page, 2);
    const to = await barBox(page, 5);
    await page.mouse.move(at.x, at.y);
    await page.mouse.down();
    await page.mouse.move((at.x + to.x) / 2, at.y, { steps: 3 });
    await page.mouse.move(to.x, to.y, { steps: 3 });
    await page.mouse.up();
    await overviewSettled(page);
    const dragged = await view(page);
    const end = new Date(Date.parse(s6.replace(' ', 'T') + 'Z') - 1000).toISOString().replace('T', ' ').slice(0, 19);
    h.equal(dragged.inputs.slice(0, 2), [s2, end], 'a drag over four bars zooms to their span');
    h.equal(dragged.rows.map((r) => r[0]), between(all, s2, end).slice(0, 100).map((r) => r.time), 'with their records');

    // Facets: a user added, then a device left out.
    await page.click('[data-preset="all"]');
    await overviewSettled(page);
    const topUser = await page.$eval('.facet[data-facet="user"] li button.add span', (s) => s.textContent);
    await page.click('.facet[data-facet="user"] li button.add');
    await overviewSettled(page);
    const byUser = all.filter((r) => r.user === topUser);
    let v = await view(page);
    h.equal([v.inputs[2], v.rows.map((r) => r[0])], [topUser, byUser.slice(0, 100).map((r) => r.time)],
            'a click on a user\'s count shows that user\'s records');
    h.check(v.total.startsWith(byUser.length.toLocaleString('en') + ' record'), 'and counts them: ' + v.total);
    const device = await page.$eval('.facet[data-facet="device"] li button.add span', (s) => s.textContent);
    await page.click('.facet[data-facet="device"] li button.not');
    await overviewSettled(page);
    const notDevice = byUser.filter((r) => r.devicename !== device);
    v = await view(page);
    h.equal(v.rows.map((r) => r[0]), notDevice.slice(0, 100).map((r) => r.time), 'its "−" leaves the device ' + device + ' out');
    h.check(/exclude-device=/.test(v.search), 'the address says so: ' + v.search);
    h.equal(await page.$$eval('#chips li', (li) => li.map((l) => l.firstChild.textContent)), ['Device not ' + device],
            'a chip shows the value left out');
    await axeFindings(page, 'with a filter and its chip');

    // The back button: the search before, rows and inputs.
    await page.goBack();
    await overviewSettled(page);
    v = await view(page);
    h.equal([v.inputs[2], v.rows.map((r) => r[0]), await page.$$eval('#chips li', (l) => l.length)],
            [topUser, byUser.slice(0, 100).map((r) => r.time), 0], 'Back: the device is in again');
    await page.goBack();
    await overviewSettled(page);
    h.equal((await view(page)).rows.map((r) => r[0]), all.slice(0, 100).map((r) => r.time), 'Back again: every record');

    // The address round trip: a filter typed in, reloaded, and pasted into a new page.
    const part = '~' + topUser.slice(1, 4).toUpperCase();
    await setFilter(page, { user: part, since: s2, types: ['ptz', 'playback'] });
    await overviewSettled(page);
    const typed = await view(page);
    const want = queryJson(dir, ['--user', part, '--since', s2, '--types', 'ptz,playback']);
    h.check(want.length > 0, 'zklog query finds ' + want.length + ' records for user ' + part);
    h.equal(typed.rows.map((r) => [r[0], r[3]]), want.slice(0, 100).map((r) => [r.time, r.user]),
            '~part ignores case, as zklog query\'s does');
    await page.reload({ waitUntil: 'load', ...WAIT });
    await overviewSettled(page);
    const reloaded = await view(page);
    h.equal(reloaded, typed, 'reloaded: the same filter, rows and total');
    h.equal(await page.$$eval('input.type:checked', (c) => c.map((x) => x.dataset.name).sort()), ['playback', 'ptz'],
            'and the same types ticked');
    const other = await browser.newPage();
    await other.setViewport({ width: 1400, height: 900 });
    await other.goto(page.url(), { waitUntil: 'load', ...WAIT });
    await overviewSettled(other);
    h.equal(await view(other), typed, 'a pasted link shows the same view');
    await other.close();

    // The keyboard: rows by arrow keys, a record's detail and the next one.
    await page.focus('#rows tr:first-child');
    await page.keyboard.press('ArrowDown');
    h.equal(await page.evaluate(() => [...document.activeElement.parentNode.children].indexOf(document.activeElement)), 1,
            'ArrowDown moves to the next row');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#detail[open]', WAIT);
    h.equal(await page.$eval('#detail-fields dd[data-field="time"]', (e) => e.textContent), want[1].time, 'Enter opens it');
    await page.keyboard.press('ArrowDown');
    h.equal(await page.$eval('#detail-fields dd[data-field="time"]', (e) => e.textContent), want[2].time,
            'ArrowDown in the detail shows the next record');
    await axeFindings(page, 'a record\'s detail');

    // Records around this one, of its device.
    const rec = want[2];
    await page.click('#around-device');
    await overviewSettled(page);
    v = await view(page);
    const t = Date.parse(rec.time.replace(' ', 'T') + 'Z');
    const iso = (ms) => new Date(ms).toISOString().replace('T', ' ').slice(0, 19);
    h.equal(v.inputs, [iso(t - 300000), iso(t + 300000), '', rec.devicename, '', '', ''],
            '"Same device": five minutes either side of ' + rec.time + ', its device, nothing else');
    const near = between(all, iso(t - 300000), iso(t + 300000)).filter((r) => r.devicename === rec.devicename);
    h.equal(v.rows.map((r) => r[0]), near.map((r) => r.time), 'the records around it (' + near.length + ')');
    h.check(near.some((r) => r.time === rec.time), 'the record itself among them');

    // The dark scheme follows the system's.
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
    await page.goto(server.url, { waitUntil: 'load', ...WAIT });
    await overviewSettled(page);
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    const rgb = bg.match(/\d+/g).map(Number);
    h.check(rgb[0] + rgb[1] + rgb[2] < 120, 'dark: the page turns dark (' + bg + ')');
    await page.screenshot({ path: path.join(a.out, 'viewer-dark.png') });
    console.log('ok - dark screen saved as viewer-dark.png');
    await axeFindings(page, 'the dark scheme');
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);

    // A phone: the first records on the first screen.
    await page.setViewport({ width: 390, height: 844, isMobile: true, hasTouch: true, deviceScaleFactor: 2 });
    await page.goto(server.url, { waitUntil: 'load', ...WAIT });
    await overviewSettled(page);
    const onScreen = await page.$$eval('#rows tr', (trs) => trs.filter((tr) => {
      const b = tr.getBoundingClientRect();
      return b.top >= 0 && b.bottom <= innerHeight;
    }).length);
    h.check(onScreen >= 3, 'a phone shows the first records on the first screen (' + onScreen + ' rows)');
    const wide = await page.evaluate(() => [...document.querySelectorAll('body *')]
      .filter((e) => e.getBoundingClientRect().right > document.documentElement.clientWidth + 1).map((e) => e.tagName + '#' + e.id));
    h.equal(wide, [], 'and nothing is wider than the phone');
    await page.screenshot({ path: path.join(a.out, 'viewer-phone.png') });
    console.log('ok - phone screen saved as viewer-phone.png');
    await axeFindings(page, 'the phone\'s layout');
    h.equal(errors, [], 'no error in the page');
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
    // The header as the page first showed it, once the host's viewer has counted.
    await page.waitForFunction(() => /^\d+$/.test(document.getElementById('sum-records').textContent), WAIT);
    const header = await page.$eval('#sum-records', (e) => +e.textContent);
    const newest = await page.$eval('#sum-newest', (e) => e.textContent);
    await page.waitForFunction(() => [...document.querySelectorAll('#rows tr.new td[data-col="user"]')]
      .some((td) => td.textContent.startsWith('live-')), WAIT);
    const live = await page.$$eval('#rows tr.new td[data-col="user"]', (tds) => tds.map((t) => t.textContent));
    h.check(live.length > 0 && live.every((u) => /^live-\d+$/.test(u)), 'new records appear live at the top: ' + live.slice(0, 3).join(', '));
    const top = live.map((u) => +u.slice(5));
    h.check(top.every((n, i) => i === 0 || n < top[i - 1]), 'newest first');
    await page.waitForFunction((n, t) => +document.getElementById('sum-records').textContent > n &&
                               document.getElementById('sum-newest').textContent > t, WAIT, header, newest);
    const after = await page.$$eval('#sum-records, #sum-newest', (e) => e.map((x) => x.textContent));
    h.check(+after[0] > header && after[1] > newest,
            'the header follows the live records: ' + header + ' -> ' + after[0] + ' records, newest ' + after[1]);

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
    await overview(browser);
    await liveHost(browser);
  } finally {
    await browser.close();
  }
}

main().then(() => console.log('PASS'), (e) => h.fail(e.stack || String(e)));
