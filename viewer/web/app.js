// SPDX-License-Identifier: Apache-2.0
// The operation log page. It talks to the JSON API of the same server only,
// and puts every text from the log into the page as text (textContent),
// never as markup: the records hold what operators typed.
//
// The whole filter lives in the address (location.search, the parameters
// of /api/records): every search pushes it into the history, so that the
// back button returns to the search before and a copied link reproduces
// the view; the page applies the address when it loads.
'use strict';

(function () {
  const $ = (id) => document.getElementById(id);
  const SVG = 'http://www.w3.org/2000/svg';
  const PAGE = 100;
  const AROUND_MS = 5 * 60000;
  const COLUMNS = ['time', 'event', 'type', 'user', 'info', 'detail', 'devicetype', 'devicename', 'groupname',
                   'chntype', 'chnname'];
  const FIELDS = ['time', 'type', 'event', 'info', 'user', 'devicetype', 'devicename', 'groupname', 'chntype',
                  'chnname', 'detail', 'reserved0', 'reserved1', 'latin1'];
  // The name fields of the filter: parameter, the record's field, its words.
  const NAMES = [['user', 'user', 'User'], ['device', 'devicename', 'Device'], ['group', 'groupname', 'Group'],
                 ['channel', 'chnname', 'Channel']];

  let info = null;
  let query = '';       // the filter of the shown results, as URL parameters
  let next = null;      // cursor of the next page
  let shown = 0;
  let loading = null;   // the number of the search whose page is loading
  let events = null;    // EventSource of the live stream
  let paused = false;
  let held = [];        // records that came while paused
  // Values of the name fields beyond the one in their input (either of
  // them), values left out, and types left out: the chips under the bar.
  let extra = { user: [], device: [], group: [], channel: [] };
  let excluded = { user: [], device: [], group: [], channel: [], types: [] };

  function text(el, s) { el.textContent = s == null ? '–' : String(s); }

  async function getJson(url) {
    const r = await fetch(url, { credentials: 'same-origin', headers: { Accept: 'application/json' } });
    let body = null;
    try { body = await r.json(); } catch (e) { body = null; }
    if (!r.ok) throw new Error(body && body.error ? body.error : 'HTTP ' + r.status);
    return body;
  }

  // The words for a record type: the one place the page names types.
  function typeName(type) {
    const t = info && info.types.find((x) => x.type === type);
    return t ? t.name : '';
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
    setRange(r ? formatTime(r[0]) : '', r ? formatTime(r[1]) : '');
    search();
  }
  function setRange(since, until) {
    $('since').value = since;
    $('until').value = until;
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
  // Live records change the header: it is asked again, at most every 2 s.
  let summaryTimer = null;
  function refreshSummary() {
    if (summaryTimer) return;
    summaryTimer = setTimeout(async () => {
      summaryTimer = null;
      try { showSummary((await getJson('/api/info')).summary); } catch (e) { /* the next record asks again */ }
    }, 2000);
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
        cb.addEventListener('change', () => groupState(all, members));
      }
      all.addEventListener('change', () => { for (const m of members) m.checked = all.checked; });
      box.append(div);
    }
  }
  function groupState(all, members) {
    all.checked = members.every((m) => m.checked);
    all.indeterminate = !all.checked && members.some((m) => m.checked);
  }
  function syncGroups() {
    for (const all of document.querySelectorAll('input[data-group]')) {
      const members = [...all.closest('.type-group').querySelectorAll('input.type')];
      groupState(all, members);
    }
  }

  // --- The filter: inputs and chips <-> parameters -------------------------
  function filterParams() {
    const p = new URLSearchParams();
    for (const k of ['since', 'until']) {
      const v = $(k).value.trim();
      if (v) p.set(k, v);
    }
    const types = [...document.querySelectorAll('input.type:checked')].map((c) => c.value);
    if (types.length) p.set('types', types.join(','));
    if (excluded.types.length) p.set('exclude-types', excluded.types.join(','));
    for (const [k] of NAMES) {
      const v = $(k).value.trim();
      if (v) p.append(k, v);
      for (const x of extra[k]) if (x !== v) p.append(k, x);
      for (const x of excluded[k]) p.append('exclude-' + k, x);
    }
    const q = $('q').value.trim();
    if (q) p.set('q', q);
    return p;
  }

  // The inverse: an address's parameters into the inputs and chips.
  function applyParams(p) {
    setRange(p.get('since') || '', p.get('until') || '');
    $('q').value = p.get('q') || '';
    const want = (p.get('types') || '').split(',').filter(Boolean);
    for (const c of document.querySelectorAll('input.type')) c.checked = want.includes(c.value) || want.includes(c.dataset.name);
    syncGroups();
    excluded = { user: [], device: [], group: [], channel: [], types: (p.get('exclude-types') || '').split(',').filter(Boolean) };
    extra = { user: [], device: [], group: [], channel: [] };
    for (const [k] of NAMES) {
      const values = p.getAll(k);
      $(k).value = values[0] || '';
      extra[k] = values.slice(1);
      excluded[k] = p.getAll('exclude-' + k);
    }
    if (['group', 'channel'].some((k) => $(k).value) || want.length) $('more-filters').open = true;
    showChips();
  }

  function showChips() {
    const ul = $('chips');
    ul.replaceChildren();
    const chip = (label, not, remove) => {
      const li = document.createElement('li');
      if (not) li.className = 'not';
      const span = document.createElement('span');
      span.textContent = label;
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = '×';
      b.setAttribute('aria-label', 'Remove the filter ' + label);
      b.addEventListener('click', () => { remove(); showChips(); search(); });
      li.append(span, b);
      ul.append(li);
    };
    for (const [k, , words] of NAMES) {
      for (const v of extra[k]) chip(words + ' also ' + v, false, () => { extra[k] = extra[k].filter((x) => x !== v); });
      for (const v of excluded[k]) chip(words + ' not ' + v, true, () => { excluded[k] = excluded[k].filter((x) => x !== v); });
    }
    for (const t of excluded.types) {
      const name = typeName(+t) || 'type ' + t;
      chip('Event not ' + name, true, () => { excluded.types = excluded.types.filter((x) => x !== t); });
    }
  }

  // A facet's value: shown alone with the rest of the filter, or left out.
  function addValue(field, value) {
    if (field === 'types') {
      for (const c of document.querySelectorAll('input.type')) if (c.value === String(value)) c.checked = true;
      excluded.types = excluded.types.filter((x) => x !== String(value));
      syncGroups();
    } else if (!$(field).value.trim()) {
      $(field).value = value;
    } else if ($(field).value.trim() !== value && !extra[field].includes(value)) {
      extra[field].push(value);
    }
    showChips();
    search();
  }
  function excludeValue(field, value) {
    const list = excluded[field];
    if (!list.includes(String(value))) list.push(String(value));
    if (field === 'types') {
      for (const c of document.querySelectorAll('input.type')) if (c.value === String(value)) c.checked = false;
      syncGroups();
    } else {
      if ($(field).value.trim() === value) $(field).value = extra[field].shift() || '';
      extra[field] = extra[field].filter((x) => x !== value);
    }
    showChips();
    search();
  }

  // --- Results -----------------------------------------------------------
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
    tr.addEventListener('click', () => showDetail(tr));
    tr.addEventListener('keydown', (e) => rowKey(e, tr));
    tr.zkRecord = rec;
    return tr;
  }

  // Up and down (or k and j), Home and End move through the rows; Enter or
  // the space bar opens one.
  function rowKey(e, tr) {
    const rows = $('rows');
    let to = null;
    if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); showDetail(tr); return; }
    if (e.key === 'ArrowDown' || e.key === 'j') to = tr.nextElementSibling;
    else if (e.key === 'ArrowUp' || e.key === 'k') to = tr.previousElementSibling;
    else if (e.key === 'Home') to = rows.firstElementChild;
    else if (e.key === 'End') to = rows.lastElementChild;
    else return;
    e.preventDefault();
    if (to) to.focus();
  }

  let detailRow = null;
  function showDetail(tr) {
    const rec = tr.zkRecord;
    detailRow = tr;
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
    $('around-device').disabled = !rec.devicename;
    if (!$('detail').open) $('detail').showModal();
  }

  // "Records around this one": a few minutes either side, of its device or
  // of all, with no other filter.
  function around(sameDevice) {
    const rec = detailRow && detailRow.zkRecord;
    if (!rec) return;
    const t = parseTime(rec.time);
    $('detail').close();
    if (isNaN(t)) return;
    setRange(formatTime(t - AROUND_MS), formatTime(t + AROUND_MS));
    for (const [k] of NAMES) $(k).value = '';
    $('q').value = '';
    for (const c of document.querySelectorAll('input.type')) c.checked = false;
    syncGroups();
    extra = { user: [], device: [], group: [], channel: [] };
    excluded = { user: [], device: [], group: [], channel: [], types: [] };
    if (sameDevice) $('device').value = rec.devicename;
    showChips();
    search();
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

  // A search of the inputs; `how`: 'push' (a new entry in the history,
  // the default), 'replace' (the first view), 'none' (the back button).
  function search(how) {
    const p = filterParams();
    query = p.toString();
    const address = location.pathname + (query ? '?' + query : '');
    if (how === 'replace') history.replaceState(null, '', address);
    else if (how !== 'none' && location.search !== (query ? '?' + query : '')) history.pushState(null, '', address);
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
    loadOverview();
    startLive();
  }

  // --- Overview: histogram and facets --------------------------------------
  // A server busy with other counts says so (503): asked again a few times.
  async function getCounted(url) {
    for (let round = 0; ; round++) {
      try {
        return await getJson(url);
      } catch (e) {
        if (round >= 4 || !/ask again/.test(e.message)) throw e;
        await new Promise((resolve) => setTimeout(resolve, 1000));
      }
    }
  }
  // One overview at a time per page: a search made while one is counted
  // waits for it, and only the newest of those is counted then. The
  // histogram comes first (from the index, when it can), then the facets,
  // which a filtered search has counted in the same pass.
  let overviewBusy = false;
  let overviewAgain = false;
  async function loadOverview() {
    if (overviewBusy) { overviewAgain = true; return; }
    overviewBusy = true;
    const mine = generation;
    const q = query;
    text($('hist-total'), 'Counting…');
    $('facets').setAttribute('aria-busy', 'true');
    try {
      const h = await getCounted('/api/histogram?' + q);
      if (mine === generation) drawHistogram(h);
      if (mine === generation) drawFacets(await getCounted('/api/facets?' + q));
    } catch (e) {
      if (mine === generation) text($('hist-total'), 'No overview: ' + e.message);
    } finally {
      overviewBusy = false;
      if (mine === generation) $('facets').removeAttribute('aria-busy');
      if (overviewAgain || mine !== generation) {
        overviewAgain = false;
        loadOverview();
      }
    }
  }

  function el(name, attrs) {
    const e = document.createElementNS(SVG, name);
    for (const k in attrs) e.setAttribute(k, attrs[k]);
    return e;
  }

  // Bars in an SVG of its own drawing: a click on a bar zooms to it, a drag
  // over several zooms to them.
  let hist = null;
  function drawHistogram(h) {
    hist = h;
    const box = $('histogram');
    box.replaceChildren();
    const n = h.bars.length;
    text($('hist-total'), h.total.toLocaleString('en') + ' record' + (h.total === 1 ? '' : 's') +
         (n ? ' from ' + h.from + ' to ' + h.to + ', bars of ' + h.intervalText : ''));
    if (!n) return;
    const W = 1000, H = 100, top = 4, base = 86;
    const max = Math.max(1, ...h.bars.map((b) => b[1]));
    const w = W / n;
    const svg = el('svg', { viewBox: '0 0 ' + W + ' ' + H, preserveAspectRatio: 'none', role: 'img',
                            'aria-label': 'Records over time: ' + h.total + ' in ' + n + ' bars of ' + h.intervalText });
    svg.append(el('line', { x1: 0, y1: base, x2: W, y2: base }));
    h.bars.forEach((b, i) => {
      const hgt = b[1] ? Math.max(1.5, (base - top) * b[1] / max) : 0;
      const hit = el('rect', { class: 'hit', x: i * w, y: 0, width: w, height: base, 'data-bar': i });
      const r = el('rect', { class: 'b', x: i * w + w * 0.08, y: base - hgt, width: w * 0.84, height: hgt, 'data-bar': i });
      const title = el('title', {});
      title.textContent = b[0] + ': ' + b[1] + ' record' + (b[1] === 1 ? '' : 's');
      hit.append(title.cloneNode(true));
      r.append(title);
      svg.append(hit, r);
    });
    const labels = Math.min(n, 6);
    for (let k = 0; k < labels; k++) {
      const i = Math.round(k * (n - 1) / Math.max(1, labels - 1));
      const t = el('text', { class: 'axis', x: Math.min(W - 60, i * w), y: H - 2 });
      t.textContent = h.bars[i][0].slice(5, 16);
      svg.append(t);
    }
    const sel = el('rect', { class: 'sel', x: 0, y: 0, width: 0, height: base });
    svg.append(sel);
    box.append(svg);

    const barAt = (ev) => {
      const r = svg.getBoundingClientRect();
      return Math.max(0, Math.min(n - 1, Math.floor((ev.clientX - r.left) / r.width * n)));
    };
    let from = null;
    svg.addEventListener('pointerdown', (ev) => {
      from = barAt(ev);
      svg.setPointerCapture(ev.pointerId);
      sel.setAttribute('x', from * w);
      sel.setAttribute('width', w);
    });
    svg.addEventListener('pointermove', (ev) => {
      if (from === null) return;
      const to = barAt(ev);
      sel.setAttribute('x', Math.min(from, to) * w);
      sel.setAttribute('width', (Math.abs(to - from) + 1) * w);
    });
    svg.addEventListener('pointerup', (ev) => {
      if (from === null) return;
      const to = barAt(ev);
      const a = Math.min(from, to), b = Math.max(from, to);
      from = null;
      zoom(a, b);
    });
  }

  // Bars a to b (inclusive) become the time range.
  function zoom(a, b) {
    const h = hist;
    if (!h || !h.bars.length) return;
    const since = h.bars[a][0];
    const until = b + 1 < h.bars.length ? formatTime(parseTime(h.bars[b + 1][0]) - 1000) : h.to;
    if (since === $('since').value && until === $('until').value) return;
    setRange(since, until);
    search();
  }

  function drawFacets(f) {
    const box = $('facet-lists');
    box.replaceChildren();
    const total = Math.max(1, f.total);
    const lists = [['type', 'types', 'Event'], ...NAMES.map(([k, , words]) => [k, k, words])];
    for (const [key, field, words] of lists) {
      const facet = f.facets[key];
      const div = document.createElement('div');
      div.className = 'facet';
      div.dataset.facet = key;
      const h3 = document.createElement('h3');
      h3.textContent = words + (facet.distinct > facet.values.length ? ' (top ' + facet.values.length + ' of ' + facet.distinct + ')' : '');
      const ul = document.createElement('ul');
      for (const v of facet.values) {
        const value = key === 'type' ? String(v.type) : v.value;
        const shownAs = key === 'type' ? (v.event || 'type ' + v.type) : v.value;
        const li = document.createElement('li');
        const add = document.createElement('button');
        add.type = 'button';
        add.className = 'add';
        add.style.setProperty('--share', (100 * v.count / total).toFixed(1) + '%');
        const name = document.createElement('span');
        name.textContent = shownAs === '' ? '(none)' : shownAs;
        if (shownAs === '') name.className = 'none';
        const count = document.createElement('span');
        count.textContent = v.count.toLocaleString('en');
        const hint = document.createElement('span');
        hint.className = 'visually-hidden';
        hint.textContent = ' ' + words.toLowerCase() + ': show only these';
        add.append(name, ' ', count, hint);
        const not = document.createElement('button');
        not.type = 'button';
        not.className = 'not';
        not.textContent = '−';
        not.setAttribute('aria-label', 'Leave out ' + words.toLowerCase() + ' ' + (shownAs || '(none)'));
        // An empty name cannot be asked for by the filter.
        if (value === '') { add.disabled = true; not.disabled = true; }
        add.addEventListener('click', () => addValue(field, value));
        not.addEventListener('click', () => excludeValue(field, value));
        li.append(add, not);
        ul.append(li);
      }
      div.append(h3, ul);
      box.append(div);
    }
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
      refreshSummary();
    });
    events.addEventListener('reset', () => { if (!paused) search('none'); });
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
    $('around-device').addEventListener('click', () => around(true));
    $('around-all').addEventListener('click', () => around(false));
    $('detail').addEventListener('keydown', (e) => {
      if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
      if (e.target.closest && e.target.closest('pre')) return;  // the bytes scroll
      const to = detailRow && (e.key === 'ArrowDown' ? detailRow.nextElementSibling : detailRow.previousElementSibling);
      e.preventDefault();
      if (to) showDetail(to);
    });
    $('detail').addEventListener('close', () => { if (detailRow && detailRow.isConnected) detailRow.focus(); });
    document.addEventListener('keydown', (e) => {
      if (e.key === '/' && !/^(INPUT|TEXTAREA)$/.test(document.activeElement.tagName) && !$('detail').open) {
        e.preventDefault();
        $('q').focus();
      }
    });
    window.addEventListener('popstate', () => {
      applyParams(new URLSearchParams(location.search));
      search('none');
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
    applyParams(new URLSearchParams(location.search));
    search('replace');
  }

  document.addEventListener('DOMContentLoaded', start);
})();
