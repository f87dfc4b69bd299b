// Loaded with `node --require` before a peer (the fake NAS, the render server's launcher), so
// that the peer itself stays as it is: keeps when each HTTP request arrived and when its answer
// was handed to the socket, on CLOCK_MONOTONIC (process.hrtime's clock, also Python's
// time.monotonic_ns), and writes them to the file REQUEST_TIMES names when the process exits,
// one line per request in arrival order:
//   <arrived ns> <answered ns> <method> <path>
// The path goes without its query, which carries the NAS password at login; the launchers' own
// /__ routes are left out. Keeping a record costs a push per request, the same on both sides of
// the comparison.
'use strict';

const fs = require('fs');
const http = require('http');

const file = process.env.REQUEST_TIMES;
if (!file) throw new Error('request_times.js: REQUEST_TIMES names no file');
const records = [];

const emit = http.Server.prototype.emit;
http.Server.prototype.emit = function (event, req, res) {
  if (event === 'request' && !req.url.startsWith('/__')) {
    const record = {arrived: process.hrtime.bigint(), answered: 0n, method: req.method, path: req.url.split('?')[0]};
    records.push(record);
    res.on('finish', () => { record.answered = process.hrtime.bigint(); });
  }
  return emit.apply(this, arguments);
};

// The fake NAS has no handler of its own: without this a SIGTERM would end it before 'exit'.
process.on('SIGTERM', () => process.exit(0));
process.on('exit', () => {
  fs.writeFileSync(file, records.map(r => `${r.arrived} ${r.answered} ${r.method} ${r.path}\n`).join(''));
});
