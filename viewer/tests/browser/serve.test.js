// SPDX-License-Identifier: Apache-2.0
// zklog serve on a stopped log: it serves what zklog query prints, byte for
// byte, asks for its token when given one, and leaves the log's files as
// they were.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const h = require('./harness');

const a = h.args();

function digest(dir) {
  const out = {};
  for (const f of ['logconfig.config', 'ruzovuzera.log'])
    out[f] = crypto.createHash('sha256').update(fs.readFileSync(path.join(dir, f))).digest('hex');
  return out;
}

async function get(url, headers) {
  const r = await fetch(url, { headers: headers || {} });
  return { status: r.status, body: Buffer.from(await r.arrayBuffer()) };
}

function c0Has(buffer, text) { return buffer.toString().includes(text); }

async function main() {
  const dir = h.freshDir(path.join(a.work, 'stopped'));
  h.zklog(a.zklog, ['demo', dir, '--seed', '7']);
  h.zklog(a.zklog, ['write', dir, '--type', 'login', '--user', '<script>alert(1)</script>', '--devicename', 'Gate "A", west']);
  // Cells a spreadsheet would run as formulas: the export guards them by
  // default, as zklog query --csv-guard does.
  h.zklog(a.zklog, ['write', dir, '--type', 'login', '--user', '=HYPERLINK("x")', '--devicename', '@SUM(A1)', '--chnname', '-1+2']);
  const before = digest(dir);

  // The log is the server's while it runs: zklog query's output first.
  const all = h.zklog(a.zklog, ['query', dir, '--format', 'json']).toString().trim().split('\n');
  const day = JSON.parse(all[0]).time.slice(0, 10);
  const cases = [
    { params: {}, argv: [] },
    { params: { types: 'login,config-change' }, argv: ['--types', 'login,config-change'] },
    { params: { since: day, until: day, types: '1-3' }, argv: ['--since', day, '--until', day, '--types', '1-3'] },
    { params: { since: day + ' 08:00', until: day + ' 12:30' }, argv: ['--since', day + ' 08:00', '--until', day + ' 12:30'] },
  ];
  // JSON Lines as zklog query prints them, less the tool's cursor (a place in
  // the raw files, which the viewer reads through the library).
  const jsonFields = ['--fields', 'time,type,event,info,user,devicetype,devicename,groupname,chntype,chnname,detail,reserved0,reserved1'];
  // [export's format and parameters, zklog query's format and options]
  const formats = [['csv', {}, 'csv', ['--csv-guard']], ['csv', { guard: '0' }, 'csv', []],
                   ['csv', { labels: '1' }, 'csv', ['--csv-guard', '--labels']], ['jsonl', {}, 'json', jsonFields]];
  for (const c of cases) {
    c.want = [];
    for (const [, , zformat, extra] of formats) c.want.push(h.zklog(a.zklog, ['query', dir, '--format', zformat, ...extra, ...c.argv]));
  }
  h.check(c0Has(cases[0].want[0], "'=HYPERLINK"), 'zklog query --csv-guard puts a quote before a formula');
  h.check(c0Has(cases[0].want[1], '"=HYPERLINK'), 'without the guard the cell is as stored');

  // Opted out of the token (loopback only), as a developer's own machine may be.
  const server = await h.startServer(a.zklog, ['serve', dir, '--listen', '127.0.0.1:0', '--no-token']);
  try {
    const base = server.url.replace(/\/$/, '');
    const info = JSON.parse((await get(base + '/api/info')).body);
    h.equal(info.summary.records, all.length, 'the summary counts every record');
    h.equal(info.live, false, 'a stopped log has no live updates');
    for (const c of cases) {
      formats.forEach(([format, params, zformat, extra], i) => {
        c.pending = (c.pending || []).concat([(async () => {
          const q = new URLSearchParams({ ...c.params, ...params, format });
          const got = await get(base + '/api/export?' + q);
          h.check(got.status === 200 && got.body.equals(c.want[i]),
                  'export ' + q + ' equals zklog query ' + c.argv.concat(extra).join(' ') + ' --format ' + zformat +
                  ' (' + c.want[i].length + ' bytes)');
        })()]);
      });
      for (const p of c.pending) await p;
    }
  } finally {
    const code = await h.stopServer(server);
    h.equal(code, 0, 'zklog serve stops on SIGTERM with status 0');
  }
  h.equal(digest(dir), before, 'serving left both files of the log as they were');

  // A token given in the environment is required, by header or cookie.
  const token = crypto.randomBytes(16).toString('hex');
  const guarded = await h.startServer(a.zklog, ['serve', dir, '--listen', '127.0.0.1:0'], { ZKLOG_VIEWER_TOKEN: token });
  try {
    const base = guarded.url.replace(/\/(\?.*)?$/, '');
    h.check(guarded.url.endsWith('/?token=' + token), 'the printed URL carries the token');
    h.equal((await get(base + '/api/info')).status, 401, 'no token: 401');
    h.equal((await get(base + '/api/info', { Authorization: 'Bearer ' + token })).status, 200, 'the token as a header');
    h.equal((await get(base + '/api/info', { Cookie: 'zkviewer_token=' + token })).status, 200, 'the token as a cookie');
  } finally {
    await h.stopServer(guarded);
  }

  // Without the opt-out, loopback needs a token too: one is made up and
  // printed in the URL.
  const made = await h.startServer(a.zklog, ['serve', dir, '--listen', '127.0.0.1:0']);
  try {
    const m = /\/\?token=([0-9a-f]{32})$/.exec(made.url);
    h.check(m !== null, 'the printed URL carries a made-up token: ' + made.url);
    const base = made.url.replace(/\/(\?.*)?$/, '');
    h.equal((await get(base + '/api/info')).status, 401, 'loopback without the token: 401');
    h.equal((await get(base + '/api/info', { Authorization: 'bearer ' + m[1] })).status, 200, 'the made-up token, any case of Bearer');
  } finally {
    await h.stopServer(made);
  }
}

main().then(() => console.log('PASS'), (e) => h.fail(e.stack || String(e)));
