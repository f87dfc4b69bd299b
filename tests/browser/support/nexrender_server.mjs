// The real nexrender render server (npm @nexrender/server, through tests/peers/nexrender_server.js)
// for the dashboard tests that need its own answers: the test submits jobs and moves them through
// the states a worker reports, with the same PUT a worker sends. It listens on 127.0.0.1 and a
// port the system picks; stop() ends it by its PID.
import {spawn} from 'node:child_process';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const LAUNCHER = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../peers/nexrender_server.js');
const COLLECTION = '/api/v1/jobs';

// A job document as Vestrel posts one, rendering to D:\renders\out\<file>.
export function farmJob(file) {
  return {
    template: {src: 'file:///templates/double.aep', composition: 'MAIN', outputModule: 'Lossless', outputExt: 'mov'},
    assets: [{type: 'data', layerName: 'TIME', property: 'Source Text', value: '19:30'}],
    actions: {
      postrender: [
        {module: '@nexrender/action-encode', preset: 'mp4', output: 'encoded.mp4'},
        {module: '@nexrender/action-copy', input: 'encoded.mp4', output: `D:\\renders\\out\\${file}`},
      ],
    },
  };
}

export class NexrenderServer {
  constructor(child, port) {
    this.child = child;
    this.port = port;
    this.exited = new Promise((resolve) => child.once('exit', resolve));
  }

  static async start() {
    const child = spawn(process.execPath, [LAUNCHER, '--quiet'], {stdio: ['ignore', 'pipe', 'pipe']});
    let stderr = '';
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => (stderr += chunk));
    const port = await new Promise((resolve, reject) => {
      let out = '';
      child.stdout.setEncoding('utf8');
      child.stdout.on('data', (chunk) => {
        out += chunk;
        const found = /PORT (\d+)/.exec(out);
        if (found) resolve(Number(found[1]));
      });
      child.once('exit', (code) => reject(new Error(`the render server ended (${code}):\n${stderr}`)));
    });
    return new NexrenderServer(child, port);
  }

  get url() {
    return `http://127.0.0.1:${this.port}${COLLECTION}`;
  }

  async request(method, suffix = '', body = undefined) {
    const response = await fetch(this.url + suffix, {
      method,
      headers: body === undefined ? {} : {'content-type': 'application/json'},
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    if (!response.ok) throw new Error(`${method} ${COLLECTION}${suffix}: ${response.status} ${text}`);
    return JSON.parse(text);
  }

  list() {
    return this.request('GET');
  }

  job(uid) {
    return this.request('GET', '/' + uid);
  }

  // A new job, queued; returns its uid.
  async submit(file) {
    return (await this.request('POST', '', farmJob(file))).uid;
  }

  // Merges `patch` into the job's record, as a worker reports a state.
  move(uid, patch) {
    return this.request('PUT', '/' + uid, patch);
  }

  remove(uid) {
    return this.request('DELETE', '/' + uid);
  }

  async clear() {
    for (const job of await this.list()) await this.remove(job.uid);
  }

  // Submits one job per entry ({file, ...patch}) and moves it with the rest; returns the uids by file.
  async seed(entries) {
    await this.clear();
    const uids = {};
    for (const {file, ...patch} of entries) {
      uids[file] = await this.submit(file);
      if (Object.keys(patch).length > 0) await this.move(uids[file], patch);
    }
    return uids;
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) process.kill(this.child.pid, 'SIGTERM');
    await this.exited;
  }
}
