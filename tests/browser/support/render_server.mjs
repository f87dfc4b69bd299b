// A render server stand-in for the dashboard tests, run inside the test process: the test sets
// its job list, can hold list requests open, can make the list unreadable or answer it and the
// deletes with 500, and reads back every request it received. It speaks the part of the
// nexrender job API that vestrel uses: GET on the job collection, DELETE on one job below it.
import http from 'node:http';

const COLLECTION = '/api/v1/jobs';

// One render server job record as nexrender lists it: the output file name the dashboard shows
// comes from the copy action's output path. Other members (renderProgress, executor, error) are
// taken as given.
export function renderJob({uid, state, file, createdAt = null, updatedAt = null, ...members}) {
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

export class RenderServer {
  constructor() {
    this.jobs = [];
    // How GET on the collection is answered: 'jobs' (the list), 'status500', or 'not-json'
    // (a 200 whose body is not JSON, which vestrel reports as a failure of its own).
    this.listAnswer = 'jobs';
    this.deleteStatus = 200;
    this.requests = [];  // {method, path}
    this.held = null;
    this.waiters = [];
    this.server = http.createServer((req, res) => this.handle(req, res));
  }

  async start() {
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    return this;
  }

  get url() {
    return `http://127.0.0.1:${this.server.address().port}${COLLECTION}`;
  }

  async stop() {
    this.release();
    this.server.closeAllConnections();
    await new Promise((resolve) => this.server.close(resolve));
  }

  reset(jobs = []) {
    this.release();
    this.jobs = structuredClone(jobs);
    this.listAnswer = 'jobs';
    this.deleteStatus = 200;
    this.requests = [];
  }

  // List requests wait until release() is called.
  hold() {
    let release;
    const gate = new Promise((resolve) => (release = resolve));
    this.held = {gate, release};
  }

  release() {
    if (this.held) this.held.release();
    this.held = null;
  }

  count(method, path = COLLECTION) {
    return this.requests.filter((r) => r.method === method && r.path === path).length;
  }

  deletedUids() {
    const prefix = COLLECTION + '/';
    return this.requests
      .filter((r) => r.method === 'DELETE' && r.path.startsWith(prefix))
      .map((r) => decodeURIComponent(r.path.slice(prefix.length)));
  }

  // Resolves once `count` requests with this method and path have arrived.
  waitFor(method, count = 1, path = COLLECTION) {
    return new Promise((resolve) => {
      const check = () => this.count(method, path) >= count;
      if (check()) return resolve();
      this.waiters.push({check, resolve});
    });
  }

  async handle(req, res) {
    const path = new URL(req.url, 'http://stand-in').pathname;
    this.requests.push({method: req.method, path});
    this.waiters = this.waiters.filter((w) => (w.check() ? (w.resolve(), false) : true));
    req.resume();

    if (req.method === 'GET' && path === COLLECTION) {
      if (this.held) await this.held.gate;
      if (this.listAnswer === 'status500') return send(res, 500, 'text/plain', 'render server failure');
      if (this.listAnswer === 'not-json') return send(res, 200, 'text/html', '<html>maintenance</html>');
      return send(res, 200, 'application/json', JSON.stringify(this.jobs));
    }
    if (req.method === 'DELETE' && path.startsWith(COLLECTION + '/')) {
      if (this.deleteStatus !== 200) return send(res, this.deleteStatus, 'text/plain', 'cannot delete');
      const uid = decodeURIComponent(path.slice(COLLECTION.length + 1));
      this.jobs = this.jobs.filter((job) => job.uid !== uid);
      return send(res, 200, 'application/json', '{}');
    }
    send(res, 404, 'text/plain', 'not found');
  }
}

function send(res, status, type, body) {
  res.writeHead(status, {'content-type': type, 'content-length': Buffer.byteLength(body)});
  res.end(body);
}
