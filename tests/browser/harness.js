// What the browser tests and the page benchmark share: waiting for a
// condition, starting and stopping the real K418Monitor in a folder of its
// own, and launching headless Chromium that resolves no outside host.
'use strict';

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');

const BASE = 'http://127.0.0.1:8000';

// fn's first truthy result, asked every everyMs; a throw counts as "not yet".
async function until(what, fn, timeoutMs = 20000, everyMs = 100) {
  const end = Date.now() + timeoutMs;
  let last;
  // One last look once the time is up: a slow machine never times out
  // between a wait and the check that would have passed.
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() >= end) break;
    await new Promise((r) => setTimeout(r, everyMs));
  }
  throw new Error(`timed out after ${timeoutMs / 1000} s waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
}

// A configuration whose sim profile lists no sensors (the internal generator
// then feeds three), sampled every periodS, logging into ./log; extra: more
// top-level sections.
function simConfig({ version, periodS = 1, extra = '' } = {}) {
  return `${version ? `version: "${version}"\n` : ''}mode: sim
profiles:
  sim:
    sampling:
      period_s: ${periodS}
    serial:
      mode: sim
      sensors: []
logging:
  directory: ./log
${extra}`;
}

// An account added with --add-user to the configuration file config; the
// password twice on standard input, which is no terminal. Throws with the
// program's error output when it refuses.
function addUser({ programDir, config, name, role, password }) {
  const r = spawnSync(path.join(programDir, 'K418Monitor'), ['-c', config, '--add-user', name, '--role', role],
    { cwd: path.dirname(config), input: `${password}\n${password}\n`, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`--add-user ${name} ended with ${r.status}: ${r.stderr}`);
}

// Starts the program on work/config.yaml (written by the caller) with work
// as its folder and its output appended to work/monitor.log (a restart keeps
// the log of the start before); resolves once /healthz
// gives the configuration's version. The launcher's call of the default
// browser reaches a stand-in (xdgOpen, a shell script). Gives { child, ended }.
async function startMonitor({ programDir, work, version, env = {}, xdgOpen = '#!/bin/sh\nexit 0\n' }) {
  const busy = await fetch(BASE + '/healthz').then(() => true, () => false);
  if (busy) throw new Error('port 8000 is already served by another program');
  fs.mkdirSync(path.join(work, 'bin'), { recursive: true });
  fs.writeFileSync(path.join(work, 'bin', 'xdg-open'), xdgOpen, { mode: 0o755 });
  const log = fs.openSync(path.join(work, 'monitor.log'), 'a');
  const child = spawn(path.join(programDir, 'K418Monitor'), ['--config', path.join(work, 'config.yaml')], {
    cwd: work,
    env: { ...process.env, ...env, NO_AUTO_OPEN: '1', PATH: path.join(work, 'bin') + path.delimiter + process.env.PATH },
    stdio: ['ignore', log, log],
  });
  fs.closeSync(log);
  const ended = new Promise((resolve) => {
    child.once('error', (e) => resolve('could not start: ' + e.message));
    child.once('exit', (code, signal) => resolve(`ended with ${signal || code}`));
  });
  let ready = false;
  try {
    await Promise.race([
      until('K418Monitor to answer /healthz',
        async () => (await (await fetch(BASE + '/healthz')).json()).version === version, 30000),
      ended.then((why) => { if (!ready) throw new Error(`K418Monitor ${why}; see ${work}/monitor.log`); }),
    ]);
  } catch (e) {
    ready = true;
    await stopMonitor({ child, ended });
    throw e;
  }
  ready = true;
  return { child, ended };
}

// A polite stop (SIGINT), then SIGKILL after 5 s.
async function stopMonitor(prog) {
  const { child, ended } = prog || {};
  if (!child || !child.pid || child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGINT');
  const t = setTimeout(() => child.kill('SIGKILL'), 5000);
  await ended;
  clearTimeout(t);
}

// The end of a test file: the browser closed, the program stopped, and its
// folder removed, or kept and named when a test failed.
async function tearDown({ browser, monitor, work }) {
  if (browser) await browser.close();
  await stopMonitor(monitor);
  if (work) {
    if (process.exitCode) console.log(`kept ${work} (monitor.log)`);
    else fs.rmSync(work, { recursive: true, force: true });
  }
}

// Chromium that resolves localhost, 127.0.0.1 and the names in mapToLocal
// (to 127.0.0.1) only: without the rule it keeps looking up outside hosts.
function launchChromium({ mapToLocal = [], args = [] } = {}) {
  const rules = [...mapToLocal.map((h) => `MAP ${h} 127.0.0.1`), 'MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1'];
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--host-resolver-rules=' + rules.join(', '), ...args],
  });
}

module.exports = { BASE, until, simConfig, addUser, startMonitor, stopMonitor, tearDown, launchChromium };
