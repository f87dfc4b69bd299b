#!/usr/bin/env node
// Fills a render server's job collection with N jobs over one kept-alive connection, the way
// the dashboard sees them: output paths in copy actions, a mix of states.
//   node bench/web/seed_jobs.js <job collection URL> <N>
//   node bench/web/seed_jobs.js --grow <job collection URL> <N> <database file>
// The server saves its whole collection after every change, so seeding takes time that grows with
// the square of N (2,000 jobs take about 12 s). --grow writes, for a server started afresh on it, a
// database file of N records instead: the records the server lists now, as it wrote them, then
// copies of them in turn, each with a uid of its own and the next output number.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');

const agent = new http.Agent({keepAlive: true, maxSockets: 1});
const states = ['queued', 'started', 'processing', 'finished', 'error'];

function send(method, target, body) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? Buffer.alloc(0) : Buffer.from(JSON.stringify(body));
    const req = http.request(target, {method, agent, headers: {'Content-Type': 'application/json', 'Content-Length': data.length}},
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => res.statusCode === 200 ? resolve(JSON.parse(Buffer.concat(chunks))) :
          reject(new Error(`${method} ${target}: ${res.statusCode}`)));
      });
    req.on('error', reject);
    req.end(data);
  });
}

function outputPath(i) {
  return `D:\\renders\\match_${i}.mp4`;
}

async function seed(url, count) {
  for (let i = 0; i < count; i++) {
    const job = await send('POST', url, {
      template: {src: 'file:///templates/double.aep', composition: 'MAIN', outputModule: 'Lossless', outputExt: 'mov'},
      assets: [{type: 'data', layerName: 'TEAM A', property: 'Source Text', value: `Team ${i}`}],
      actions: {postrender: [
        {module: '@nexrender/action-encode', preset: 'mp4', output: 'encoded.mp4'},
        {module: '@nexrender/action-copy', input: 'encoded.mp4', output: outputPath(i)},
      ]},
    });
    const state = states[i % states.length];
    if (state !== 'queued') await send('PUT', `${url}/${job.uid}`, {state});
  }
}

// A uid as the server makes them: 21 characters of A-Z, a-z, 0-9, "_" and "-".
function freshUid() {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-';
  return Array.from(crypto.randomBytes(21), (b) => alphabet[b & 63]).join('');
}

async function grow(url, count, database) {
  const listed = await send('GET', url);
  if (listed.length === 0) throw new Error(`${url} lists no job to copy`);
  const records = [];
  for (let i = 0; i < count; i++) {
    if (i < listed.length) {
      records.push(listed[i]);
      continue;
    }
    const record = structuredClone(listed[i % listed.length]);
    record.uid = freshUid();
    for (const step of record.actions.postrender) {
      if (step.module === '@nexrender/action-copy') step.output = outputPath(i);
    }
    records.push(record);
  }
  fs.writeFileSync(database, JSON.stringify(records));
}

(async () => {
  const args = process.argv.slice(2);
  if (args[0] === '--grow') {
    await grow(args[1], Number(args[2]), args[3]);
  } else {
    await seed(args[0], Number(args[1]));
  }
  agent.destroy();
})().catch((e) => {
  process.stderr.write(`seed_jobs.js: ${e.message}\n`);
  process.exit(1);
});
