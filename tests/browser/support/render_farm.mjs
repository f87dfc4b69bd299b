// The rest of a render farm for the dashboard tests that render for real: the fake NAS
// (tests/peers/fake_nas.js) exporting the demo's sample week, the graphics share its links point
// to (filled by demo/make_sample_schedule.py --graphics), and real nexrender workers
// (tests/peers/nexrender_worker.js) that render through the stand-in aerender. Each peer is a
// child process on 127.0.0.1 with a port the system picks, ended by its PID.
import {execFile, spawn} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {promisify} from 'node:util';

import {REPO_ROOT} from './dashboard.mjs';

const PEERS = path.join(REPO_ROOT, 'tests/peers');

// A node script of tests/peers, ready once its first line of standard output starts with `ready`.
class Peer {
  constructor(name, child) {
    this.name = name;
    this.child = child;
    this.stderr = '';
    this.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({code, signal})));
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => (this.stderr += chunk));
  }

  static async start(name, script, args, {ready, env = process.env}) {
    const child = spawn(process.execPath, [path.join(PEERS, script), ...args],
      {env, stdio: ['ignore', 'pipe', 'pipe']});
    const peer = new Peer(name, child);
    peer.firstLine = await new Promise((resolve, reject) => {
      let out = '';
      child.stdout.setEncoding('utf8');
      const onData = (chunk) => {
        out += chunk;
        const newline = out.indexOf('\n');
        if (newline < 0) return;
        child.stdout.off('data', onData);
        child.stdout.resume();
        const line = out.slice(0, newline);
        if (line.startsWith(ready)) resolve(line);
        else reject(new Error(`${name} printed "${line}" instead of ${ready}`));
      };
      child.stdout.on('data', onData);
      peer.exited.then((how) => reject(new Error(`${name} ended (${JSON.stringify(how)}):\n${peer.stderr}`)));
    }).catch(async (error) => {
      await peer.stop();
      throw error;
    });
    return peer;
  }

  // The end of its standard error, for a failure message.
  logTail(size = 3000) {
    return `${this.name}:\n${this.stderr.slice(-size)}`;
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) process.kill(this.child.pid, 'SIGTERM');
    await this.exited;
  }
}

// The fake NAS, exporting demo/sample-schedule.xlsx to the given account.
export async function startSampleNas({account, password}) {
  const peer = await Peer.start('fake NAS', 'fake_nas.js', [
    '--account', account,
    '--password', password,
    '--workbook', path.join(REPO_ROOT, 'demo/sample-schedule.xlsx'),
  ], {ready: 'PORT '});
  peer.url = `http://127.0.0.1:${peer.firstLine.slice('PORT '.length)}`;
  return peer;
}

// A worker that takes jobs from the render server at `host` (http://127.0.0.1:<port>), fetching
// their graphics from `share`. Its clips are as small as the stand-in makes them, and it asks
// for work again a tenth of a second after it found none.
export function startWorker({host, name, share}) {
  const env = {...process.env, GRAPHICS_SHARE: share};
  delete env.NEXRENDER_SECRET;
  return Peer.start(name, 'nexrender_worker.js',
    ['--host', host, '--name', name, '--polling', '100', '--clip', '64x36:1'], {ready: 'READY', env});
}

// A fresh temporary folder holding the sample's graphics share (graphics/) and an empty folder
// for the clips (renders/); remove() deletes it.
export async function makeFarmFolder() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vestrel-browser-farm-'));
  const folder = {
    root,
    share: path.join(root, 'graphics'),
    output: path.join(root, 'renders'),
    remove: () => fs.rmSync(root, {recursive: true, force: true}),
  };
  try {
    fs.mkdirSync(folder.output);
    await promisify(execFile)(path.join(REPO_ROOT, 'demo/make_sample_schedule.py'), ['--graphics', folder.share]);
  } catch (error) {
    folder.remove();
    throw error;
  }
  return folder;
}
