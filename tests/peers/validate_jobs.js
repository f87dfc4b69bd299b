#!/usr/bin/env node
// Runs job documents through the render server's own job check: validate(create(doc)) from
// npm @nexrender/types/job, which the server applies to every job posted to it. Reads one JSON
// document per line on standard input (empty lines are skipped), prints "OK <count>" when all
// pass, or "INVALID line <n>: <reason>" for the first one that does not and exits with status 1.
//
//   node tests/peers/validate_jobs.js [documents.jsonl]
'use strict';

const fs = require('fs');
const readline = require('readline');
const {rootRequire} = require('./launcher_support');

const {create, validate} = rootRequire('@nexrender/types/job');

const input = process.argv[2] ? fs.createReadStream(process.argv[2]) : process.stdin;
const lines = readline.createInterface({input, crlfDelay: Infinity});
let number = 0;
let count = 0;
let failed = false;

lines.on('line', (line) => {
  number += 1;
  if (failed || line.trim() === '') return;
  try {
    const doc = JSON.parse(line);
    if (doc === null || typeof doc !== 'object' || Array.isArray(doc)) throw new Error('not a JSON object');
    validate(create(doc));
    count += 1;
  } catch (error) {
    failed = true;
    process.stdout.write(`INVALID line ${number}: ${error.message}\n`);
    lines.close();
    process.exitCode = 1;
  }
});

lines.on('close', () => {
  if (!failed) process.stdout.write(`OK ${count}\n`);
});
