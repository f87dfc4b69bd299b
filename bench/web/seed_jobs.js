#!/usr/bin/env node
// Fills a render server's job collection with N jobs over one kept-alive connection, the way
// the dashboard sees them: output paths in copy actions, a mix of states.
//   node bench/web/seed_jobs.js <job collection URL> <N>
'use strict';

const http = require('http');

const [url, countText] = process.argv.slice(2);
const count = Number(countText);
const agent = new http.Agent({keepAlive: true, maxSockets: 1});
const states = ['queued', 'started', 'processing', 'finished', 'error'];

function send(method, target, body) {
  return new Promise((resolve, reject) => {
    const data = Buffer.from(JSON.stringify(body));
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

(async () => {
  for (let i = 0; i < count; i++) {
    const job = await send('POST', url, {
      template: {src: 'file:///templates/double.aep', composition: 'MAIN', outputModule: 'Lossless', outputExt: 'mov'},
      assets: [{type: 'data', layerName: 'TEAM A', property: 'Source Text', value: `Team ${i}`}],
      actions: {postrender: [
        {module: '@nexrender/action-encode', preset: 'mp4', output: 'encoded.mp4'},
        {module: '@nexrender/action-copy', input: 'encoded.mp4', output: `D:\\renders\\match_${i}.mp4`},
      ]},
    });
    const state = states[i % states.length];
    if (state !== 'queued') await send('PUT', `${url}/${job.uid}`, {state});
  }
  agent.destroy();
})().catch((e) => {
  process.stderr.write(`seed_jobs.js: ${e.message}\n`);
  process.exit(1);
});
