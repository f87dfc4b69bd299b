#!/usr/bin/env node
// A scriptable stand-in for the nexrender render server's job collection, for the faults the
// real server cannot be made to produce: a 500 on the Nth submission, a 2xx without uid or not
// JSON at all, the list as 404 or as an object, a body cut short, and a server that drops the
// connection mid-run and from then on. It records every request so that a test can assert on
// exactly what was sent. Listens on 127.0.0.1 and a port the system picks, then prints
// "PORT <n>" on standard output. It ends when the process that started it is gone.
//
//   node tests/peers/render_standin.js [--config '<json>']
//
// The dashboard tests run it inside their own process instead, as a module:
//   const {RenderStandin, renderJob} = require('./render_standin.js');
//   const standin = await new RenderStandin(config).start();  ... await standin.stop();
// where they also read its record directly and hold the list (see the class).
//
// Every path outside /__ is the job collection, or one job below it when the path goes on
// after the collection path ("/api/v1/jobs" by default, "collection" in the configuration; the
// uid is percent-decoded):
//   GET  collection  the list of jobs           POST collection  a new job, answered as created
//   PUT  .../<uid>   merges the body into it     DELETE .../<uid> removes it
// Configuration (the --config JSON, or PUT /__config with JSON that replaces the keys it names):
//   jobs            the job records the list starts from (accepted submissions are appended)
//   list            an answer that replaces the list's
//   post            an answer that replaces every submission's
//   posts           {"<n>": answer}: the answer to the nth submission (counted from 1)
//   delete          an answer that replaces every delete's
//   put             an answer that replaces every PUT's (a requeue)
//   drop_from_post  n: from the nth submission on, every request to the collection or its jobs
//                   is dropped (the connection closed without an answer)
//   delay_ms        n: every request to the collection or its jobs is answered n ms late, as
//                   by a server under load
//   exit_after_post n: the process exits once it has answered the nth submission, as a server
//                   that dies mid-run: later requests find nothing listening
//   hold            true: list requests wait (recorded) until a configuration sets it false
// An answer: {"status": 500, "body": <text, or any JSON value written as JSON>,
//             "body_base64": <raw bytes>, "content_type": "...", "headers": {...},
//             "drop": true (close without answering),
//             "truncate": true (headers and part of the body, then close),
//             "raw_base64": <bytes written instead of any HTTP answer, then close>,
//             "delay_ms": n (wait that long before answering)}.
// Control, never recorded: GET /__requests (every request so far: method, url, headers, body,
// connection number), GET /__jobs (the current list), PUT /__config.
'use strict';

const http = require('http');

const {exitWithParent} = require('./launcher_support');

// One job record as the render server lists it, for a test's list: the output file name the
// dashboard shows comes from the copy action's output path. Other members (renderProgress,
// executor, error) are taken as given.
function renderJob({uid, state, file, createdAt = null, updatedAt = null, ...members}) {
  const record = {uid, state, template: {composition: 'MAIN'}, ...members};
  if (createdAt !== null) record.createdAt = createdAt;
  if (updatedAt !== null) record.updatedAt = updatedAt;
  if (file !== undefined) {
    record.actions = {
      postrender: [
        {module: '@nexrender/action-encode', output: 'encoded.mp4'},
        {module: '@nexrender/action-copy', output: `D:\\renders\\out\\${file}`},
      ],
    };
  }
  return record;
}

// The list answers a test names with listAnswer: the list itself, a 500, or a 200 whose body is
// not JSON (which vestrel reports as a failure of its own).
const LIST_ANSWERS = {
  'jobs': undefined,
  'status500': {status: 500, body: 'render server failure'},
  'not-json': {status: 200, body: '<html>maintenance</html>', content_type: 'text/html'},
};

function sendJson(res, status, value) {
  const body = Buffer.from(JSON.stringify(value));
  res.writeHead(status, {'Content-Type': 'application/json; charset=utf-8', 'Content-Length': body.length});
  res.end(body);
}

function drop(req) {
  req.socket.destroy();
}

// Answers as `answer` says; `fallback` gives the body when the answer names none.
function sendAnswer(req, res, answer, fallback) {
  if (answer.delay_ms) {
    const {delay_ms: delay, ...rest} = answer;
    setTimeout(() => sendAnswer(req, res, rest, fallback), delay);
    return;
  }
  if (answer.drop) return drop(req);
  if (answer.raw_base64 !== undefined) {
    req.socket.end(Buffer.from(answer.raw_base64, 'base64'), () => req.socket.destroy());
    return;
  }
  const status = answer.status ?? 200;
  let body;
  let contentType = answer.content_type;
  if (answer.body_base64 !== undefined) {
    body = Buffer.from(answer.body_base64, 'base64');
  } else if (typeof answer.body === 'string') {
    body = Buffer.from(answer.body);
    contentType ??= 'text/plain; charset=utf-8';
  } else {
    body = Buffer.from(JSON.stringify(answer.body !== undefined ? answer.body : fallback()));
    contentType ??= 'application/json; charset=utf-8';
  }
  const headers = Object.assign({}, answer.headers || {});
  if (contentType) headers['Content-Type'] = contentType;
  if (answer.truncate) {
    // Promise more than is sent, then hang up: the status and headers arrive, the body never does.
    headers['Content-Length'] = body.length + 64;
    res.writeHead(status, headers);
    res.write(body.subarray(0, Math.floor(body.length / 2)), () => req.socket.destroy());
    return;
  }
  headers['Content-Length'] = body.length;
  res.writeHead(status, headers);
  res.end(body);
}

function decodeUid(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

class RenderStandin {
  constructor(config = {}) {
    this.config = {collection: '/api/v1/jobs', jobs: []};
    this.jobs = [];
    // Every request to the collection or its jobs: {method, url, headers, body, connection}.
    this.requests = [];
    this.posts = 0;
    this.dropping = false;
    this.connections = 0;
    this.nextUid = 1;
    this.held = null;
    this.waiters = [];
    this.configure(config);
    this.server = http.createServer((req, res) => this.receive(req, res));
    this.server.on('connection', (socket) => {
      socket.standinConnection = ++this.connections;
    });
  }

  configure(update) {
    Object.assign(this.config, update);
    if ('drop_from_post' in update) this.dropping = false;
    if (update.jobs !== undefined) this.jobs = JSON.parse(JSON.stringify(update.jobs));
    if ('hold' in update) {
      if (update.hold && !this.held) {
        let release;
        const gate = new Promise((resolve) => (release = resolve));
        this.held = {gate, release};
      } else if (!update.hold && this.held) {
        this.held.release();
        this.held = null;
      }
    }
  }

  // Listens on 127.0.0.1 and a port the system picks.
  async start() {
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    return this;
  }

  get port() {
    return this.server.address().port;
  }

  // The job collection's URL.
  get url() {
    return `http://127.0.0.1:${this.port}${this.config.collection}`;
  }

  async stop() {
    this.release();
    this.server.closeAllConnections();
    await new Promise((resolve) => this.server.close(resolve));
  }

  // For a test in this process: the first configuration again with `jobs` as the list, and no
  // requests recorded.
  reset(jobs = []) {
    this.release();
    this.config = {collection: this.config.collection, jobs: []};
    this.jobs = structuredClone(jobs);
    this.requests = [];
    this.posts = 0;
    this.dropping = false;
  }

  // List requests wait until release() is called.
  hold() {
    this.configure({hold: true});
  }

  release() {
    this.configure({hold: false});
  }

  // One of LIST_ANSWERS in place of the list.
  set listAnswer(name) {
    if (!(name in LIST_ANSWERS)) throw new Error(`no list answer named ${name}`);
    this.configure({list: LIST_ANSWERS[name]});
  }

  // How many requests with this method reached this path (the collection's by default).
  count(method, path = this.config.collection) {
    return this.requests.filter((r) => r.method === method && r.url.split('?')[0] === path).length;
  }

  // The uids of the jobs deletes were asked for, in order.
  deletedUids() {
    const prefix = this.config.collection + '/';
    return this.requests
      .filter((r) => r.method === 'DELETE')
      .map((r) => r.url.split('?')[0])
      .filter((path) => path.startsWith(prefix))
      .map((path) => decodeUid(path.slice(prefix.length)));
  }

  // Resolves once `count` requests with this method and path have arrived.
  waitFor(method, count = 1, path = this.config.collection) {
    return new Promise((resolve) => {
      const check = () => this.count(method, path) >= count;
      if (check()) return resolve();
      this.waiters.push({check, resolve});
    });
  }

  receive(req, res) {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      if (req.url.startsWith('/__')) return this.handleControl(req, res, body);
      this.requests.push({
        method: req.method,
        url: req.url,
        headers: req.headers,
        body: body.toString('utf8'),
        connection: req.socket.standinConnection,
      });
      this.waiters = this.waiters.filter((w) => (w.check() ? (w.resolve(), false) : true));
      if (this.config.delay_ms) return setTimeout(() => this.handleJobs(req, res, body), this.config.delay_ms);
      this.handleJobs(req, res, body);
    });
  }

  handleControl(req, res, body) {
    if (req.method === 'GET' && req.url === '/__requests') return sendJson(res, 200, this.requests);
    if (req.method === 'GET' && req.url === '/__jobs') return sendJson(res, 200, this.jobs);
    if (req.method === 'PUT' && req.url === '/__config') {
      try {
        this.configure(JSON.parse(body.toString('utf8')));
      } catch (err) {
        return sendJson(res, 400, {error: String(err)});
      }
      return sendJson(res, 200, this.config);
    }
    return sendJson(res, 404, {error: 'unknown control request'});
  }

  async handleJobs(req, res, body) {
    const collection = this.config.collection;
    const [pathname] = req.url.split('?');
    const isCollection = pathname === collection;
    const uid = !isCollection && pathname.startsWith(collection + '/') ?
      decodeUid(pathname.slice(collection.length + 1)) : null;

    if (req.method === 'POST' && isCollection) {
      this.posts++;
      if (this.config.drop_from_post !== undefined && this.posts >= this.config.drop_from_post) {
        this.dropping = true;
      }
    }
    if (this.dropping) return drop(req);

    if (isCollection && req.method === 'GET') {
      if (this.held) await this.held.gate;
      return sendAnswer(req, res, this.config.list || {}, () => this.jobs);
    }
    if (isCollection && req.method === 'POST') {
      if (this.config.exit_after_post !== undefined && this.posts >= this.config.exit_after_post) {
        res.on('finish', () => process.exit(0));
      }
      const scripted = (this.config.posts || {})[String(this.posts)] || this.config.post;
      if (scripted) return sendAnswer(req, res, scripted, () => ({}));
      let job;
      try {
        job = JSON.parse(body.toString('utf8'));
      } catch (err) {
        return sendAnswer(req, res, {status: 400, body: `invalid JSON: ${err.message}`});
      }
      const now = new Date().toISOString();
      job = Object.assign({uid: `standin-${this.nextUid++}`}, job, {state: 'queued', createdAt: now, updatedAt: now});
      this.jobs.push(job);
      return sendJson(res, 200, job);
    }
    if (uid !== null && req.method === 'DELETE') {
      const index = this.jobs.findIndex((job) => job.uid === uid);
      if (this.config.delete) return sendAnswer(req, res, this.config.delete, () => ({}));
      if (index >= 0) this.jobs.splice(index, 1);
      return sendJson(res, 200, {id: uid, removed: true});
    }
    if (uid !== null && req.method === 'PUT') {
      if (this.config.put) return sendAnswer(req, res, this.config.put, () => ({}));
      const job = this.jobs.find((job) => job.uid === uid);
      if (!job) return sendJson(res, 404, {error: 'no such job'});
      Object.assign(job, JSON.parse(body.toString('utf8') || '{}'), {updatedAt: new Date().toISOString()});
      return sendJson(res, 200, job);
    }
    if (uid !== null && req.method === 'GET') {
      const job = this.jobs.find((job) => job.uid === uid);
      return job ? sendJson(res, 200, job) : sendJson(res, 404, {error: 'no such job'});
    }
    return sendJson(res, 404, {error: `no route for ${req.method} ${pathname}`});
  }
}

function main(argv) {
  const standin = new RenderStandin();
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--config' && i + 1 < argv.length) {
      standin.configure(JSON.parse(argv[++i]));
    } else {
      process.stderr.write(`render_standin.js: unknown argument ${argv[i]}\n`);
      process.exit(2);
    }
  }
  exitWithParent();
  standin.start().then(() => process.stdout.write(`PORT ${standin.port}\n`));
}

if (require.main === module) main(process.argv.slice(2));

module.exports = {RenderStandin, renderJob};
