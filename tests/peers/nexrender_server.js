#!/usr/bin/env node
// The real nexrender render server (npm @nexrender/server, from the repository's node_modules)
// for tests, benchmarks and the demo. Its own CLI binds every interface and turns port 0 into
// 3000, so this launcher mounts the package's createHandler behind micro on 127.0.0.1 and a port
// the system picks, and prints "PORT <n>" on standard output once it listens.
//
//   node tests/peers/nexrender_server.js [--secret <s>] [--quiet] [--outlive-parent]
//                                         [--port <n>] [--database <file>]
//
// --secret (or NEXRENDER_SECRET in the environment) turns on the server's secret check, as the
// CLI's --secret does: every request then needs the header "nexrender-secret: <s>".
// The server's own request log goes to standard error (--quiet drops it), so standard output
// carries the PORT line only. The launcher ends when the process that started it is gone (a
// test killed mid-run leaves no server behind), unless --outlive-parent is given.
//
// The job database lives in a fresh temporary folder made before the server is loaded (the disk
// store crashes on its first write when the folder is missing). It is removed when the launcher
// ends: on exit, SIGINT or SIGTERM here, and by a small watcher process when it is SIGKILLed.
// --database names the file instead, whose folder must exist; it is kept, so that a server killed
// and started again with the same --port and --database holds the jobs it had written.
//
// GET /__launcher/connections answers {"connections": n}: how many TCP connections the server
// has accepted so far, the request that asks included. Everything else is the real server.
'use strict';

const path = require('path');
const {rootRequire, exitWithParent, temporaryFolder} = require('./launcher_support');

function parseArgs(argv) {
  const options = {
    secret: process.env.NEXRENDER_SECRET || '',
    quiet: false,
    outliveParent: false,
    port: 0,
    database: null,
  };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--secret' && i + 1 < argv.length) {
      options.secret = argv[++i];
    } else if (arg.startsWith('--secret=')) {
      options.secret = arg.slice('--secret='.length);
    } else if (arg === '--quiet') {
      options.quiet = true;
    } else if (arg === '--outlive-parent') {
      options.outliveParent = true;
    } else if (arg === '--port' && i + 1 < argv.length) {
      options.port = Number(argv[++i]);
    } else if (arg === '--database' && i + 1 < argv.length) {
      options.database = path.resolve(argv[++i]);
    } else {
      process.stderr.write(`nexrender_server.js: unknown argument ${arg}\n`);
      process.exit(2);
    }
  }
  return options;
}

const options = parseArgs(process.argv.slice(2));

for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(0));
if (!options.outliveParent) exitWithParent();

// The disk store reads these when it is first loaded. A temporary database is removed even when
// the launcher is SIGKILLed (launcher_support.js).
process.env.NEXRENDER_DATABASE =
    options.database ?? path.join(temporaryFolder('vestrel-nexrender-'), 'database.json');
delete process.env.NEXRENDER_DATABASE_PROVIDER;
delete process.env.NEXRENDER_REQUIRE_PLUGINS;

const micro = rootRequire('micro');

console.log = options.quiet ? () => {} : (...args) => process.stderr.write(args.join(' ') + '\n');

const {createHandler} = rootRequire('@nexrender/server');
const serverHandler = createHandler(options.secret);

let connections = 0;
const server = micro((req, res) => {
  if (req.method === 'GET' && req.url === '/__launcher/connections') {
    return {connections};
  }
  return serverHandler(req, res);
});
server.on('connection', () => connections++);
server.listen(options.port, '127.0.0.1', () => {
  process.stdout.write(`PORT ${server.address().port}\n`);
});
