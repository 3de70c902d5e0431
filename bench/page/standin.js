// A stand-in for the back end, for measuring the page alone: serves the built
// web folder, a /stream that sends one big "init" (S sensors x N points, one
// per second up to now) and then a point per sensor per simulated second, and
// just enough of /status and the other routes for the page to stay quiet.
//
//   node standin.js --web DIR [--port 0] [--points 86400] [--sensors 3]
//                   [--interval-ms 333] [--max-points 0]
// Prints "listening PORT" once it accepts connections.
'use strict';

const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');

function options(argv) {
  const o = { web: '', port: 0, points: 86400, sensors: 3, intervalMs: 1000 / 3, maxPoints: 0 };
  for (let i = 2; i < argv.length; i += 2) {
    const k = argv[i], v = argv[i + 1];
    if (k === '--web') o.web = v;
    else if (k === '--port') o.port = Number(v);
    else if (k === '--points') o.points = Number(v);
    else if (k === '--sensors') o.sensors = Number(v);
    else if (k === '--interval-ms') o.intervalMs = Number(v);
    else if (k === '--max-points') o.maxPoints = Number(v);
    else throw new Error('unknown option ' + k);
  }
  if (!o.web) throw new Error('--web DIR is required');
  return o;
}

const opt = options(process.argv);
const names = Array.from({ length: opt.sensors }, (_, i) => 'sensor' + (i + 1));
const start = Math.floor(Date.now() / 1000) - opt.points;

// The third sensor reports no temperature now and then, as a TCM sensor
// would: the page must leave a gap there.
function point(i, k) {
  const t = start + k;
  return {
    t,
    x: +(0.5 * Math.sin(t / 30 + i)).toFixed(6),
    y: +(0.5 * Math.cos(t / 37 + i)).toFixed(6),
    temp: i === 2 && k % 600 < 60 ? null : +(25 + 2 * Math.sin(t / 120)).toFixed(3),
  };
}

function initText() {
  const parts = [];
  for (let i = 0; i < names.length; i++) {
    const pts = new Array(opt.points);
    for (let k = 0; k < opt.points; k++) pts[k] = JSON.stringify(point(i, k));
    parts.push(JSON.stringify(names[i]) + ':[' + pts.join(',') + ']');
  }
  return '{"version":"bench","period_s":1.0,"buffers":{' + parts.join(',') + '},"sensors":' + JSON.stringify(names) + '}';
}

const info = { initBytes: 0, initSentAt: 0, pointsSent: 0, streams: 0 };
const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8', '.svg': 'image/svg+xml', '.map': 'application/json', '.txt': 'text/plain' };

function json(res, body, status = 200) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

function serveFile(res, rel) {
  const root = path.resolve(opt.web);
  const file = path.resolve(root, '.' + rel);
  if (!file.startsWith(root + path.sep)) return json(res, { detail: 'Not Found' }, 404);
  fs.readFile(file, (err, data) => {
    if (err) return json(res, { detail: 'Not Found' }, 404);
    res.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' });
    res.end(data);
  });
}

function stream(req, res) {
  info.streams++;
  res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
  const text = initText();
  info.initBytes = Buffer.byteLength(text);
  res.write('event: init\ndata: ' + text + '\n\n', () => { info.initSentAt = Date.now(); });
  let k = opt.points;
  let i = 0;
  const timer = setInterval(() => {
    if (opt.maxPoints && info.pointsSent >= opt.maxPoints) return;
    const p = point(i, k);
    res.write('event: point\ndata: ' + JSON.stringify({ sensor: names[i], ts: p.t, x: p.x, y: p.y, temp: p.temp,
      raw: '$' + p.x + ',' + p.y + ',' + p.temp + ',BENCH' }) + '\n\n');
    info.pointsSent++;
    if (++i === names.length) { i = 0; k++; }
  }, opt.intervalMs);
  req.on('close', () => clearInterval(timer));
}

function status(res) {
  json(res, {
    version: 'bench', mode: 'sim', period_s: 1.0, samples_per_hour: 3600, disk_free_gb: 10.0,
    sensors: names.map((name) => ({ name, addr: null, points: opt.points, last_age_s: 0.5, online: true,
      running: true, last_raw: '$0,0,25,BENCH', last_error: null, last_seen_ts: Date.now() / 1000 })),
    config: { path: 'bench.yaml', exists: false }, profile_serial_mode: 'sim', profile_sensors_cfg: [],
  });
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  const p = url.pathname;
  if (p === '/') return serveFile(res, '/index.html');
  if (p === '/stream') return stream(req, res);
  if (p === '/status') return status(res);
  if (p === '/bench/info') return json(res, info);
  if (p === '/bench/blank') {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    return res.end('<!doctype html><title>baseline</title><div id="c"></div>');
  }
  if (p === '/config/current') return json(res, { mode: 'sim', sampling: { period_s: 1.0 }, sensors: [], serial_mode: 'sim', config_path: 'bench.yaml' });
  if (p === '/debug/config') return json(res, { mode: 'sim', profile: {}, config_path: 'bench.yaml' });
  if (p === '/csv/tail') return json(res, { mode: 'sim', file: 'log/data_inclinos_sim.csv', lines: [] });
  return serveFile(res, p);
});

server.listen(opt.port, '127.0.0.1', () => {
  process.stdout.write('listening ' + server.address().port + '\n');
});
