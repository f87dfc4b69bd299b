#!/usr/bin/env node
// Checks that the render server holds exactly the documents of a file (one JSON document a line),
// in the order of the file: the floor posts what the run posts, and the run posted them all.
// Each listed job is the posted document with the server's own members added (uid, state, ...).
//   node bench/run/check_jobs.js <job collection URL> <documents file>
'use strict';

const fs = require('fs');
const http = require('http');

const [url, docsFile] = process.argv.slice(2);
const docs = fs.readFileSync(docsFile, 'utf8').split('\n').filter(line => line.length > 0);

http.get(url, res => {
  const chunks = [];
  res.on('data', chunk => chunks.push(chunk));
  res.on('end', () => {
    const jobs = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    if (res.statusCode !== 200 || !Array.isArray(jobs)) fail(`the job list answered ${res.statusCode}`);
    if (jobs.length !== docs.length) fail(`the server holds ${jobs.length} jobs, expected ${docs.length}`);
    docs.forEach((text, i) => {
      const doc = JSON.parse(text);
      const held = Object.fromEntries(Object.keys(doc).map(key => [key, jobs[i][key]]));
      if (JSON.stringify(held) !== JSON.stringify(doc)) fail(`job ${i + 1} differs from document ${i + 1}`);
    });
  });
}).on('error', err => fail(err.message));

function fail(message) {
  process.stderr.write(`check_jobs.js: ${message}\n`);
  process.exit(1);
}
