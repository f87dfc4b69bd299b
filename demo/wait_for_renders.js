#!/usr/bin/env node
// Waits until every job on the demo's render server has finished or failed, then prints a short
// table: how many finished, how many failed (each with its output name and the worker's error),
// and how many clips the output folder holds.
//
//   node demo/wait_for_renders.js <job collection URL> <output folder> [--stall <seconds>]
//
// While it waits it prints how many jobs have ended to standard error, every few seconds while
// that number grows. It gives up with status 1 when no job has ended for --stall seconds
// (default 120): a farm without a worker, or one that hangs. The secret, if the server wants one, comes from NEXRENDER_SECRET.
'use strict';

const fs = require('fs');
const path = require('path');

const [collection, output, ...rest] = process.argv.slice(2);
if (!collection || !output) {
  process.stderr.write('usage: wait_for_renders.js <job collection URL> <output folder> [--stall <seconds>]\n');
  process.exit(2);
}
const stallIndex = rest.indexOf('--stall');
const stallMs = 1000 * (stallIndex >= 0 ? Number(rest[stallIndex + 1]) : 120);
const headers = process.env.NEXRENDER_SECRET ? {'nexrender-secret': process.env.NEXRENDER_SECRET} : {};

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The output name a job's copy action writes, as the dashboard shows it.
function outfileName(job) {
  const steps = (job.actions && job.actions.postrender) || [];
  const copy = steps.find((step) => step.module === '@nexrender/action-copy') || steps.find((step) => step.output);
  return copy && typeof copy.output === 'string' ? path.win32.basename(copy.output) : `job_${job.uid}`;
}

// The worker's error as one line: its text, or the members an error object keeps.
function errorText(error) {
  if (typeof error === 'string') return error.split('\n')[0];
  if (Array.isArray(error)) return error.map(errorText).join('; ');
  if (error && typeof error === 'object') {
    if (typeof error.message === 'string') return error.message;
    return [error.code, error.syscall, error.path || error.hostname].filter(Boolean).join(' ');
  }
  return 'no error text';
}

async function main() {
  let lastChange = Date.now();
  let lastEnded = -1;
  let lastReport = Date.now();
  let jobs;
  for (;;) {
    const response = await fetch(collection, {headers});
    if (!response.ok) throw new Error(`GET ${collection}: HTTP ${response.status}`);
    jobs = await response.json();
    const ended = jobs.filter((job) => job.state === 'finished' || job.state === 'error').length;
    if (ended !== lastEnded) {
      lastEnded = ended;
      lastChange = Date.now();
      if (lastChange - lastReport >= 3000 && ended < jobs.length) {
        process.stderr.write(`demo: ${ended} of ${jobs.length} jobs have ended\n`);
        lastReport = lastChange;
      }
    }
    if (ended === jobs.length) break;
    if (Date.now() - lastChange > stallMs) {
      const states = {};
      for (const job of jobs) states[job.state] = (states[job.state] || 0) + 1;
      process.stderr.write(`demo: no job has ended for ${stallMs / 1000} s; states: ${JSON.stringify(states)}\n`);
      process.exit(1);
    }
    await delay(500);
  }

  const failed = jobs.filter((job) => job.state === 'error');
  let clips = 0;
  for (const entry of fs.readdirSync(output, {withFileTypes: true})) {
    if (entry.isFile() && !entry.name.startsWith('.')) clips++;
  }
  const rows = [['finished', jobs.length - failed.length], ['failed', failed.length], ['clips written', clips]];
  process.stdout.write('\n');
  for (const [label, count] of rows) process.stdout.write(`  ${label.padEnd(14)}${String(count).padStart(4)}\n`);
  process.stdout.write(`\n  clips in ${output}\n`);
  if (failed.length) {
    process.stdout.write('  failed jobs:\n');
    for (const job of failed) process.stdout.write(`    ${outfileName(job)}: ${errorText(job.error)}\n`);
  }
}

main().catch((error) => {
  process.stderr.write(`wait_for_renders: ${error.message}\n`);
  process.exit(1);
});
