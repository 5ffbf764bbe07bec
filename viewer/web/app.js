// The operation log page. It talks to the JSON API of the same server only,
// and puts every text from the log into the page as text (textContent),
// never as markup: the records hold what operators typed.
'use strict';

(function () {
  const $ = (id) => document.getElementById(id);
  const PAGE = 100;
  const COLUMNS = ['time', 'event', 'type', 'user', 'info', 'detail', 'devicetype', 'devicename', 'groupname',
                   'chntype', 'chnname'];
  const FIELDS = ['time', 'type', 'event', 'info', 'user', 'devicetype', 'devicename', 'groupname', 'chntype',
                  'chnname', 'detail', 'reserved0', 'reserved1', 'latin1'];

  let info = null;
  let query = '';       // the filter of the shown results, as URL parameters
  let next = null;      // cursor of the next page
  let shown = 0;
  let loading = null;   // the number of the search whose page is loading
  let events = null;    // EventSource of the live stream
  let paused = false;
  let held = [];        // records that came while paused

  function text(el, s) { el.textContent = s == null ? '–' : String(s); }

  async function getJson(url) {
    const r = await fetch(url, { credentials: 'same-origin', headers: { Accept: 'application/json' } });
    let body = null;
    try { body = await r.json(); } catch (e) { body = null; }
    if (!r.ok) throw new Error(body && body.error ? body.error : 'HTTP ' + r.status);
    return body;
  }

  // --- Times: the host's local time, as recorded; no conversion. ---------
  function parseTime(s) {  // "YYYY-MM-DD HH:MM:SS" -> ms on a UTC clock face
    const m = /^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})$/.exec(s);
    return m ? Date.UTC(+m[1], m[2] - 1, +m[3], +m[4], +m[5], +m[6]) : NaN;
  }
  function formatTime(ms) {
    const d = new Date(ms);
    const p = (n) => String(n).padStart(2, '0');
    return d.getUTCFullYear() + '-' + p(d.getUTCMonth() + 1) + '-' + p(d.getUTCDate()) + ' ' +
           p(d.getUTCHours()) + ':' + p(d.getUTCMinutes()) + ':' + p(d.getUTCSeconds());
  }
  function preset(name) {
    const now = parseTime(info.now);
    const day = 86400000;
    const midnight = now - (now % day);
    const ranges = {
      hour: [now - 3600000, now],
      today: [midnight, midnight + day - 1000],
      yesterday: [midnight - day, midnight - 1000],
      week: [midnight - 6 * day, midnight + day - 1000],
      all: null,
    };
    const r = ranges[name];
    $('since').value = r ? formatTime(r[0]) : '';
    $('until').value = r ? formatTime(r[1]) : '';
    search();
  }

  // --- Header ------------------------------------------------------------
  function showSummary(s) {
    text($('sum-records'), s.records);
    text($('sum-oldest'), s.oldest);
    text($('sum-newest'), s.newest);
    text($('sum-wrapped'), s.wrapped == null ? null : s.wrapped ? 'yes' : 'no');
    text($('sum-save'), s.lastSave);
    const h = $('sum-health');
    text(h, (s.healthy === true ? 'OK: ' : s.healthy === false ? 'Problem: ' : '') + (s.health || ''));
    h.className = 'health ' + (s.healthy === true ? 'ok' : s.healthy === false ? 'bad' : '');
  }

  function buildTypes(types) {
    const box = $('types');
    const groups = new Map();
    for (const t of types) {
      const g = t.group || 'Other';
      if (!groups.has(g)) groups.set(g, []);
      groups.get(g).push(t);
    }
    let n = 0;
    for (const [g, list] of groups) {
      const div = document.createElement('div');
      div.className = 'type-group';
      const head = document.createElement('label');
      head.className = 'group-label';
      const all = document.createElement('input');
      all.type = 'checkbox';
      all.dataset.group = g;
      head.append(all, document.createTextNode(' ' + g));
      div.append(head);
      const members = [];
      for (const t of list) {
        const id = 'type-' + (n++);
        const cb = document.createElement('input');
        cb.type = 'checkbox';
        cb.id = id;
        cb.value = String(t.type);
        cb.className = 'type';
        cb.dataset.name = t.name;
        const label = document.createElement('label');
        label.htmlFor = id;
        label.textContent = t.name + ' (' + t.type + ')';
        const item = document.createElement('span');
        item.className = 'type-item';
        item.append(cb, label);
        div.append(item);
        members.push(cb);
        cb.addEventListener('change', () => {
          all.checked = members.every((m) => m.checked);
          all.indeterminate = !all.checked && members.some((m) => m.checked);
        });
      }
      all.addEventListener('change', () => { for (const m of members) m.checked = all.checked; });
      box.append(div);
    }
  }

  // --- Results -----------------------------------------------------------
  function filterParams() {
    const p = new URLSearchParams();
    for (const k of ['since', 'until', 'user', 'device', 'group', 'channel', 'q']) {
      const v = $(k).value.trim();
      if (v) p.set(k, v);
    }
    const types = [...document.querySelectorAll('input.type:checked')].map((c) => c.value);
    if (types.length) p.set('types', types.join(','));
    return p;
  }

  function status(s, bad) {
    text($('status'), s);
    $('status').classList.toggle('bad', !!bad);
  }

  function row(rec, fresh) {
    const tr = document.createElement('tr');
    tr.tabIndex = 0;
    if (fresh) tr.className = 'new';
    for (const c of COLUMNS) {
      const td = document.createElement('td');
      td.textContent = rec[c] == null ? '' : String(rec[c]);
      td.dataset.col = c;
      // The catalog's word for a code, shown after it (app.css) and on hover.
      const label = rec.labels && rec.labels[c];
      if (label) {
        td.dataset.label = label;
        td.title = label;
      }
      tr.append(td);
    }
    tr.setAttribute('aria-label', 'Record ' + rec.time + ' ' + (rec.event || 'type ' + rec.type) + ': open');
    const open = () => showDetail(rec);
    tr.addEventListener('click', open);
    tr.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); open(); }
    });
    return tr;
  }

  function showDetail(rec) {
    const dl = $('detail-fields');
    dl.replaceChildren();
    for (const f of FIELDS) {
      if (rec[f] === undefined) continue;
      const dt = document.createElement('dt');
      dt.textContent = f;
      const dd = document.createElement('dd');
      dd.textContent = Array.isArray(rec[f]) ? rec[f].join(', ') : String(rec[f]);
      dd.dataset.field = f;
      dl.append(dt, dd);
    }
    for (const [f, label] of Object.entries(rec.labels || {})) {
      const dt = document.createElement('dt');
      dt.textContent = f + ' means';
      const dd = document.createElement('dd');
      dd.textContent = label;
      dd.dataset.field = f + '_label';
      dl.append(dt, dd);
    }
    const lines = [];
    for (let off = 0; off < rec.raw.length / 2; off += 16) {
      const hex = rec.raw.slice(off * 2, off * 2 + 32).replace(/(..)/g, '$1 ').trim();
      let ascii = '';
      for (let i = 0; i < 16; i++) {
        const b = parseInt(rec.raw.substr((off + i) * 2, 2), 16);
        ascii += b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : '.';
      }
      lines.push(off.toString(16).padStart(4, '0') + '  ' + hex.padEnd(47) + '  ' + ascii);
    }
    $('detail-raw').textContent = lines.join('\n');
    text($('detail-title'), 'Record of ' + rec.time);
    $('detail').showModal();
  }

  // Each search has its number; a page that comes back for an older search
  // is dropped.
  let generation = 0;
  async function loadPage() {
    const mine = generation;
    if (loading === mine) return;
    loading = mine;
    $('more').hidden = true;
    try {
      // A page the server cut short (it bounds the records one request may
      // examine) is continued at once, a bounded number of times.
      let got = 0;
      for (let round = 0; round < 50; round++) {
        const p = new URLSearchParams(query);
        p.set('limit', String(PAGE - got));
        if (next) p.set('cursor', next);
        status(shown ? 'Searching further… (' + shown + ' shown)' : 'Searching…');
        const r = await getJson('/api/records?' + p.toString());
        if (mine !== generation) return;
        const body = $('rows');
        for (const rec of r.records) body.append(row(rec, false));
        got += r.records.length;
        shown += r.records.length;
        next = r.next;
        if (!next || got >= PAGE) break;
      }
      status(shown + ' record' + (shown === 1 ? '' : 's') + (next ? ', more to load' : ', end of the log for this filter'));
      $('more').hidden = !next;
    } catch (e) {
      if (mine === generation) status('The search failed: ' + e.message, true);
    } finally {
      if (loading === mine) loading = null;
    }
  }

  function search() {
    const p = filterParams();
    query = p.toString();
    generation++;
    next = null;
    shown = 0;
    held = [];
    $('rows').replaceChildren();
    for (const f of ['csv', 'jsonl']) {
      const e = new URLSearchParams(query);
      e.set('format', f);
      $('export-' + f).href = '/api/export?' + e.toString();
    }
    loadPage();
    startLive();
  }

  // --- Live --------------------------------------------------------------
  function liveState() {
    text($('live-state'), paused ? 'Paused' + (held.length ? ' (' + held.length + ' new)' : '') : 'Live');
  }
  function addLive(rec) {
    $('rows').prepend(row(rec, true));
    shown++;
  }
  function startLive() {
    if (!info || !info.live) return;
    if (events) events.close();
    events = new EventSource('/api/events?' + query);
    events.addEventListener('record', (e) => {
      const rec = JSON.parse(e.data);
      if (paused) held.push(rec); else addLive(rec);
      liveState();
    });
    events.addEventListener('reset', () => { if (!paused) search(); });
  }

  // --- Start -------------------------------------------------------------
  async function start() {
    try {
      info = await getJson('/api/info');
    } catch (e) {
      status('The viewer cannot be reached: ' + e.message, true);
      return;
    }
    text($('title'), info.title + ': operation log');
    document.title = info.title + ': operation log';
    text($('timezone'), 'Times are the host\'s local time (' + info.timezone + ' now), as recorded; the host\'s clock reads ' +
         info.now + '.');
    showSummary(info.summary);
    buildTypes(info.types);
    $('live-box').hidden = !info.live;
    for (const b of document.querySelectorAll('[data-preset]')) b.addEventListener('click', () => preset(b.dataset.preset));
    $('filters').addEventListener('submit', (e) => { e.preventDefault(); search(); });
    $('more').addEventListener('click', () => loadPage());
    $('pause').addEventListener('click', () => {
      paused = !paused;
      $('pause').setAttribute('aria-pressed', String(paused));
      text($('pause'), paused ? 'Resume' : 'Pause');
      if (!paused) { for (const r of held) addLive(r); held = []; }
      liveState();
    });
    // The summary of a counting viewer fills in after a while.
    if (info.summary.records == null) {
      const again = setInterval(async () => {
        try {
          const i = await getJson('/api/info');
          showSummary(i.summary);
          if (i.summary.records != null) clearInterval(again);
        } catch (e) { clearInterval(again); }
      }, 2000);
    }
    search();
  }

  document.addEventListener('DOMContentLoaded', start);
})();
