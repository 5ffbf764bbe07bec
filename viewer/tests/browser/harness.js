// SPDX-License-Identifier: Apache-2.0
// What the viewer's node tests share: their arguments, running zklog,
// starting a server that prints its URL, and stopping it again. Every wait
// is bounded; nothing here measures time.
'use strict';

const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');

function args() {
  const a = { zklog: '', host: '', chromium: '/usr/bin/chromium', work: '', out: '' };
  const v = process.argv.slice(2);
  for (let i = 0; i + 1 < v.length; i += 2) a[v[i].replace(/^--/, '')] = v[i + 1];
  for (const k of ['zklog', 'work', 'out']) if (!a[k]) fail('missing --' + k);
  return a;
}

function fail(message) {
  console.error('FAIL: ' + message);
  process.exit(1);
}

function check(ok, message) {
  if (!ok) throw new Error(message);
  console.log('ok - ' + message);
}

function equal(got, want, message) {
  if (JSON.stringify(got) !== JSON.stringify(want)) {
    const show = (x) => { const s = JSON.stringify(x); return s.length > 600 ? s.slice(0, 600) + '…' : s; };
    throw new Error(message + '\n  got:  ' + show(got) + '\n  want: ' + show(want));
  }
  console.log('ok - ' + message);
}

// Runs zklog and returns its standard output as bytes (a Buffer).
function zklog(bin, argv, input) {
  return execFileSync(bin, argv, { input: input || '', maxBuffer: 256 << 20, timeout: 60000 });
}

function freshDir(dir) {
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(path.dirname(dir), { recursive: true });
  return dir;
}

// Starts a program that prints "... http://ADDR:PORT/..." on its standard
// output, and resolves to { proc, url } once it has.
function startServer(bin, argv, env) {
  return new Promise((resolve, reject) => {
    const proc = spawn(bin, argv, { env: { ...process.env, ...(env || {}) }, stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    const timer = setTimeout(() => { proc.kill('SIGKILL'); reject(new Error(bin + ' printed no URL:\n' + out + err)); }, 20000);
    proc.stdout.on('data', (d) => {
      out += d;
      const m = /(http:\/\/[^\s]+)/.exec(out);
      if (m) { clearTimeout(timer); resolve({ proc, url: m[1], output: () => out + err }); }
    });
    proc.stderr.on('data', (d) => { err += d; });
    proc.on('exit', (code) => { clearTimeout(timer); reject(new Error(bin + ' ended (' + code + ') before serving:\n' + out + err)); });
  });
}

// Stops a server; resolves to its exit code.
function stopServer(server) {
  return new Promise((resolve) => {
    const proc = server.proc;
    if (proc.exitCode !== null) return resolve(proc.exitCode);
    proc.removeAllListeners('exit');
    const timer = setTimeout(() => proc.kill('SIGKILL'), 10000);
    proc.on('exit', (code, signal) => { clearTimeout(timer); resolve(code === null ? signal : code); });
    proc.kill('SIGTERM');
  });
}

module.exports = { args, fail, check, equal, zklog, freshDir, startServer, stopServer };
