// SPDX-License-Identifier: Apache-2.0
// /api/histogram and /api/facets of zklog serve against counts made from
// zklog query's output of the same filter: a table of filters, among them
// one that matches nothing and one that matches a single record, searches
// by time alone (which the server counts from the index) and filters the
// tool has no option for yet (several values of a field, a value left
// out), whose records are then taken from the tool's output by the same
// rule. Every bar and every facet value is compared.
'use strict';

const path = require('path');
const h = require('./harness');

const a = h.args();
const SCRIPT = '<script>alert(1)</script>';

function query(dir, argv) {
  const out = h.zklog(a.zklog, ['query', dir, '--format', 'json', ...argv]).toString().trim();
  return out ? out.split('\n').map((l) => JSON.parse(l)) : [];
}

// The bars of a histogram answer, counted again from records: bar i holds
// the times from its start to the next bar's start (the last: to `to`).
function barsOf(histogram, recs) {
  const starts = histogram.bars.map((b) => b[0]);
  const counts = starts.map(() => 0);
  for (const r of recs) {
    if (r.time < histogram.from || r.time > histogram.to) continue;
    let i = starts.length - 1;
    while (i > 0 && r.time < starts[i]) i--;
    counts[i]++;
  }
  return starts.map((s, i) => [s, counts[i]]);
}

// The facets of records, as the server orders them: by count, then value.
function facetsOf(recs) {
  const count = (key) => {
    const m = new Map();
    for (const r of recs) m.set(key(r), (m.get(key(r)) || 0) + 1);
    return m;
  };
  const names = (field) => [...count((r) => r[field])].map(([value, n]) => ({ value, count: n }))
    .sort((x, y) => y.count - x.count || (x.value < y.value ? -1 : x.value > y.value ? 1 : 0));
  const types = [...count((r) => r.type)].map(([type, n]) => ({ type, event: '', count: n }))
    .sort((x, y) => y.count - x.count || x.type - y.type);
  return { user: names('user'), device: names('devicename'), group: names('groupname'), channel: names('chnname'),
           type: types };
}

// The viewer's token (loopback needs one too), sent with every request.
let auth = {};
const api = (url) => fetch(url, { headers: auth });

async function getJson(url) {
  const r = await api(url);
  const body = await r.json();
  if (r.status !== 200) throw new Error(url + ': ' + r.status + ' ' + JSON.stringify(body));
  return body;
}

async function main() {
  // A neutral name: the page's title shows the folder zklog serve was given.
  const dir = h.freshDir(path.join(a.work, 'demo-log'));
  h.zklog(a.zklog, ['demo', dir, '--seed', '5']);
  h.zklog(a.zklog, ['write', dir, '--type', 'login', '--user', SCRIPT, '--devicename', 'Gate "A", west']);
  const all = query(dir, []);
  const oldestDay = new Date(all[all.length - 1].time.slice(0, 10) + 'T00:00:00Z');
  const day = new Date(oldestDay.getTime() + 2 * 86400000).toISOString().slice(0, 10);
  const users = [...new Set(all.map((r) => r.user))].filter((u) => u !== SCRIPT).sort();
  h.check(users.length >= 3, 'the demo has several users: ' + users.join(', '));

  // params: the API's; recs: the records zklog query gives for them.
  const cases = [
    { name: 'no filter (from the index)', params: [], recs: all, source: 'index' },
    { name: 'one day (from the index)', params: [['since', day], ['until', day]],
      recs: query(dir, ['--since', day, '--until', day]), source: 'index' },
    { name: 'a morning, by minutes', params: [['since', day + ' 08:00'], ['until', day + ' 08:40']],
      recs: query(dir, ['--since', day + ' 08:00', '--until', day + ' 08:40']), source: 'index' },
    { name: 'two types', params: [['types', 'login,config-change']], recs: query(dir, ['--types', 'login,config-change']) },
    { name: '~part of a user, other case', params: [['user', '~' + users[0].slice(0, 4).toUpperCase()]],
      recs: query(dir, ['--user', '~' + users[0].slice(0, 4).toUpperCase()]) },
    { name: 'a device part in a time range', params: [['device', '~cam'], ['since', day + ' 06:00'], ['until', day + ' 18:30']],
      recs: query(dir, ['--device', '~cam', '--since', day + ' 06:00', '--until', day + ' 18:30']) },
    { name: 'either of two users', params: [['user', users[0]], ['user', users[1]]],
      recs: all.filter((r) => r.user === users[0] || r.user === users[1]) },
    { name: 'ptz without one user', params: [['types', 'ptz'], ['exclude-user', users[0]]],
      recs: query(dir, ['--types', 'ptz']).filter((r) => r.user !== users[0]) },
    { name: 'a type left out', params: [['exclude-types', 'ptz']], recs: all.filter((r) => r.event !== 'ptz') },
    { name: 'nothing matches', params: [['user', 'nobody-at-all']], recs: query(dir, ['--user', 'nobody-at-all']) },
    { name: 'a single record', params: [['user', SCRIPT]], recs: query(dir, ['--user', SCRIPT]) },
  ];
  h.equal(cases.find((c) => c.name === 'nothing matches').recs.length, 0, 'one filter matches nothing');
  h.equal(cases.find((c) => c.name === 'a single record').recs.length, 1, 'one matches a single record');
  h.check(cases.find((c) => c.name === 'either of two users').recs.length ===
          query(dir, ['--user', users[0]]).length + query(dir, ['--user', users[1]]).length,
          'either of two users: the records of both of zklog query\'s searches');

  const server = await h.startServer(a.zklog, ['serve', dir]);
  try {
    const url = new URL(server.url);
    const base = url.origin;
    auth = { Authorization: 'Bearer ' + url.searchParams.get('token') };
    const info = await getJson(base + '/api/info');
    const nameOf = (t) => (info.types.find((x) => x.type === t) || { name: '' }).name;
    for (const c of cases) {
      const p = new URLSearchParams(c.params);
      const hist = await getJson(base + '/api/histogram?' + p);
      h.equal(hist.total, c.recs.length, c.name + ': the histogram counts ' + c.recs.length);
      h.check(hist.bars.length > 0 && hist.bars.length <= 60, c.name + ': ' + hist.bars.length + ' bars of ' + hist.intervalText);
      h.equal(hist.bars, barsOf(hist, c.recs), c.name + ': every bar as zklog query\'s records fall');
      if (c.source) h.equal(hist.source, c.source, c.name + ': counted from the ' + c.source);
      const since = c.params.find((x) => x[0] === 'since');
      if (since) h.equal(hist.from.slice(0, since[1].length), since[1], c.name + ': the bars begin at since');
      p.set('top', '50');
      const f = await getJson(base + '/api/facets?' + p);
      const want = facetsOf(c.recs);
      for (const t of want.type) t.event = nameOf(t.type);
      h.equal(f.total, c.recs.length, c.name + ': the facets count the same records');
      for (const k of ['user', 'device', 'group', 'channel', 'type'])
        h.equal(f.facets[k].values, want[k].slice(0, 50), c.name + ': ' + k + ' values and counts');
    }
    // The histogram's interval fits the range: minutes for an hour, days for weeks.
    const hour = await getJson(base + '/api/histogram?' + new URLSearchParams({ since: day + ' 10:00', until: day + ' 10:59:59' }));
    h.equal([hour.interval, hour.bars.length], [60, 60], 'an hour: bars of a minute');
    const month = await getJson(base + '/api/histogram?' + new URLSearchParams({ since: '2026-01-01', until: '2026-01-31' }));
    h.equal([month.intervalText, month.bars.length], ['1 day', 31], 'a month: bars of a day');
    // Bad parameters name themselves, as for /api/records.
    const bad = await api(base + '/api/facets?top=500');
    h.equal([bad.status, (await bad.json()).parameter], [400, 'top'], 'top=500: 400 naming top');
    const empty = await api(base + '/api/histogram?user=~');
    h.equal([empty.status, (await empty.json()).parameter], [400, 'user'], 'user=~: 400 naming user');
    h.equal(info.title, 'zklog serve demo-log', 'the title names the log\'s folder, not the path to it');
  } finally {
    await h.stopServer(server);
  }
}

main().then(() => console.log('PASS'), (e) => h.fail(e.stack || String(e)));
