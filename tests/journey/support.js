// What the journey test drives besides the page: the program in a folder of
// its own, an inclinometer on loopback, a lock on a file, the live stream,
// and the reading of CSV files and ZIP archives.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const zlib = require('node:zlib');

const { BASE, until } = require('../browser/harness.js');

async function getJson(p, init) {
  const res = await fetch(BASE + p, init);
  const text = await res.text();
  let body;
  try { body = JSON.parse(text); } catch { body = text; }
  return { status: res.status, body };
}

const postJson = (p, body) =>
  getJson(p, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });

// The differences one step found. A step goes on after a difference so that
// its report names all of them; `must` ends it where the rest would mean nothing.
class Step {
  constructor(label) {
    this.label = label;
    this.diffs = [];
  }
  check(ok, what) {
    if (!ok) this.diffs.push(what);
    return !!ok;
  }
  must(ok, what) {
    if (!ok) {
      this.diffs.push(what);
      this.done();
    }
  }
  async wait(what, fn, timeoutMs) {
    try {
      return await until(what, fn, timeoutMs);
    } catch (e) {
      this.diffs.push(e.message);
      return undefined;
    }
  }
  done() {
    if (this.diffs.length) throw new Error(`${this.label}:\n  - ${this.diffs.join('\n  - ')}`);
  }
}

// K418Monitor copied with tiltbench and the page into a program folder of
// its own, so that its log and the simulator it may start are this test's.
class Program {
  constructor(buildDir, dir) {
    this.dir = dir;
    for (const exe of ['K418Monitor', 'tiltbench']) {
      fs.copyFileSync(path.join(buildDir, exe), path.join(dir, exe));
      fs.chmodSync(path.join(dir, exe), 0o755);
    }
    fs.cpSync(path.join(buildDir, 'web'), path.join(dir, 'web'), { recursive: true });
    fs.mkdirSync(path.join(dir, 'bin'));
    // the desktop's browser opener: a stand-in that does nothing
    fs.writeFileSync(path.join(dir, 'bin', 'xdg-open'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
    this.runs = 0;
    this.proc = null;
  }

  get config() { return path.join(this.dir, 'config.yaml'); }
  get logDir() { return path.join(this.dir, 'log'); }
  get launcherLog() { return path.join(this.dir, 'K418Monitor.log'); }

  // Starts it and waits for its /healthz; every run's output has its own file.
  async start() {
    // one instance at a time: a second would only hand over to the first and end
    if (this.running()) await this.stop('SIGINT');
    this.runs += 1;
    this.out = path.join(this.dir, `monitor-${this.runs}.out`);
    const fd = fs.openSync(this.out, 'w');
    const env = { ...process.env, NO_AUTO_OPEN: '1', PATH: path.join(this.dir, 'bin') + path.delimiter + process.env.PATH };
    for (const k of ['K418_CONFIG', 'K418_SIM_DELAY_MODE', 'K418_SIM_DELAY_S', 'K418_LOG_SKEW_TOL_S', 'K418_LOG_FLUSH_MARGIN_S']) delete env[k];
    const proc = spawn(path.join(this.dir, 'K418Monitor'), ['--config', this.config], { cwd: this.dir, env, stdio: ['ignore', fd, fd] });
    fs.closeSync(fd);
    this.proc = proc;
    this.ended = new Promise((resolve) => {
      proc.once('error', (e) => resolve({ code: null, signal: null, error: e.message }));
      proc.once('exit', (code, signal) => resolve({ code, signal }));
    });
    let up = false;
    await Promise.race([
      until('K418Monitor to answer /healthz', async () => (await fetch(BASE + '/healthz')).ok, 30000).then(() => { up = true; }),
      this.ended.then((e) => {
        if (!up) throw new Error(`K418Monitor ended before it answered (${JSON.stringify(e)}); see ${this.out}`);
      }),
    ]);
    if (!this.running()) throw new Error(`K418Monitor ended once it answered; see ${this.out}`);
  }

  running() { return this.proc && this.proc.exitCode === null && this.proc.signalCode === null; }

  // A polite stop; answers how it ended ({code, signal}, or timedOut).
  async stop(signal = 'SIGINT', timeoutMs = 15000) {
    if (!this.running()) return this.ended;
    this.proc.kill(signal);
    return this.waitEnd(timeoutMs);
  }

  async waitEnd(timeoutMs = 15000) {
    let timer;
    const outcome = await Promise.race([
      this.ended,
      new Promise((r) => { timer = setTimeout(() => r({ timedOut: true }), timeoutMs); }),
    ]);
    clearTimeout(timer);
    if (outcome.timedOut) {
      this.proc.kill('SIGKILL');
      await this.ended;
    }
    return outcome;
  }

  output() { return fs.existsSync(this.out) ? fs.readFileSync(this.out, 'utf8') : ''; }

  // The simulators that this folder's K418Monitor started: found by their
  // executable, the copy in this folder, and ended by their pid.
  endSimulators() {
    const exe = path.join(this.dir, 'tiltbench');
    for (const pid of fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
      let target;
      try { target = fs.readlinkSync(`/proc/${pid}/exe`); } catch { continue; }
      if (target === exe) try { process.kill(Number(pid), 'SIGKILL'); } catch { /* gone meanwhile */ }
    }
  }
}

// An inclinometer on 127.0.0.1 that answers every poll in the format the
// last format command selected. Each reply carries its own X (0.1 plus a
// ten-thousandth per reply), so that a reading can be found again in the
// files and on the page.
class FakeSensor {
  constructor() {
    this.replies = []; // {n, x, y, temp, line}
    this.temp = 20.0;
    this.sockets = new Set();
    this.server = null;
    this.port = 0;
  }

  listen() {
    const server = net.createServer((sock) => this.serve(sock));
    this.server = server;
    return new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(this.port, '127.0.0.1', () => {
        this.port = server.address().port;
        resolve();
      });
    });
  }

  serve(sock) {
    this.sockets.add(sock);
    sock.on('close', () => this.sockets.delete(sock));
    sock.on('error', () => {});
    let buf = '';
    let format = 'XDR';
    sock.on('data', (d) => {
      buf += d.toString('latin1');
      let i;
      while ((i = buf.indexOf('\n')) >= 0) {
        const line = buf.slice(0, i).trim();
        buf = buf.slice(i + 1);
        if (line.startsWith('*9900SO-')) format = line.slice(8);
        else if (line === '*9900XY') sock.write(this.reply(format) + '\r\n');
      }
    });
  }

  reply(format) {
    const n = this.replies.length + 1;
    const x = Number((0.1 + n * 0.0001).toFixed(4));
    const y = -0.05;
    const temp = this.temp;
    const f = (v, d) => v.toFixed(d);
    const line = format === 'TCM' ? `$P${f(y, 6)},R${f(x, 6)}*00`
      : format === 'SIM' ? `$${f(x, 6)},${f(y, 6)},${f(temp, 3)},J0001`
      : `$IIXDR,A,${f(y, 6)},D,N,A,${f(x, 6)},D,E,C,${f(temp, 3)},C,T-J0001*00`;
    this.replies.push({ n, x, y, temp, line });
    return line;
  }

  // Stops listening and drops every connection: later connects are refused.
  shut() {
    if (!this.server) return Promise.resolve();
    const server = this.server;
    this.server = null;
    for (const s of this.sockets) s.destroy();
    return new Promise((resolve) => server.close(() => resolve()));
  }
}

// Holds the advisory lock that the logger takes on its file (flock), as
// another program reading the file would. Resolves once the lock is held.
function holdLock(file) {
  const child = spawn('flock', ['-x', file, 'sh', '-c', 'echo locked; exec cat >/dev/null'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const ended = new Promise((resolve) => child.once('exit', resolve));
  return new Promise((resolve, reject) => {
    child.once('error', reject);
    child.stdout.once('data', () => resolve({
      release: async () => {
        child.stdin.end();
        await ended;
      },
    }));
    ended.then((code) => reject(new Error(`flock ended with ${code} before it held ${file}`)));
  });
}

// The live stream as a second page would see it: every "point" event
// after the connection, in order.
function subscribe() {
  const points = [];
  const req = http.get(BASE + '/stream', (res) => {
    let buf = '';
    res.setEncoding('utf8');
    res.on('data', (chunk) => {
      buf += chunk;
      let i;
      while ((i = buf.indexOf('\n\n')) >= 0) {
        const block = buf.slice(0, i);
        buf = buf.slice(i + 2);
        const event = /^event: (.*)$/m.exec(block);
        const data = block.split('\n').filter((l) => l.startsWith('data: ')).map((l) => l.slice(6)).join('\n');
        if (event && event[1] === 'point') try { points.push(JSON.parse(data)); } catch { /* not ours to judge */ }
      }
    });
    res.on('error', () => {});
  });
  req.on('error', () => {});
  return { points, close: () => req.destroy() };
}

// A CSV file as {header, rows}; rows are arrays of fields (these files hold
// no quoted field: names and numbers only).
function readCsvText(text) {
  const lines = text.split(/\r?\n/);
  if (lines.length && lines[lines.length - 1] === '') lines.pop();
  if (!lines.length) return { header: [], rows: [], lines };
  return { header: lines[0].split(','), rows: lines.slice(1).map((l) => l.split(',')), lines };
}

function readCsv(file) {
  if (!fs.existsSync(file)) return null;
  return readCsvText(fs.readFileSync(file, 'utf8'));
}

// A row's fields by column name.
const named = (header, row) => Object.fromEntries(header.map((h, i) => [h, row[i]]));

// The entries of a ZIP archive: {name: Buffer}.
function readZip(buf) {
  let eocd = -1;
  for (let i = buf.length - 22; i >= Math.max(0, buf.length - 22 - 65535); i--) {
    if (buf.readUInt32LE(i) === 0x06054b50) { eocd = i; break; }
  }
  if (eocd < 0) throw new Error(`not a ZIP archive (${buf.length} bytes)`);
  const count = buf.readUInt16LE(eocd + 10);
  let at = buf.readUInt32LE(eocd + 16);
  const out = {};
  for (let k = 0; k < count; k++) {
    if (buf.readUInt32LE(at) !== 0x02014b50) throw new Error('bad central directory');
    const method = buf.readUInt16LE(at + 10);
    const size = buf.readUInt32LE(at + 20);
    const nameLen = buf.readUInt16LE(at + 28);
    const extraLen = buf.readUInt16LE(at + 30);
    const commentLen = buf.readUInt16LE(at + 32);
    const local = buf.readUInt32LE(at + 42);
    const name = buf.toString('utf8', at + 46, at + 46 + nameLen);
    const start = local + 30 + buf.readUInt16LE(local + 26) + buf.readUInt16LE(local + 28);
    const data = buf.subarray(start, start + size);
    out[name] = method === 8 ? zlib.inflateRawSync(data) : Buffer.from(data);
    at += 46 + nameLen + extraLen + commentLen;
  }
  return out;
}

module.exports = { BASE, until, getJson, postJson, Step, Program, FakeSensor, holdLock, subscribe, readCsv, readCsvText, named, readZip };
