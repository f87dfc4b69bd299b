#!/usr/bin/env node
// The floor of the submission benchmark: posts every line of a file (one JSON document each) to
// the job collection URL, one after another over a single kept-alive connection, reading each
// answer whole before the next request, as the program does. Prints
//   ELAPSED_MS <milliseconds from the first request to the last answer> CONNECTIONS <n>
//   node bench/submission/floor_client.js <collection URL> <bodies file>
'use strict';

const fs = require('fs');
const http = require('http');

const [url, bodiesFile] = process.argv.slice(2);
const bodies = fs.readFileSync(bodiesFile, 'utf8').split('\n').filter(line => line.length > 0);
const agent = new http.Agent({keepAlive: true, maxSockets: 1});
const sockets = new Set();

function post(body) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, {
      method: 'POST',
      agent,
      headers: {'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body)},
    }, res => {
      const chunks = [];
      res.on('data', chunk => chunks.push(chunk));
      res.on('end', () => {
        if (res.statusCode !== 200) return reject(new Error(`status ${res.statusCode}`));
        resolve(Buffer.concat(chunks));
      });
    });
    req.on('socket', socket => sockets.add(socket));
    req.on('error', reject);
    req.end(body);
  });
}

(async () => {
  const start = process.hrtime.bigint();
  for (const body of bodies) {
    const answer = JSON.parse((await post(body)).toString('utf8'));
    if (typeof answer.uid !== 'string') throw new Error('answer without uid');
  }
  const elapsed = Number(process.hrtime.bigint() - start) / 1e6;
  process.stdout.write(`ELAPSED_MS ${elapsed} CONNECTIONS ${sockets.size}\n`);
  agent.destroy();
})().catch(err => {
  process.stderr.write(`floor_client.js: ${err.message}\n`);
  process.exit(1);
});
