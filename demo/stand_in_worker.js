#!/usr/bin/env node
// A stand-in for a render worker, so that the demo's render server has jobs moving through their
// states: it picks up queued jobs one at a time the way a nexrender worker does (GET .../pickup),
// reports them "started", and a few seconds later "finished" (every eighth one "error"). It does
// not render anything: no After Effects here.
//
//   node demo/stand_in_worker.js <job collection URL> [--pace <ms>]
//
// It ends on SIGINT or SIGTERM, or when the render server goes away.
'use strict';

const [collection, ...rest] = process.argv.slice(2);
if (!collection) {
  process.stderr.write('usage: stand_in_worker.js <job collection URL> [--pace <ms>]\n');
  process.exit(2);
}
const paceIndex = rest.indexOf('--pace');
const pace = paceIndex >= 0 ? Number(rest[paceIndex + 1]) : 4000;

for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(0));

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function call(method, url, body) {
  const response = await fetch(url, {
    method,
    headers: body === undefined ? {} : {'Content-Type': 'application/json'},
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!response.ok) throw new Error(`${method} ${url}: HTTP ${response.status}`);
  return response.json();
}

async function main() {
  let done = 0;
  let failures = 0;
  for (;;) {
    let job;
    try {
      job = await call('GET', `${collection}/pickup`);
    } catch (error) {
      if (failures++ >= 3) throw error;
      await delay(pace);
      continue;
    }
    failures = 0;
    if (!job.uid) {
      await delay(pace);
      continue;
    }
    const url = `${collection}/${job.uid}`;
    const now = () => new Date().toISOString();
    try {
      await call('PUT', url, {state: 'started', startedAt: now(), renderProgress: 0});
      await delay(pace);
      // A job stopped from the dashboard meanwhile is gone: its update fails, and that is fine.
      done++;
      if (done % 8 === 0) {
        await call('PUT', url, {state: 'error', errorAt: now(), error: 'stand-in worker: nothing was rendered'});
      } else {
        await call('PUT', url, {state: 'finished', finishedAt: now(), renderProgress: 100});
      }
    } catch {
      // The job was removed while it was being "rendered".
    }
  }
}

main().catch((error) => {
  process.stderr.write(`stand_in_worker: ${error.message}\n`);
  process.exit(1);
});
