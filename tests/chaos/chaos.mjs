// The chaos run (scripts/chaos starts it): one-time runs of vestrel, one after another, each with
// one fault injected at a random moment, while `vestrel --web` serves the same folder and a poller
// times its /healthz and /api/jobs, and two real render workers (tests/peers/nexrender_worker.js)
// render what the runs submit. Then a clean run, and the invariants:
//   - the render server holds each job document of the sheet exactly once (a record holds a
//     document when it has every member of it with the same value, as SKIP_EXISTING_JOBS holds
//     them; the members a worker adds do not count);
//   - every run ended within its bound, with status 0, 1, 130 or 143 and a last line that says
//     what happened; no process crashed, and no sanitizer report is in any standard error;
//   - every run stopped by a signal logged out of the NAS;
//   - every job on the render server ends within its bound: finished, or failed after its
//     attempts (1 + FARM_RETRIES), or failed and cleaned up by a later run; none vanishes while
//     it is active;
//   - skipping never submits a finished job again: a run submits no output name that was finished
//     on the server when it started, a finished job stays on the server until the chaos run
//     removes it, no output name is finished twice, and no render of a job begins after it has
//     finished (but once for each time web mode queued it again as lost: the worker that held it
//     may have been stopped, not dead, and finish it late);
//   - a worker stopped past FARM_STALL_AFTER has its job queued again as lost;
//   - web mode never exited, answered every /healthz within 1 s, and its resident memory at the
//     end is within 1.2 times what it was after the first run;
//   - the run journal, which every vestrel here shares (the default file in the folder), holds
//     each run with the outcome it had, as `vestrel --runs` lists them: the one-time runs in their
//     order (completed for status 0, failed for 1, stopped or failed for 130 and 143, interrupted
//     for one killed past its bound), each completed one with the count of jobs its log submitted,
//     and as many of web mode's runs completed and failed as its log says.
//
//   node tests/chaos/chaos.mjs --vestrel PATH [--runs N] [--seed S] [--sanitized] [--keep]
//
// Everything runs on 127.0.0.1 with ports the system picks (a peer started again after a kill gets
// its old port back), in one temporary folder whose .env every vestrel reads, so that web mode and
// the one-time runs share the run lock. Each one-time run logs in to the fake NAS as its own
// tagged account ("chaos.run-7"), so that the NAS's record tells whose session was logged out.
// Exits 1 when an invariant fails, naming the seed and the run; the same --seed gives the same
// faults at the same fractions of a run.
import {execFileSync, spawn} from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const PEERS = path.join(ROOT, 'tests/peers');

// The render server's per-request bound that every vestrel here runs with, and the NAS's own.
const RENDER_TIMEOUT_S = 3;
const NAS_TIMEOUT_S = 30;
// Requests of a run besides the submissions: login, information, search, export and logout on
// the NAS; the listing of SKIP_EXISTING_JOBS and the clean-up's listing on the render server.
const NAS_REQUESTS = 5;
const RENDER_REQUESTS_BESIDES_JOBS = 2;
// Slack for starting the process, reading the workbook and a busy two-core machine.
const MARGIN_S = 10;
const HEALTHZ_BOUND_MS = 1000;
// Web mode's memory at the end against its memory once warm: after a third of the runs (at least
// one), when each path the faults take has been through once or so. The first farm fault takes the
// watch, the event streams and the requeues through their first round, and under AddressSanitizer
// that round alone grows the process by some 15% (its allocator's per-size regions and their
// shadow), while a plain build grows under 1% over 30 runs. A leak keeps growing after the warm-up;
// LeakSanitizer's report at the end catches one that does not.
const MEMORY_RATIO_BOUND = 1.2;
const POLL_INTERVAL_MS = 250;

const KINDS = [
  'render-kill', 'render-stop', 'nas-kill', 'nas-stop', 'nas-error', 'nas-500', 'nas-cut',
  'sigterm', 'generate', 'worker-kill', 'worker-stop', 'render-fail', 'finish-kill', 'none',
];
// The faults of the farm: they hit a render, whenever the workers have one, rather than the run.
const FARM_KINDS = ['worker-kill', 'worker-stop', 'render-fail', 'finish-kill'];
// The faults that come at a moment of the run (the others are set before it starts).
const timedKind = (kind) => !['nas-error', 'nas-500', 'nas-cut', 'none'].includes(kind);

// The farm: two workers, web mode's controller with short limits, and the bounds of a job.
const WORKERS = 2;
const WORKER_POLLING_MS = 200;
const STALL_AFTER_MIN = 1;
const STALL_S = STALL_AFTER_MIN * 60;
const RETRIES = 2;
const RETRY_DELAY_S = 1;
const FARM_POLL_S = 1;
// The longest one render of a job may take on a busy two-core machine: the worker's set-up and
// download, the stand-in's clip, the encode and the copy.
const RENDER_BOUND_S = 6;
// How long a farm fault waits for a worker to hold a render before it gives up (not landed).
const RENDER_WAIT_MS = 30000;
const FARM_WATCH_MS = 500;
const NAS_CALLS = ['login', 'info', 'search', 'export', 'logout'];
const DSM_ERRORS = [105, 106, 119];

// The settings vestrel reads, removed from the environment the processes here inherit: a real NAS
// or render server configured in the caller's shell must not be what the chaos run talks to.
const VESTREL_SETTINGS = [
  'NAS_FQDN', 'NAS_USER', 'NAS_PASS', 'NAS_FILE', 'NEXRENDER_API_URL', 'NEXRENDER_SECRET',
  'NEXRENDER_TIMEOUT', 'OUTPUT_FOLDER', 'TEMPLATE_DOUBLE_SRC', 'TEMPLATE_SINGLE_SRC',
  'TEMPLATE_COMPOSITION', 'TEMPLATE_OUTPUT_MODULE', 'TEMPLATE_OUTPUT_EXT', 'WEB_PORT', 'WEB_BIND',
  'WEB_USER', 'WEB_PASSWORD', 'SKIP_EXISTING_JOBS', 'VESTREL_LOG', 'VESTREL_LOG_STYLE',
  'VESTREL_PROGRESS', 'VESTREL_LOCK_FILE', 'GRAPHICS_SHARE', 'FARM_POLL_ACTIVE', 'FARM_POLL_IDLE',
  'FARM_STALL_AFTER', 'FARM_RETRIES', 'FARM_RETRY_DELAY', 'VESTREL_STANDIN_STATE', 'VESTREL_STANDIN_FAILS',
  'VESTREL_STANDIN_SLOW', 'VESTREL_STANDIN_SLOW_RENDERS',
];

const SANITIZER_REPORT = /ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:|SUMMARY: \w+Sanitizer|ThreadSanitizer/;

function parseArgs(argv) {
  const options = {vestrel: null, runs: 100, seed: null, sanitized: false, keep: false};
  for (let i = 0; i < argv.length; i++) {
    const flag = argv[i];
    if (flag === '--sanitized' || flag === '--keep') {
      options[flag.slice(2)] = true;
      continue;
    }
    const value = argv[++i];
    if (value === undefined) throw new Error(`${flag} needs a value`);
    if (flag === '--vestrel') options.vestrel = path.resolve(value);
    else if (flag === '--runs') options.runs = wholeNumber(flag, value);
    else if (flag === '--seed') options.seed = wholeNumber(flag, value);
    else throw new Error(`unknown argument ${flag}`);
  }
  if (options.vestrel === null) throw new Error('--vestrel is required');
  if (options.seed === null) options.seed = crypto.randomInt(1, 2 ** 31);
  return options;
}

function wholeNumber(flag, text) {
  if (!/^\d+$/.test(text)) throw new Error(`${flag} takes a whole number, not '${text}'`);
  return Number(text);
}

// mulberry32: small, fast and the same everywhere. Each run draws from its own stream, seeded by
// the run's seed and number, so a run's faults do not depend on what the runs before it drew.
function prng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function runStream(seed, run) {
  const digest = crypto.createHash('sha256').update(`${seed}/${run}`).digest();
  return prng(digest.readUInt32LE(0));
}

const pick = (random, list) => list[Math.floor(random() * list.length)];
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const seconds = (ms) => `${(ms / 1000).toFixed(1)} s`;

// What identifies a job document on the render server, as SKIP_EXISTING_JOBS compares them: its
// template, assets and actions as JSON values (key order does not count).
function canonical(value) {
  if (Array.isArray(value)) return `[${value.map(canonical).join(',')}]`;
  if (value !== null && typeof value === 'object') {
    return `{${Object.keys(value).sort().map((k) => `${JSON.stringify(k)}:${canonical(value[k])}`).join(',')}}`;
  }
  return JSON.stringify(value === undefined ? null : value);
}
const documentKey = (job) => canonical({template: job.template, assets: job.assets, actions: job.actions});

// Whether a record holds a document: it has every member of it with the same value, arrays
// element by element (the members a worker or the server added do not count).
function holds(record, wanted) {
  if (Array.isArray(wanted)) {
    return Array.isArray(record) && record.length === wanted.length && wanted.every((w, i) => holds(record[i], w));
  }
  if (wanted !== null && typeof wanted === 'object') {
    return record !== null && typeof record === 'object' && !Array.isArray(record) &&
      Object.keys(wanted).every((key) => Object.hasOwn(record, key) && holds(record[key], wanted[key]));
  }
  return record === wanted;
}
const attemptsOf = (job) => (Number.isInteger(job.vestrel?.attempts) ? job.vestrel.attempts : 1);
const outputName = (job) => {
  const copy = (job.actions?.postrender ?? []).find((a) => a.module === '@nexrender/action-copy');
  return path.basename(String(copy?.output ?? job.uid ?? '?').replace(/\\/g, '/'));
};

// One HTTP request on loopback; resolves {status, body, ms}, or {error, ms} when no answer came
// within `timeoutMs`.
function request(port, method, target, {headers = {}, body = null, timeoutMs = 10000} = {}) {
  const began = performance.now();
  return new Promise((resolve) => {
    const req = http.request({host: '127.0.0.1', port, method, path: target, headers, agent: false}, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => resolve({status: res.statusCode, body: Buffer.concat(chunks).toString('utf8'),
        ms: performance.now() - began}));
      res.on('error', (error) => resolve({error: error.message, ms: performance.now() - began}));
    });
    req.setTimeout(timeoutMs, () => req.destroy(new Error(`no answer within ${timeoutMs} ms`)));
    req.on('error', (error) => resolve({error: error.message, ms: performance.now() - began}));
    req.end(body ?? undefined);
  });
}

// Runs a command in a process group of its own (the same session), under the same PID. A peer
// the chaos run stops must not be in a group that is orphaned (the chaos run's own, when whatever
// started it has gone, as under nohup or some CI runners): there the kernel sends SIGHUP and
// SIGCONT to a group with a stopped member whenever one of its processes ends.
const OWN_GROUP = ['-c', 'import os, sys; os.setpgid(0, 0); os.execvp(sys.argv[1], sys.argv[1:])'];

// A child process whose standard error is kept (and appended to a log file), and whose end is
// known. `expectEnd()` marks an end the chaos run caused; any other end is noted as unexpected.
class Child {
  constructor(name, command, args, {cwd, env, logFile, stdout = 'ignore', ownGroup = false}) {
    this.name = name;
    this.stderr = '';
    this.expected = false;
    this.stopped = false;
    const [file, argv] = ownGroup ? ['python3', [...OWN_GROUP, command, ...args]] : [command, args];
    this.child = spawn(file, argv, {cwd, env, stdio: ['ignore', stdout, 'pipe']});
    this.pid = this.child.pid;
    const log = fs.createWriteStream(logFile, {flags: 'a'});
    this.child.stderr.setEncoding('utf8');
    this.lines = 0;
    this.lineWaiters = [];
    this.child.stderr.on('data', (chunk) => {
      this.stderr += chunk;
      log.write(chunk);
      this.lines += chunk.split('\n').length - 1;
      this.lineWaiters = this.lineWaiters.filter(({count, resolve}) => (this.lines >= count ? resolve() : true));
      this.onStderr?.(chunk);
    });
    this.ended = new Promise((resolve) => {
      this.child.once('error', (error) => resolve({code: null, signal: null, error: error.message}));
      this.child.once('close', (code, signal) => {
        log.end();
        this.how = {code, signal};
        resolve(this.how);
      });
    });
  }

  get running() {
    return this.how === undefined;
  }

  // Resolves once it has written `count` lines to standard error, or has ended.
  lineWritten(count) {
    return Promise.race([
      this.ended,
      new Promise((resolve) => (this.lines >= count ? resolve() : this.lineWaiters.push({count, resolve}))),
    ]);
  }

  signal(name) {
    if (!this.running) return;
    try {
      process.kill(this.pid, name);
    } catch {
      // Already gone: its end is on its way.
    }
    if (name === 'SIGSTOP') this.stopped = true;
    if (name === 'SIGCONT') this.stopped = false;
  }

  // Stops it in order (SIGTERM), and for good (SIGKILL) when it has not ended within `graceMs`.
  async end(graceMs = 5000) {
    this.expected = true;
    if (this.stopped) this.signal('SIGCONT');
    this.signal('SIGTERM');
    const timer = setTimeout(() => this.signal('SIGKILL'), graceMs);
    const how = await this.ended;
    clearTimeout(timer);
    return how;
  }
}

// A peer of tests/peers: ready once it prints "PORT <n>" (a server) or "READY" (a worker).
async function startPeer(name, script, args, {cwd, env, logFile, ready = 'PORT '}) {
  const peer = new Child(name, process.execPath, [path.join(PEERS, script), ...args],
    {cwd, env, logFile, stdout: 'pipe', ownGroup: true});
  const line = await new Promise((resolve) => {
    let out = '';
    peer.child.stdout.setEncoding('utf8');
    peer.child.stdout.on('data', (chunk) => {
      out += chunk;
      if (out.includes('\n')) resolve(out.slice(0, out.indexOf('\n')));
    });
    peer.ended.then(() => resolve(null));
    setTimeout(() => resolve(null), 30000);
  });
  if (line === null || !line.startsWith(ready)) {
    await peer.end();
    throw new Error(`the ${name} did not start:\n${peer.stderr.slice(-2000)}`);
  }
  if (ready === 'PORT ') peer.port = Number(line.slice('PORT '.length));
  peer.child.stdout.resume();
  return peer;
}

// The log lines of a vestrel process (its error report apart), and the report itself.
function readLog(stderr) {
  const lines = stderr.split('\n').filter((line) => line.trim() !== '');
  const reportAt = lines.findIndex((line) => line.startsWith('Error: '));
  const logLines = (reportAt < 0 ? lines : lines.slice(0, reportAt)).filter((line) => line.startsWith('['));
  return {logLines, report: reportAt < 0 ? null : lines.slice(reportAt).join('\n')};
}

// The message of a log line: what follows "[time LEVEL target] ".
const messageOf = (line) => line.replace(/^\[[^\]]*\]\s*/, '');

// What the render server's jobs did, from its job list (read every FARM_WATCH_MS), the workers'
// logs and web mode's: each job's bound and how it ended, the renders and clips of each job, and
// the jobs the chaos run itself removed or the server lost.
class FarmRecord {
  constructor(chaos) {
    this.chaos = chaos;
    this.jobs = new Map();  // uid -> {uid, name, state, attempts, firstSeen, deadline, ended, ...}
    this.renders = new Map();  // uid -> renders begun (the stand-in started)
    this.clips = new Map();  // uid -> renders that made a clip (the postrender actions began)
    this.removed = new Set();  // uids the chaos run removed, or the render server lost
    this.finishedBy = new Map();  // output name -> the uid last seen finished with it
    this.serverRestarted = false;
    this.listings = 0;
    this.listingsFailed = 0;
    this.longestEnd = null;  // {ms, bound, uid, name}
    this.extendedUntil = 0;
  }

  job(uid, name, now) {
    let job = this.jobs.get(uid);
    if (job === undefined) {
      // A job the watch first sees after a fault of the farm is delayed by it as much as the rest.
      job = {uid, name, state: null, attempts: 1, firstSeen: now,
        deadline: Math.max(now + this.boundMs(), this.extendedUntil), ended: null, endedAt: null, overdue: false,
        finishedAt: null, rendersAfterFinish: 0};
      this.jobs.set(uid, job);
      this.note(`seen ${uid} ${name}, bound ${seconds(job.deadline - now)}`);
    }
    return job;
  }

  // The farm's own log (logs/farm.log): what the watch saw, for a finding's reader.
  note(text) {
    fs.appendFileSync(path.join(this.chaos.logs, 'farm.log'), `${new Date().toISOString()} ${text}\n`);
  }

  unended() {
    return [...this.jobs.values()].filter((job) => job.ended === null && !this.removed.has(job.uid));
  }

  // A job's bound, from when it is first seen: its turn behind the jobs not yet ended, shared by
  // the workers, then every attempt's render and the pauses between them.
  boundMs() {
    const turn = Math.ceil(this.unended().length / WORKERS) + 1 + RETRIES;
    const pauses = RETRY_DELAY_S * (2 ** RETRIES - 1) + (RETRIES + 1) * FARM_POLL_S;
    return (turn * RENDER_BOUND_S + pauses + MARGIN_S) * 1000;
  }

  // A fault of the farm delays every job not yet ended: a lost job waits out the stall limit.
  extendDeadlines() {
    const until = performance.now() + STALL_S * 1000 + 2 * FARM_POLL_S * 1000 + this.boundMs();
    this.extendedUntil = Math.max(this.extendedUntil, until);
    for (const job of this.unended()) job.deadline = Math.max(job.deadline, until);
    this.note(`a fault of the farm: ${this.unended().length} jobs not ended get ${seconds(until - performance.now())} more`);
  }

  // Every job now on the server is lost with it (its database was cut short).
  lostAll() {
    for (const job of this.jobs.values()) this.removed.add(job.uid);
    this.finishedBy.clear();
  }

  count(map, uid) {
    map.set(uid, (map.get(uid) ?? 0) + 1);
  }

  // The uids web mode queued again as lost, with how often.
  lostRequeues() {
    const counts = new Map();
    for (const match of this.chaos.web.stderr.matchAll(/Requeued lost job (\S+) /g)) this.count(counts, match[1]);
    return counts;
  }

  // The uids some vestrel's clean-up removed.
  cleanedUp() {
    const logs = [this.chaos.web.stderr, ...this.chaos.results.map((r) => r.stderr)];
    if (this.chaos.runChild?.running) logs.push(this.chaos.runChild.stderr);
    const uids = new Set();
    for (const log of logs) for (const match of log.matchAll(/Cleaned up completed job: (\S+)/g)) uids.add(match[1]);
    return uids;
  }

  async watch() {
    while (!this.chaos.finishing) {
      const began = performance.now();
      await this.listOnce();
      await sleep(Math.max(0, FARM_WATCH_MS - (performance.now() - began)));
    }
  }

  // One listing at a time, whoever asks: each is read against the one before it.
  listOnce() {
    this.queue = (this.queue ?? Promise.resolve()).then(() => this.readListing());
    return this.queue;
  }

  async readListing() {
    const chaos = this.chaos;
    if (chaos.render === undefined || !chaos.render.running || chaos.render.stopped) return;
    const answer = await request(chaos.render.port, 'GET', '/api/v1/jobs', {timeoutMs: 5000});
    let jobs;
    try {
      if (answer.status !== 200) throw new Error();
      jobs = JSON.parse(answer.body);
    } catch {
      this.listingsFailed++;
      return;
    }
    this.listings++;
    const now = performance.now();
    const listed = new Set();
    const finishedNames = new Map();
    for (const record of jobs) {
      if (typeof record.uid !== 'string') continue;
      listed.add(record.uid);
      if (this.removed.has(record.uid)) continue;
      const job = this.job(record.uid, outputName(record), now);
      job.state = record.state;
      job.attempts = attemptsOf(record);
      if (record.state === 'finished') {
        job.finishedAt ??= now;
        finishedNames.set(job.name, [...(finishedNames.get(job.name) ?? []), job.uid]);
        if (job.ended === null) this.end(job, 'finished', now);
      } else if (record.state === 'error' && job.attempts >= 1 + RETRIES && job.ended === null) {
        this.end(job, 'failed', now);
      }
    }
    // A render server started again may hold an older file: what it lacks is lost with it.
    const restarted = this.serverRestarted;
    this.serverRestarted = false;
    for (const job of this.jobs.values()) {
      if (listed.has(job.uid) || this.removed.has(job.uid) || job.gone) continue;
      if (restarted) {
        this.removed.add(job.uid);
        continue;
      }
      job.gone = true;
      if (job.state === 'finished') {
        chaos.violation(chaos.currentRun, `the finished job ${job.name} (${job.uid}) was removed from the render ` +
          'server, though skipping holds it');
      } else if (job.ended === null) {
        // Failed, or active when last listed and failed since (a broken job fails within a listing's
        // period): a run's clean-up must have removed it, which checkEnd() reads from the logs.
        this.end(job, 'left', now);
      }
    }
    for (const [name, uids] of finishedNames) {
      const before = this.finishedBy.get(name);
      if (uids.length > 1) {
        chaos.violation(chaos.currentRun, `${name} is finished on the render server ${uids.length} times: ${uids.join(', ')}`);
      } else if (before !== undefined && before !== uids[0] && !this.removed.has(before) && !this.jobs.get(before)?.gone) {
        chaos.violation(chaos.currentRun, `${name} finished twice: ${before}, then ${uids[0]}`);
      }
      this.finishedBy.set(name, uids.at(-1));
    }
    for (const job of this.unended()) {
      if (!job.overdue && now > job.deadline) {
        job.overdue = true;
        chaos.violation(chaos.currentRun, `the job ${job.name} (${job.uid}) did not end within its bound of ` +
          `${seconds(job.deadline - job.firstSeen)}: ${job.state}, attempt ${job.attempts}`);
      }
    }
  }

  end(job, how, now) {
    job.ended = how;
    job.endedAt = now;
    const ms = now - job.firstSeen;
    if (this.longestEnd === null || ms > this.longestEnd.ms) {
      this.longestEnd = {ms, bound: job.deadline - job.firstSeen, uid: job.uid, name: job.name};
    }
  }

  // Resolves once every job has ended (or is past its bound), listing until then.
  async settled() {
    for (;;) {
      await this.listOnce();
      const now = performance.now();
      if (this.unended().every((job) => job.overdue || now > job.deadline)) return;
      await sleep(FARM_WATCH_MS);
    }
  }

  // After the last job has ended: the jobs that left the server were removed by a clean-up, and
  // no job was rendered again after it had finished.
  checkEnd() {
    const chaos = this.chaos;
    const lost = this.lostRequeues();
    const cleaned = this.cleanedUp();
    for (const job of this.jobs.values()) {
      if (job.ended === 'left') {
        if (cleaned.has(job.uid)) {
          job.ended = 'cleaned';
        } else {
          chaos.violation('end', `the job ${job.name} (${job.uid}) left the render server (last listed ${job.state}), ` +
            'yet neither a clean-up nor the chaos run removed it');
        }
      }
      // Two workers may take one queued job at once (this worker version lists the queued jobs and
      // takes one, with nothing that makes the pick its own), so a job may be rendered twice before
      // it has finished; a render begun after it finished is one the farm asked for again.
      const allowed = lost.get(job.uid) ?? 0;
      if (job.rendersAfterFinish > allowed) {
        chaos.violation('end', `${job.name} (${job.uid}) was rendered again ${job.rendersAfterFinish} times after it ` +
          `had finished, ${allowed} at most for a job queued again as lost ${allowed} times`);
      }
    }
  }

  summary() {
    const jobs = [...this.jobs.values()];
    const by = (how) => jobs.filter((job) => job.ended === how).length;
    const lost = [...this.lostRequeues().values()].reduce((a, b) => a + b, 0);
    const retries = (this.chaos.web.stderr.match(/Retrying failed job/g) ?? []).length;
    const renders = [...this.renders.values()].reduce((a, b) => a + b, 0);
    const clips = [...this.clips.values()].reduce((a, b) => a + b, 0);
    const twice = [...this.clips.values()].filter((n) => n > 1).length;
    return {jobs: jobs.length, finished: by('finished'), failed: by('failed'), cleaned: by('cleaned'),
      removed: jobs.filter((job) => this.removed.has(job.uid)).length, unended: this.unended().length,
      lost, retries, renders, clips, twice};
  }
}

class Chaos {
  constructor(options) {
    this.options = options;
    this.work = fs.mkdtempSync(path.join(os.tmpdir(), 'vestrel-chaos-'));
    this.logs = path.join(this.work, 'logs');
    fs.mkdirSync(this.logs);
    this.nasRecord = path.join(this.work, 'nas-record.jsonl');
    this.database = path.join(this.work, 'render-database.json');
    this.webPassword = crypto.randomBytes(12).toString('hex');
    this.env = {...process.env, NO_COLOR: '1'};
    for (const name of VESTREL_SETTINGS) delete this.env[name];
    this.violations = [];
    this.databasesLost = 0;
    this.serverKills = 0;
    this.duplicates = [];
    this.missing = [];
    this.results = [];
    this.healthz = {count: 0, failed: 0, slowest: 0, slowestAt: null};
    this.apiJobs = {count: 0, failed: 0, slowest: 0};
    this.webGenerations = {started: 0, completed: 0, failed: 0, refused: 0};
    this.currentRun = 'set-up';
    this.share = path.join(this.work, 'graphics');
    this.standinState = path.join(this.work, 'standin');
    this.workers = [];
    this.workerWaiters = [];
    this.farm = new FarmRecord(this);
  }

  violation(run, text, logTail = null) {
    if (this.tornDown !== undefined) return;
    this.violations.push({run, text, logTail});
    process.stderr.write(`chaos: run ${run}: ${text}\n`);
  }

  async setUp() {
    const password = crypto.randomBytes(18).toString('hex');
    const output = path.join(this.work, 'renders');
    fs.mkdirSync(output);
    fs.writeFileSync(path.join(this.work, '.env'), [
      '# Written by the chaos run; removed when it ends.',
      'NAS_USER=chaos',
      `NAS_PASS=${password}`,
      "NAS_FILE='/Team Folder/Broadcast/Schedule.osheet'",
      `OUTPUT_FOLDER='${output}'`,
      "TEMPLATE_DOUBLE_SRC='file://$GRAPHICS_SHARE/Templates/double.aep'",
      "TEMPLATE_SINGLE_SRC='file://$GRAPHICS_SHARE/Templates/single.aep'",
      'TEMPLATE_COMPOSITION=MAIN',
      'TEMPLATE_OUTPUT_MODULE=Lossless',
      'TEMPLATE_OUTPUT_EXT=mp4',
      'SKIP_EXISTING_JOBS=true',
      `NEXRENDER_TIMEOUT=${RENDER_TIMEOUT_S}`,
      // Web mode's controller with limits short enough for the run to see them at work.
      `FARM_POLL_ACTIVE=${FARM_POLL_S}`,
      `FARM_POLL_IDLE=${FARM_POLL_S}`,
      `FARM_STALL_AFTER=${STALL_AFTER_MIN}`,
      `FARM_RETRIES=${RETRIES}`,
      `FARM_RETRY_DELAY=${RETRY_DELAY_S}`,
      'WEB_BIND=127.0.0.1',
      'WEB_PORT=0',
      `WEB_PASSWORD=${this.webPassword}`,
      // The web line tells the chaos run when the dashboard accepts connections.
      'VESTREL_LOG=info,vestrel::web=debug',
      'VESTREL_LOG_STYLE=never',
      'VESTREL_PROGRESS=off',
      '',
    ].join('\n'), {mode: 0o600});

    // The graphics share the workers fetch the sample's assets from ("$GRAPHICS_SHARE" in its links).
    const made = new Child('make_sample_schedule.py', 'python3',
      [path.join(ROOT, 'demo/make_sample_schedule.py'), '--graphics', this.share],
      {cwd: this.work, env: this.env, logFile: path.join(this.logs, 'graphics.log')});
    const madeHow = await made.ended;
    if (madeHow.code !== 0) throw new Error(`the graphics share was not made:\n${made.stderr}`);
    fs.mkdirSync(this.standinState);

    await this.startNas();
    await this.startRenderServer();
    for (let i = 0; i < WORKERS; i++) await this.startWorker(i);
    fs.appendFileSync(path.join(this.work, '.env'),
      `NAS_FQDN=http://127.0.0.1:${this.nas.port}\nNEXRENDER_API_URL=http://127.0.0.1:${this.render.port}/api/v1/jobs\n`);

    // The sheet's documents, as a run with skipping off would submit them.
    const dry = new Child('vestrel --dry-run', this.options.vestrel, ['--dry-run'], {
      cwd: this.work, env: {...this.env, SKIP_EXISTING_JOBS: 'false', NAS_USER: 'chaos.dry-run'},
      logFile: path.join(this.logs, 'dry-run.log'), stdout: 'pipe'});
    let out = '';
    dry.child.stdout.setEncoding('utf8');
    dry.child.stdout.on('data', (chunk) => (out += chunk));
    const how = await dry.ended;
    if (how.code !== 0) throw new Error(`vestrel --dry-run ended with ${JSON.stringify(how)}:\n${dry.stderr}`);
    this.expected = new Map();
    this.documentsByName = new Map();
    for (const line of out.split('\n').filter((l) => l !== '')) {
      const job = JSON.parse(line);
      this.expected.set(documentKey(job), outputName(job));
      this.documentsByName.set(outputName(job), [...(this.documentsByName.get(outputName(job)) ?? []),
        {key: documentKey(job), document: job}]);
    }
    this.jobCount = out.split('\n').filter((l) => l !== '').length;
    if (this.expected.size !== this.jobCount) {
      throw new Error(`the sheet's ${this.jobCount} documents hold only ${this.expected.size} different jobs`);
    }

    await this.startWeb();
    this.poller = this.poll();
    this.farmWatch = this.farm.watch();
  }

  // The sheet's document a record holds (its key), or null for a record that holds none.
  documentOf(record) {
    const candidates = this.documentsByName.get(outputName(record)) ?? [];
    return candidates.find(({document}) => holds(record, document))?.key ?? null;
  }

  // Worker i ("render-<i+1>"), rendering through the stand-in, which counts each job's renders in
  // one folder for both; with `fails`, the first render of each job fails.
  async startWorker(i, {fails = 0} = {}) {
    const name = `render-${i + 1}`;
    const env = {...this.env, GRAPHICS_SHARE: this.share, VESTREL_STANDIN_STATE: this.standinState};
    if (fails > 0) env.VESTREL_STANDIN_FAILS = String(fails);
    const worker = await startPeer(`worker ${name}`, 'nexrender_worker.js', [
      '--host', `http://127.0.0.1:${this.render.port}`, '--name', name, '--polling', String(WORKER_POLLING_MS),
      '--clip', '64x36:1',
    ], {cwd: this.work, env, logFile: path.join(this.logs, `${name}.log`), ready: 'READY'});
    worker.index = i;
    worker.workerName = name;
    worker.fails = fails;
    worker.busy = null;
    let partial = '';
    worker.onStderr = (chunk) => {
      partial += chunk;
      const lines = partial.split('\n');
      partial = lines.pop();
      for (const line of lines) this.workerLine(worker, line);
    };
    this.workers[i] = worker;
    this.watchPeer(worker);
    return worker;
  }

  // One line of a worker's log: "[render-1] [<uid>] <what the worker does>".
  workerLine(worker, line) {
    const match = /^\[[^\]]+\] \[([^\]\s]+)\] (.*)$/.exec(line);
    if (match === null) {
      if (/the worker stopped/.test(line)) worker.busy = null;
      return;
    }
    const [, uid, text] = match;
    let event = null;
    if (text.startsWith('setting up job')) worker.busy = uid;
    else if (text.startsWith('rendering job')) {
      this.farm.count(this.farm.renders, uid);
      const job = this.farm.jobs.get(uid);
      if (job?.finishedAt != null) job.rendersAfterFinish++;
      event = 'render';
    } else if (text.startsWith('applying postrender actions')) {
      this.farm.count(this.farm.clips, uid);
      event = 'finishing';
    } else if (text.startsWith('rendering reached an error')) {
      event = 'failed';
    } else if (/^(cleaning up|error occurred|error while updating)/.test(text)) {
      worker.busy = null;
    }
    if (event === null) return;
    this.workerWaiters = this.workerWaiters.filter((waiter) => {
      if (waiter.event !== event || (waiter.worker !== undefined && waiter.worker !== worker)) return true;
      waiter.resolve({worker, uid});
      return false;
    });
  }

  // The next time a worker (`worker`, or any) does `event` to a job, or null after `timeoutMs`.
  workerEvent(event, timeoutMs, worker = undefined) {
    return new Promise((resolve) => {
      const waiter = {event, worker, resolve};
      this.workerWaiters.push(waiter);
      setTimeout(() => {
        this.workerWaiters = this.workerWaiters.filter((w) => w !== waiter);
        resolve(null);
      }, timeoutMs);
    });
  }

  // Resolves once `worker` holds no job, or after `timeoutMs` (false).
  async workerIdle(worker, timeoutMs) {
    const deadline = performance.now() + timeoutMs;
    while (worker.busy !== null && performance.now() < deadline) await sleep(50);
    return worker.busy === null;
  }

  // Ends worker i in order and starts it again, with `fails` for its stand-in.
  async replaceWorker(i, fails) {
    const worker = this.workers[i];
    await worker.end();
    await this.startWorker(i, {fails});
  }

  async startNas(port = 0) {
    this.nas = await startPeer('fake NAS', 'fake_nas.js', [
      '--env-file', path.join(this.work, '.env'), '--workbook', path.join(ROOT, 'demo/sample-schedule.xlsx'),
      '--record', this.nasRecord, '--tagged-accounts', '--port', String(port),
    ], {cwd: this.work, env: this.env, logFile: path.join(this.logs, 'fake-nas.log')});
    this.watchPeer(this.nas);
  }

  async startRenderServer(port = 0) {
    this.render = await startPeer('render server', 'nexrender_server.js',
      ['--quiet', '--database', this.database, '--port', String(port)],
      {cwd: this.work, env: this.env, logFile: path.join(this.logs, 'render-server.log')});
    this.watchPeer(this.render);
  }

  watchPeer(peer) {
    peer.ended.then((how) => {
      if (!peer.expected && !this.finishing) {
        this.violation(this.currentRun, `the ${peer.name} ended by itself (${JSON.stringify(how)})`,
          peer.stderr.slice(-1500));
      }
    });
  }

  async startWeb() {
    // AddressSanitizer keeps freed memory aside (256 MB of it by default) to catch a use after
    // free, so its resident memory grows for as long as it serves whatever the program does. A small
    // quarantine keeps the growth of the program's own memory what the ratio measures.
    const env = {...this.env};
    if (this.options.sanitized && !/quarantine_size_mb/.test(env.ASAN_OPTIONS ?? '')) {
      env.ASAN_OPTIONS = [env.ASAN_OPTIONS, 'quarantine_size_mb=4'].filter(Boolean).join(':');
    }
    this.web = new Child('vestrel --web', this.options.vestrel, ['--web'],
      {cwd: this.work, env, logFile: path.join(this.logs, 'web.log')});
    const port = await new Promise((resolve) => {
      let seen = '';
      this.web.onStderr = (chunk) => {
        seen += chunk;
        const match = /Accepting connections on port (\d+)/.exec(seen);
        if (match) resolve(Number(match[1]));
      };
      this.web.ended.then(() => resolve(null));
      setTimeout(() => resolve(null), 60000);
    });
    if (port === null) throw new Error(`vestrel --web did not start:\n${this.web.stderr.slice(-2000)}`);
    this.webPort = port;
    this.web.onStderr = null;
    this.web.ended.then((how) => {
      if (!this.web.expected) this.violation(this.currentRun, `web mode exited (${JSON.stringify(how)})`,
        this.web.stderr.slice(-2000));
    });
  }

  webHeaders() {
    const origin = `http://127.0.0.1:${this.webPort}`;
    return {
      Authorization: `Basic ${Buffer.from(`vestrel:${this.webPassword}`).toString('base64')}`,
      Origin: origin,
      Referer: `${origin}/`,
      'Sec-Fetch-Site': 'same-origin',
      'Sec-Fetch-Mode': 'cors',
    };
  }

  // The dashboard's two reads, a few times a second each, one request of each in flight at most.
  async poll() {
    const one = async (target, headers, tally, bound) => {
      while (!this.finishing) {
        const began = performance.now();
        const answer = await request(this.webPort, 'GET', target, {headers, timeoutMs: 10000});
        tally.count++;
        const ok = answer.status === 200 || (target === '/api/jobs' && answer.status === 500);
        if (!ok) tally.failed++;
        if (answer.ms > tally.slowest) {
          tally.slowest = answer.ms;
          tally.slowestAt = this.currentRun;
        }
        if (bound !== null && !this.finishing && (!ok || answer.ms > bound)) {
          this.violation(this.currentRun, `GET ${target} took ${answer.ms.toFixed(0)} ms: ` +
            `${answer.error ?? `status ${answer.status}`}`);
        }
        await sleep(Math.max(0, POLL_INTERVAL_MS - (performance.now() - began)));
      }
    };
    await Promise.all([
      one('/healthz', {}, this.healthz, HEALTHZ_BOUND_MS),
      one('/api/jobs', {Authorization: this.webHeaders().Authorization}, this.apiJobs, null),
    ]);
  }

  webRss() {
    const status = fs.readFileSync(`/proc/${this.web.pid}/status`, 'utf8');
    return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
  }

  // Web mode's generation runs that have ended, from its log.
  webGenerationsEnded() {
    const completed = (this.web.stderr.match(/Generation completed/g) ?? []).length;
    const failed = (this.web.stderr.match(/Generation failed/g) ?? []).length;
    return {completed, failed};
  }

  async webIdle(boundMs) {
    const deadline = performance.now() + boundMs;
    for (;;) {
      const {completed, failed} = this.webGenerationsEnded();
      if (completed + failed >= this.webGenerations.started) return true;
      if (performance.now() > deadline || !this.web.running) return false;
      await sleep(100);
    }
  }

  async renderJobs() {
    const answer = await request(this.render.port, 'GET', '/api/v1/jobs', {timeoutMs: 10000});
    if (answer.status !== 200) throw new Error(`the render server's job list: ${answer.error ?? answer.status}`);
    return JSON.parse(answer.body);
  }

  // The longest a run may take: every request it makes at its own bound (the NAS's 30 s, the
  // render server's NEXRENDER_TIMEOUT; a submission for each job the server lacks), a run of web
  // mode's in front of it when a Generate click got the lock first (which may submit every job),
  // the window of a stopped peer, and a margin.
  boundMs(plan) {
    const requests = (submissions) => NAS_REQUESTS * NAS_TIMEOUT_S +
      (RENDER_REQUESTS_BESIDES_JOBS + submissions) * RENDER_TIMEOUT_S;
    const lockWait = plan.kind === 'generate' ? requests(this.jobCount) : 0;
    return (requests(plan.missing ?? this.jobCount) + lockWait + plan.windowMs / 1000 + MARGIN_S) * 1000;
  }

  // The kind of run `run`'s fault: the runs come in blocks of as many runs as there are kinds, each
  // block every kind once in an order drawn from the seed, so that a short run meets each kind.
  kindOf(run) {
    const block = Math.floor((run - 1) / KINDS.length);
    const random = runStream(this.options.seed, `kinds/${block}`);
    const order = [...KINDS];
    for (let i = order.length - 1; i > 0; i--) {
      const j = Math.floor(random() * (i + 1));
      [order[i], order[j]] = [order[j], order[i]];
    }
    return order[(run - 1) % KINDS.length];
  }

  // Everything a run's fault needs, drawn before the run starts, in a fixed order.
  plan(run) {
    const random = runStream(this.options.seed, run);
    random();  // the draw that chose the kind before the kinds came in blocks
    const plan = {
      run,
      kind: this.kindOf(run),
      // The moment: a fraction of the log lines the run is expected to write, plus up to 20 ms.
      at: random(),
      jitterMs: Math.round(random() * 20),
      stopMs: Math.round(500 + random() * 5500),
      call: pick(random, NAS_CALLS),
      dsmError: pick(random, DSM_ERRORS),
      drop: random(),  // the share of the held jobs removed before the run, so it has work to do
      dropDraw: runStream(this.options.seed + 1, run),
      // A Generate click comes in half the runs just before the run starts, so that the run
      // finds the lock taken and waits for web mode's run.
      early: random() < 0.5,
      // How long a stopped worker stays stopped after web mode has queued its job again as lost.
      continueMs: Math.round(500 + random() * 2500),
    };
    plan.windowMs = plan.kind.endsWith('-stop') ? plan.stopMs : 0;
    if (plan.kind === 'nas-error') plan.mode = `fail:${plan.dsmError}`;
    if (plan.kind === 'nas-500') plan.mode = 'status:500';
    if (plan.kind === 'nas-cut') plan.mode = 'cut-body';
    return plan;
  }

  describe(plan) {
    switch (plan.kind) {
      case 'render-stop':
      case 'nas-stop': return `${plan.kind} ${seconds(plan.stopMs)} at line ${plan.atLine}`;
      case 'nas-error':
      case 'nas-500':
      case 'nas-cut': return `${plan.kind} (${plan.call}=${plan.mode})`;
      case 'none': return 'none';
      case 'generate': return plan.early ? `generate just before the run` : `generate at line ${plan.atLine}`;
      case 'worker-kill':
      case 'worker-stop':
      case 'render-fail':
      case 'finish-kill': return `${plan.kind} from line ${plan.atLine}`;
      default: return `${plan.kind} at line ${plan.atLine}`;
    }
  }

  // Removes a share of the held jobs that have ended (as an operator's Cleanup would), so that the
  // run submits. Jobs the workers hold stay: a worker whose job is deleted under it fails as a whole.
  async dropJobs(plan) {
    const order = (job) => `${outputName(job)}\u0000${job.uid}`;
    const jobs = (await this.renderJobs()).sort((a, b) => (order(a) < order(b) ? -1 : 1));
    let dropped = 0;
    for (const job of jobs) {
      if (plan.dropDraw() >= plan.drop) continue;
      if (job.state !== 'finished' && job.state !== 'error') continue;
      this.farm.removed.add(job.uid);
      const answer = await request(this.render.port, 'DELETE', `/api/v1/jobs/${encodeURIComponent(job.uid)}`);
      if (answer.status !== 200) throw new Error(`removing job ${job.uid}: ${answer.error ?? answer.status}`);
      dropped++;
    }
    return dropped;
  }

  async restart(kind) {
    if (kind === 'render-kill') {
      const {port} = this.render;
      this.render.expected = true;
      this.render.signal('SIGKILL');
      await this.render.ended;
      // The server's disk store rewrites its file in place after every change: killed in the
      // middle, it leaves a file it cannot read back. That is the peer's loss, not the program's;
      // the server starts again empty, and the runs after it submit the jobs again.
      try {
        if (fs.existsSync(this.database)) JSON.parse(fs.readFileSync(this.database, 'utf8') || '[]');
      } catch {
        this.databasesLost++;
        this.farm.lostAll();
        fs.writeFileSync(this.database, '[]');
      }
      this.serverKills++;
      this.farm.serverRestarted = true;
      await this.startRenderServer(port);
      this.farm.extendDeadlines();
    } else {
      const {port} = this.nas;
      this.nas.expected = true;
      this.nas.signal('SIGKILL');
      await this.nas.ended;
      await this.startNas(port);
    }
  }

  // Injects the fault of `plan` into `child` (the run) at its moment; resolves when the fault is
  // over (a stopped peer continued, a killed one listening again).
  async inject(plan, child) {
    await child.lineWritten(plan.atLine);
    await sleep(plan.jitterMs);
    plan.landed = child.running;
    switch (plan.kind) {
      case 'render-kill':
      case 'nas-kill':
        await this.restart(plan.kind);
        break;
      case 'render-stop':
      case 'nas-stop': {
        const peer = plan.kind === 'render-stop' ? this.render : this.nas;
        peer.signal('SIGSTOP');
        await sleep(plan.stopMs);
        peer.signal('SIGCONT');
        if (plan.kind === 'render-stop') this.farm.extendDeadlines();
        break;
      }
      case 'worker-kill':
      case 'worker-stop':
      case 'render-fail':
      case 'finish-kill':
        await this.injectFarm(plan);
        break;
      case 'sigterm':
        plan.signalled = child.running;
        child.signal('SIGTERM');
        break;
      case 'generate':
        await this.clickGenerate(plan);
        break;
      default:
        break;
    }
  }

  // A fault of the farm, at the next render from the run's moment on: the worker that holds it
  // killed and started again, or stopped until web mode has queued its job again as lost; the
  // render server killed as a render finishes (its postrender actions begun, the job not yet
  // reported finished); or a worker replaced by one whose renders fail once, until one has.
  // `plan.landed` says whether it hit a render.
  async injectFarm(plan) {
    plan.landed = false;
    if (plan.kind === 'render-fail') {
      const worker = this.workers[1];
      await this.workerIdle(worker, RENDER_WAIT_MS);
      await this.replaceWorker(1, 1);
      const hit = await this.workerEvent('failed', RENDER_WAIT_MS, this.workers[1]);
      plan.landed = hit !== null;
      plan.hit = hit?.uid;
      if (!(await this.workerIdle(this.workers[1], RENDER_WAIT_MS))) this.farm.extendDeadlines();
      await this.replaceWorker(1, 0);
      return;
    }
    const hit = await this.workerEvent(plan.kind === 'finish-kill' ? 'finishing' : 'render', RENDER_WAIT_MS);
    if (hit === null) return;
    plan.landed = true;
    plan.hit = hit.uid;
    const {worker} = hit;
    if (plan.kind === 'finish-kill') {
      await this.restart('render-kill');
      return;
    }
    if (plan.kind === 'worker-kill') {
      worker.expected = true;
      worker.signal('SIGKILL');
      await worker.ended;
      await this.startWorker(worker.index, {fails: worker.fails});
      this.farm.extendDeadlines();
      return;
    }
    // Stopped past the stall limit: web mode must queue the job again as lost meanwhile.
    const stoppedAt = performance.now();
    worker.signal('SIGSTOP');
    const requeued = new RegExp(`Requeued lost job ${hit.uid} `);
    const deadline = stoppedAt + (STALL_S + 4 * FARM_POLL_S + MARGIN_S) * 1000;
    while (!requeued.test(this.web.stderr) && performance.now() < deadline && this.web.running) await sleep(200);
    plan.requeuedLost = requeued.test(this.web.stderr);
    plan.stoppedFor = performance.now() - stoppedAt;
    if (!plan.requeuedLost && this.farm.jobs.get(hit.uid)?.state !== undefined && !this.farm.removed.has(hit.uid)) {
      this.violation(plan.run, `worker ${worker.workerName} stopped for ${seconds(plan.stoppedFor)} holding ` +
        `${hit.uid}, which web mode did not queue again as lost (FARM_STALL_AFTER=${STALL_AFTER_MIN})`);
    }
    await sleep(plan.continueMs);
    plan.stoppedFor = performance.now() - stoppedAt;
    worker.signal('SIGCONT');
    this.farm.extendDeadlines();
  }

  async clickGenerate(plan) {
    const answer = await request(this.webPort, 'POST', '/api/generate', {headers: this.webHeaders()});
    plan.generate = answer.status ?? answer.error;
    if (answer.status === 202) this.webGenerations.started++;
    else this.webGenerations.refused++;
    if (answer.status !== 202 && answer.status !== 429) {
      this.violation(plan.run, `POST /api/generate answered ${answer.error ?? `${answer.status} ${answer.body}`}`);
    }
  }

  async setNasFault(call, mode) {
    const answer = await request(this.nas.port, 'POST', '/__control',
      {headers: {'Content-Type': 'application/json'}, body: JSON.stringify({faults: {[call]: mode}})});
    if (answer.status !== 204) throw new Error(`the fake NAS refused a fault: ${answer.error ?? answer.status}`);
  }

  async oneRun(plan) {
    const tag = `run-${plan.run}`;
    plan.dropped = plan.run === 'final' ? 0 : await this.dropJobs(plan);
    if (plan.mode) await this.setNasFault(plan.call, plan.mode);
    // A run writes a few lines of its own, one for each job it finds held and two for each it
    // submits.
    const listed = await this.renderJobs();
    const held = new Set(listed.map((job) => this.documentOf(job)));
    const missing = [...this.expected.keys()].filter((key) => !held.has(key)).length;
    // What skipping must leave alone: the jobs finished when the run starts.
    const finished = new Set(listed.filter((job) => job.state === 'finished').map(outputName));
    const kills = this.serverKills;
    plan.missing = missing;
    const expectedLines = this.ownLines + (this.jobCount - missing) + 2 * missing;
    plan.atLine = 1 + Math.floor(plan.at * expectedLines);
    const logFile = path.join(this.logs, `${tag}.log`);
    const early = plan.kind === 'generate' && plan.early;
    if (early) {
      await this.clickGenerate(plan);
      await sleep(plan.jitterMs);
    }
    const began = performance.now();
    const child = new Child(`run ${plan.run}`, this.options.vestrel, [],
      {cwd: this.work, env: {...this.env, NAS_USER: `chaos.${tag}`}, logFile});
    this.runChild = child;
    const bound = this.boundMs(plan);
    const killer = setTimeout(() => {
      plan.overran = true;
      child.signal('SIGKILL');
    }, bound);
    const timed = !early && !['nas-error', 'nas-500', 'nas-cut', 'none'].includes(plan.kind);
    const fault = timed ? this.inject(plan, child) : null;
    if (early) plan.landed = true;
    const how = await child.ended;
    const ms = performance.now() - began;
    clearTimeout(killer);
    if (fault !== null) await fault;
    if (plan.mode) await this.setNasFault(plan.call, null);
    const result = {plan, how, ms, bound, stderr: child.stderr, tag};
    this.check(result);
    // A render server killed meanwhile may have lost its jobs: then they are submitted again.
    if (this.serverKills === kills) {
      const again = [...child.stderr.matchAll(/Job submitted: (\S+) \(UID: /g)].map((m) => m[1]).filter((n) => finished.has(n));
      if (again.length > 0) {
        this.violation(plan.run, `${this.describe(plan)}: submitted ${again.length} jobs again that were finished ` +
          `on the render server when it started: ${again.slice(0, 3).join(', ')}`);
      }
    }
    this.results.push(result);
    return result;
  }

  // The invariants of one run.
  check(result) {
    const {plan, how, ms, bound, stderr, tag} = result;
    const {logLines, report} = readLog(stderr);
    // A run logs out last, whatever ended it: the line before the logout's says what happened.
    const messages = logLines.map(messageOf);
    while (messages.length > 1 && /^(Session terminated successfully|Logout failed)/.test(messages.at(-1))) messages.pop();
    const last = messages.at(-1) ?? '';
    const tail = stderr.split('\n').slice(-15).join('\n');
    const fail = (text) => this.violation(plan.run, `${this.describe(plan)}: ${text}`, tail);
    result.last = report ?? last;
    if (plan.overran) return fail(`did not end within its bound of ${seconds(bound)}; killed`);
    if (how.signal !== null) return fail(`ended by ${how.signal}, with no exit status; its last line: '${last}'`);
    const status = how.code;
    result.outcome = {0: 'submitted', 1: 'failed', 130: 'stopped', 143: 'stopped'}[status];
    if (result.outcome === undefined) return fail(`exit status ${status}`);
    if (SANITIZER_REPORT.test(stderr)) fail('a sanitizer report on standard error');
    if (ms > bound) fail(`took ${seconds(ms)}, over its bound of ${seconds(bound)}`);
    if (status === 0 && !/^Submitted \d+ jobs\. Exiting\.$/.test(messages.at(-1) ?? '')) fail(`status 0, but its last line is '${last}'`);
    if (status === 1 && (report === null || report.trim() === 'Error:')) fail('status 1 without an error report');
    if (status === 130 || status === 143) {
      if (!(plan.kind === 'sigterm' && plan.signalled) || status !== 143) {
        fail(`status ${status}, but no ${status === 143 ? 'SIGTERM' : 'SIGINT'} was sent`);
      } else if (report === null && !/^Stopped by signal/.test(last)) {
        fail(`stopped, but its last line is '${last}'`);
      }
    }
    if (plan.kind === 'sigterm' && plan.signalled && status === 1) {
      fail('SIGTERM came while it ran, yet it ended with status 1 instead of 143 (or 0)');
    }
    if (['none', 'generate', 'worker-kill', 'worker-stop', 'render-fail'].includes(plan.kind) && status !== 0) {
      fail(`no fault of the run's peers, yet status ${status}`);
    }
    // A run that ends in order, or by a signal, has logged out of the NAS.
    if (status !== 1) {
      const sessions = this.sessionsOf(`chaos.${tag}`);
      const open = sessions.filter((s) => !s.loggedOut);
      if (open.length > 0) fail(`status ${status}, but its NAS session was not logged out`);
    }
  }

  // The sessions of one account, from the fake NAS's record.
  sessionsOf(account) {
    const lines = fs.existsSync(this.nasRecord)
      ? fs.readFileSync(this.nasRecord, 'utf8').split('\n').filter((l) => l !== '').map((l) => JSON.parse(l))
      : [];
    const loggedOut = new Set(lines.filter((l) => l.event === 'logout' && l.ok).map((l) => l.sid));
    return lines.filter((l) => l.event === 'login' && l.account === account)
      .map((l) => ({sid: l.sid, loggedOut: loggedOut.has(l.sid)}));
  }

  async main() {
    const {runs, seed} = this.options;
    const began = performance.now();
    console.log(`chaos: seed ${seed}, ${runs} runs, ${this.options.sanitized ? 'sanitized build' : 'plain build'}` +
      ` (repeat with: scripts/chaos --seed ${seed} --runs ${runs}${this.options.sanitized ? ' --sanitize' : ''})`);
    await this.setUp();
    console.log(`chaos: ${this.jobCount} jobs in the sheet; fake NAS on ${this.nas.port}, render server on ` +
      `${this.render.port}, web mode on ${this.webPort}, in ${this.work}`);

    // The first run fills the empty render server, two lines for each job; the rest of its lines
    // are those every run writes.
    this.ownLines = 0;
    this.currentRun = 0;
    const first = await this.oneRun({run: 0, kind: 'none', at: 0, windowMs: 0, dropDraw: () => 1, drop: 0});
    this.ownLines = Math.max(1, readLog(first.stderr).logLines.length - 2 * this.jobCount);
    console.log(`chaos: run 0 (no fault) took ${seconds(first.ms)} and wrote ${this.ownLines} lines besides its jobs'`);
    // Web mode's memory is measured from after its own first run, which the dashboard starts.
    const click = await request(this.webPort, 'POST', '/api/generate', {headers: this.webHeaders()});
    if (click.status !== 202) throw new Error(`the first Generate click: ${click.error ?? `${click.status} ${click.body}`}`);
    this.webGenerations.started++;
    if (!(await this.webIdle(this.boundMs({kind: 'none', windowMs: 0, missing: this.jobCount})))) {
      throw new Error('web mode\'s first run did not end');
    }
    this.rssFirst = this.webRss();
    const warmAfter = Math.max(1, Math.ceil(runs / 3));

    for (let run = 1; run <= runs && this.web.running; run++) {
      this.currentRun = run;
      const plan = this.plan(run);
      const result = await this.oneRun(plan);
      if (!(await this.webIdle(this.boundMs({kind: 'none', windowMs: 0, missing: this.jobCount})))) {
        this.violation(run, 'web mode\'s generation run did not end within a run\'s bound');
      }
      // Checked after every run: the next run's removals would hide a duplicate.
      await this.checkJobs(run, {missingToo: false});
      let extra = plan.generate !== undefined ? `, Generate: ${plan.generate}` : '';
      if (result.stderr.includes('Waiting for the run in progress to finish')) extra += ', waited for the lock';
      if (FARM_KINDS.includes(plan.kind)) {
        extra += plan.landed ? `, hit ${plan.hit}` : ', no render to hit';
        if (plan.kind === 'worker-stop' && plan.landed) extra += ` (stopped ${seconds(plan.stoppedFor)})`;
      }
      console.log(`chaos: run ${String(run).padStart(3)} ${this.describe(plan).padEnd(34)} ` +
        `${String(result.how.code ?? result.how.signal).padStart(3)} ${seconds(result.ms).padStart(7)}` +
        `  ${plan.missing} missing${extra}, web ${this.webRss()} KiB  | ${(result.last ?? '').split('\n')[0].slice(0, 90)}`);
      if (run === warmAfter) this.rssWarm = {run, kib: this.webRss()};
    }

    this.currentRun = 'final';
    const final = await this.oneRun({run: 'final', kind: 'none', at: 0, windowMs: 0, dropDraw: () => 1, drop: 0});
    console.log(`chaos: final clean run: ${final.how.code ?? final.how.signal}, ${seconds(final.ms)} | ${final.last}`);
    await this.checkJobs('final', {missingToo: true});
    // Every job ends within its bound: the last ones, and those a fault held back, are waited for.
    this.currentRun = 'farm';
    this.farmSettleBegan = performance.now();
    await this.farm.settled();
    this.farmSettleMs = performance.now() - this.farmSettleBegan;
    this.farm.checkEnd();
    await this.checkJobs('farm', {missingToo: true});
    this.rssLast = this.webRss();
    this.finishing = true;
    await this.poller;
    await this.farmWatch;
    const webEnd = await this.web.end(15000);
    if (webEnd.code !== 0) this.violation('end', `web mode ended with ${JSON.stringify(webEnd)} after SIGTERM`);
    if (SANITIZER_REPORT.test(this.web.stderr)) this.violation('end', 'a sanitizer report in web mode\'s standard error',
      this.web.stderr.split('\n').filter((l) => SANITIZER_REPORT.test(l)).slice(0, 5).join('\n'));
    this.checkJournal();
    this.report(performance.now() - began);
    return this.violations.length === 0 ? 0 : 1;
  }

  // Every run in the run journal with the outcome it had, read through `vestrel --runs` (the
  // table an operator reads; it needs no SQLite of node's). Called once every vestrel has ended.
  checkJournal() {
    const dashboard = this.webGenerationsEnded();
    const count = this.results.length + dashboard.completed + dashboard.failed;
    let out;
    try {
      out = execFileSync(this.options.vestrel, ['--runs', String(count + 10)],
        {cwd: this.work, env: this.env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe']});
    } catch (error) {
      this.violation('journal', `vestrel --runs failed: ${error.stderr ?? error.message}`);
      return;
    }
    const row = /^ *(\d+) {2}\d{4}-\d\d-\d\d \d\d:\d\d:\d\d {2}(once|dashboard|dry run) +(\S+) +(\S+) +(\S+) +(\S+)/;
    const runs = out.split('\n').slice(1).map((line) => row.exec(line)).filter(Boolean)
      .map((m) => ({id: Number(m[1]), how: m[2], outcome: m[3], submitted: m[4]})).sort((a, b) => a.id - b.id);
    const once = runs.filter((r) => r.how === 'once');
    if (once.length !== this.results.length) {
      this.violation('journal', `${once.length} one-time runs in the run journal, but ${this.results.length} were made`);
    }
    const expected = {0: ['completed'], 1: ['failed'], 130: ['stopped', 'failed'], 143: ['stopped', 'failed']};
    this.results.forEach((result, i) => {
      const recorded = once[i];
      if (recorded === undefined) return;
      const wanted = result.plan.overran ? ['interrupted'] : (expected[result.how.code] ?? ['?']);
      if (!wanted.includes(recorded.outcome)) {
        this.violation(result.plan.run, `the run journal's run ${recorded.id} is ${recorded.outcome}, ` +
          `but the run ended with ${result.how.code ?? result.how.signal}`);
      }
      const submitted = (result.stderr.match(/Job submitted: /g) ?? []).length;
      if (recorded.outcome === 'completed' && Number(recorded.submitted) !== submitted) {
        this.violation(result.plan.run, `the run journal's run ${recorded.id} submitted ${recorded.submitted} ` +
          `jobs, but its log ${submitted}`);
      }
    });
    const web = runs.filter((r) => r.how === 'dashboard');
    const ended = (outcome) => web.filter((r) => r.outcome === outcome).length;
    if (ended('completed') !== dashboard.completed || ended('failed') !== dashboard.failed || web.length !== dashboard.completed + dashboard.failed) {
      this.violation('journal', `web mode's runs in the run journal: ${ended('completed')} completed, ` +
        `${ended('failed')} failed of ${web.length}; its log: ${dashboard.completed} completed, ${dashboard.failed} failed`);
    }
    this.journalRuns = {once: once.length, dashboard: web.length};
  }

  // The render server's jobs against the sheet's documents: none twice, none that is no document
  // of the sheet, and at the end none missing. A duplicate names the processes that submitted it;
  // once reported, its later copies are removed, so that each run after it is judged on its own.
  async checkJobs(run, {missingToo}) {
    const counts = new Map();
    for (const job of await this.renderJobs()) {
      const key = this.documentOf(job) ?? `stranger ${job.uid}`;
      counts.set(key, [...(counts.get(key) ?? []), job]);
    }
    const duplicates = [];
    const missing = [];
    for (const [key, name] of this.expected) {
      const held = counts.get(key) ?? [];
      if (held.length === 0 && missingToo) missing.push(name);
      if (held.length > 1) {
        duplicates.push(`${name} ${held.length} times: ${this.submittersOf(held)}`);
        for (const job of held.slice(1)) {
          this.farm.removed.add(job.uid);
          await request(this.render.port, 'DELETE', `/api/v1/jobs/${encodeURIComponent(job.uid)}`);
        }
      }
    }
    const listed = (names) => `${names.slice(0, 3).join('; ')}${names.length > 3 ? `; and ${names.length - 3} more` : ''}`;
    if (duplicates.length > 0) {
      this.duplicates.push(...duplicates.map((d) => `run ${run}: ${d}`));
      this.violation(run, `${duplicates.length} jobs on the render server twice or more: ${listed(duplicates)}`);
    }
    if (missing.length > 0) {
      this.missing.push(...missing);
      this.violation(run, `${missing.length} jobs missing on the render server: ${listed(missing)}`);
    }
    const strangers = [...counts].filter(([key]) => !this.expected.has(key)).map(([, jobs]) => outputName(jobs[0]));
    if (strangers.length > 0) this.violation(run, `jobs that are no document of the sheet: ${listed(strangers)}`);
  }

  // Which processes' logs name these uids as submitted.
  submittersOf(jobs) {
    const logs = [...this.results.map((r) => [`run ${r.plan.run}`, r.stderr]), ['web mode', this.web.stderr]];
    return jobs.map((job) => {
      const found = logs.find(([, stderr]) => stderr.includes(`(UID: ${job.uid})`));
      return `${job.uid} by ${found ? found[0] : 'no log'}`;
    }).join(', ');
  }

  report(totalMs) {
    const outcomes = ['submitted', 'failed', 'stopped', 'broken'];
    const table = new Map(KINDS.map((k) => [k, {...Object.fromEntries(outcomes.map((o) => [o, 0])), landed: 0}]));
    for (const r of this.results.filter((x) => typeof x.plan.run === 'number' && x.plan.run > 0)) {
      const counts = table.get(r.plan.kind);
      counts[r.outcome ?? 'broken']++;
      if (r.plan.landed) counts.landed++;
    }
    // "while running": how many of the timed faults came before the run had ended.
    const timed = timedKind;
    const row = (cells) => cells.map((c, i) => (i === 0 ? String(c).padEnd(12) : String(c).padStart(10))).join('');
    if (this.journalRuns) {
      console.log(`chaos: the run journal holds ${this.journalRuns.once} one-time runs and ` +
        `${this.journalRuns.dashboard} of web mode's`);
    }
    console.log('');
    console.log(`${row(['fault', ...outcomes, 'runs'])}  while running`);
    for (const [kind, counts] of table) {
      const total = outcomes.reduce((sum, o) => sum + counts[o], 0);
      console.log(`${row([kind, ...outcomes.map((o) => counts[o]), total])}  ${timed(kind) ? counts.landed : '-'}`);
    }
    const ended = this.webGenerationsEnded();
    const longest = this.results.reduce((a, b) => (b.ms > a.ms ? b : a));
    const warm = this.rssWarm ?? {run: 0, kib: this.rssFirst};
    const ratio = this.rssLast / warm.kib;
    console.log('');
    const waiting = /Waiting for the run in progress to finish/g;
    const waits = (this.web.stderr.match(waiting) ?? []).length;
    const runWaits = this.results.filter((r) => r.stderr.match(waiting)).length;
    console.log(`Generate clicks: ${this.webGenerations.started - 1} accepted during runs, ` +
      `${this.webGenerations.refused} refused; web mode's runs (its first included): ${ended.completed} ` +
      `completed, ${ended.failed} failed, ${waits} waited for the lock; one-time runs that waited: ${runWaits}`);
    if (this.databasesLost > 0) {
      console.log(`render server:   ${this.databasesLost} SIGKILLs cut its database file short (started again empty)`);
    }
    const farm = this.farm.summary();
    console.log(`farm:            ${farm.jobs} jobs seen: ${farm.finished} finished, ${farm.failed} failed after ` +
      `${1 + RETRIES} attempts, ${farm.cleaned} failed and cleaned up by a run, ${farm.unended} not ended ` +
      `(${farm.removed} later removed by the chaos run or lost with the render server); ${farm.lost} queued again as lost, ` +
      `${farm.retries} failures retried; ${farm.renders} renders, ${farm.clips} clips (${farm.twice} jobs with more than one); ` +
      `${this.serverKills} render server kills`);
    if (this.farm.longestEnd !== null) {
      const {ms, bound, name} = this.farm.longestEnd;
      console.log(`longest job:     ${seconds(ms)} to end (${name}; its bound ${seconds(bound)}); the farm settled ` +
        `${seconds(this.farmSettleMs)} after the final run`);
    }
    console.log(`duplicates:      ${this.duplicates.length}`);
    console.log(`missing jobs:    ${this.missing.length}`);
    console.log(`longest run:     ${seconds(longest.ms)} (run ${longest.plan.run}, ${this.describe(longest.plan)}; ` +
      `its bound ${seconds(longest.bound)})`);
    console.log(`slowest /healthz: ${this.healthz.slowest.toFixed(0)} ms of ${this.healthz.count} ` +
      `(run ${this.healthz.slowestAt}); slowest /api/jobs ${this.apiJobs.slowest.toFixed(0)} ms of ${this.apiJobs.count}`);
    console.log(`web mode memory: ${this.rssFirst} KiB after its first run, ${warm.kib} KiB once warm (run ` +
      `${warm.run}), ${this.rssLast} KiB at the end: ${ratio.toFixed(2)}x the warm figure (bound ${MEMORY_RATIO_BOUND}x)`);
    if (ratio > MEMORY_RATIO_BOUND) {
      this.violations.push({run: 'end', text: `web mode's memory grew ${ratio.toFixed(2)}x after its warm-up`});
    }
    console.log(`wall time:       ${seconds(totalMs)}`);
    if (this.violations.length === 0) {
      console.log(`chaos: passed (seed ${this.options.seed})`);
      return;
    }
    console.log('');
    console.log(`chaos: FAILED, ${this.violations.length} broken invariants (seed ${this.options.seed}):`);
    for (const v of this.violations) {
      console.log(`  run ${v.run}: ${v.text}`);
      if (v.logTail) console.log(v.logTail.split('\n').map((l) => `      ${l}`).join('\n'));
    }
    const first = this.violations.find((v) => typeof v.run === 'number');
    const upTo = first ? first.run : this.options.runs;
    console.log(`chaos: repeat with: scripts/chaos --seed ${this.options.seed} --runs ${upTo}` +
      `${this.options.sanitized ? ' --sanitize' : ''}`);
  }

  // Stops everything this run started, by PID, and removes the folder. Once, however many ask.
  tearDown() {
    this.tornDown ??= this.stopAll();
    return this.tornDown;
  }

  async stopAll() {
    this.finishing = true;
    const children = [this.runChild, this.web, ...this.workers, this.render, this.nas].filter((c) => c !== undefined);
    await Promise.all(children.map((c) => c.end()));
    if (this.options.keep) process.stderr.write(`chaos: the logs are kept in ${this.logs}\n`);
    else fs.rmSync(this.work, {recursive: true, force: true});
  }
}

let chaos = null;
let status = 1;
// Ctrl-C reaches the runs and web mode too (the peers are stopped by their PIDs), so what fails
// after it is no finding.
let interrupted = null;
try {
  chaos = new Chaos(parseArgs(process.argv.slice(2)));
  for (const [signal, code] of [['SIGINT', 130], ['SIGTERM', 143]]) {
    process.on(signal, async () => {
      interrupted = code;
      process.stderr.write(`\nchaos: stopped by ${signal} at run ${chaos.currentRun} (seed ${chaos.options.seed})\n`);
      await chaos.tearDown();
      process.exit(code);
    });
  }
  status = await chaos.main();
} catch (error) {
  if (interrupted === null) {
    process.stderr.write(`chaos: ${error.stack ?? error}\n`);
    if (chaos !== null) process.stderr.write(`chaos: at run ${chaos.currentRun}, seed ${chaos.options.seed}\n`);
  }
} finally {
  if (chaos !== null) await chaos.tearDown();
}
process.exit(interrupted ?? status);
