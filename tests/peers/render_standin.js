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
// Every path outside /__ is the job collection, or one job below it when the path goes on
// after the collection path ("/api/v1/jobs" by default, "collection" in the configuration):
//   GET  collection  the list of jobs           POST collection  a new job, answered as created
//   PUT  .../<uid>   merges the body into it     DELETE .../<uid> removes it
// Configuration (the --config JSON, or PUT /__config with JSON that replaces the keys it names):
//   jobs            the job records the list starts from (accepted submissions are appended)
//   list            an answer that replaces the list's
//   post            an answer that replaces every submission's
//   posts           {"<n>": answer}: the answer to the nth submission (counted from 1)
//   delete          an answer that replaces every delete's
//   drop_from_post  n: from the nth submission on, every request to the collection or its jobs
//                   is dropped (the connection closed without an answer)
//   delay_ms        n: every request to the collection or its jobs is answered n ms late, as
//                   by a server under load
//   exit_after_post n: the process exits once it has answered the nth submission, as a server
//                   that dies mid-run: later requests find nothing listening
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

const state = {
  config: {collection: '/api/v1/jobs', jobs: []},
  jobs: [],
  requests: [],
  posts: 0,
  dropping: false,
  connections: 0,
  nextUid: 1,
};

function configure(update) {
  Object.assign(state.config, update);
  if ('drop_from_post' in update) state.dropping = false;
  if (update.jobs !== undefined) state.jobs = JSON.parse(JSON.stringify(update.jobs));
}

function parseArgs(argv) {
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--config' && i + 1 < argv.length) {
      configure(JSON.parse(argv[++i]));
    } else {
      process.stderr.write(`render_standin.js: unknown argument ${argv[i]}\n`);
      process.exit(2);
    }
  }
}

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

function handleControl(req, res, body) {
  if (req.method === 'GET' && req.url === '/__requests') return sendJson(res, 200, state.requests);
  if (req.method === 'GET' && req.url === '/__jobs') return sendJson(res, 200, state.jobs);
  if (req.method === 'PUT' && req.url === '/__config') {
    try {
      configure(JSON.parse(body.toString('utf8')));
    } catch (err) {
      return sendJson(res, 400, {error: String(err)});
    }
    return sendJson(res, 200, state.config);
  }
  return sendJson(res, 404, {error: 'unknown control request'});
}

function handleJobs(req, res, body) {
  const collection = state.config.collection;
  const [pathname] = req.url.split('?');
  const isCollection = pathname === collection;
  const uid = !isCollection && pathname.startsWith(collection + '/') ? pathname.slice(collection.length + 1) : null;

  if (req.method === 'POST' && isCollection) {
    state.posts++;
    if (state.config.drop_from_post !== undefined && state.posts >= state.config.drop_from_post) {
      state.dropping = true;
    }
  }
  if (state.dropping) return drop(req);

  if (isCollection && req.method === 'GET') {
    return sendAnswer(req, res, state.config.list || {}, () => state.jobs);
  }
  if (isCollection && req.method === 'POST') {
    if (state.config.exit_after_post !== undefined && state.posts >= state.config.exit_after_post) {
      res.on('finish', () => process.exit(0));
    }
    const scripted = (state.config.posts || {})[String(state.posts)] || state.config.post;
    if (scripted) return sendAnswer(req, res, scripted, () => ({}));
    let job;
    try {
      job = JSON.parse(body.toString('utf8'));
    } catch (err) {
      return sendAnswer(req, res, {status: 400, body: `invalid JSON: ${err.message}`});
    }
    const now = new Date().toISOString();
    job = Object.assign({uid: `standin-${state.nextUid++}`}, job, {state: 'queued', createdAt: now, updatedAt: now});
    state.jobs.push(job);
    return sendJson(res, 200, job);
  }
  if (uid !== null && req.method === 'DELETE') {
    const index = state.jobs.findIndex(job => job.uid === uid);
    if (state.config.delete) return sendAnswer(req, res, state.config.delete, () => ({}));
    if (index >= 0) state.jobs.splice(index, 1);
    return sendJson(res, 200, {id: uid, removed: true});
  }
  if (uid !== null && req.method === 'PUT') {
    const job = state.jobs.find(job => job.uid === uid);
    if (!job) return sendJson(res, 404, {error: 'no such job'});
    Object.assign(job, JSON.parse(body.toString('utf8') || '{}'), {updatedAt: new Date().toISOString()});
    return sendJson(res, 200, job);
  }
  if (uid !== null && req.method === 'GET') {
    const job = state.jobs.find(job => job.uid === uid);
    return job ? sendJson(res, 200, job) : sendJson(res, 404, {error: 'no such job'});
  }
  return sendJson(res, 404, {error: `no route for ${req.method} ${pathname}`});
}

parseArgs(process.argv.slice(2));

const parent = process.ppid;
setInterval(() => process.ppid !== parent && process.exit(0), 500).unref();

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', chunk => chunks.push(chunk));
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    if (req.url.startsWith('/__')) return handleControl(req, res, body);
    state.requests.push({
      method: req.method,
      url: req.url,
      headers: req.headers,
      body: body.toString('utf8'),
      connection: req.socket.standinConnection,
    });
    if (state.config.delay_ms) return setTimeout(() => handleJobs(req, res, body), state.config.delay_ms);
    handleJobs(req, res, body);
  });
});
server.on('connection', socket => {
  socket.standinConnection = ++state.connections;
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`PORT ${server.address().port}\n`);
});
