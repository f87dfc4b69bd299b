#!/usr/bin/env node
// A real nexrender render worker (npm @nexrender/worker, from the repository's node_modules) for
// tests and the demo, rendering with the stand-in aerender of this folder (aerender_standin.js),
// which writes a short clip with Debian's ffmpeg. The worker then runs the jobs' own postrender
// actions (@nexrender/action-encode, @nexrender/action-copy) as on a render machine.
//
//   node tests/peers/nexrender_worker.js --host <server> [--secret <s>] [--name <n>]
//       [--polling <ms>] [--clip <WxH>:<seconds>] [--log <file>] [--quiet] [--outlive-parent]
//
// --host is the render server as the worker's own --host takes it (http://127.0.0.1:<port>);
// --secret (or NEXRENDER_SECRET) is sent on every request. --polling is how long the worker
// waits before it asks again when no job is queued (default 500 ms; the worker's own default,
// 30 s, would keep a demo waiting). --clip sets the stand-in's clip (default 640x360:2). The
// worker starts the stand-in with this process's environment, so the stand-in's faults
// (VESTREL_STANDIN_*, see aerender_standin.js) are set by starting the launcher with them.
// The worker's log goes to standard error, prefixed with the name; --log appends it to a file
// instead, --quiet drops it. Once the worker has started, the launcher prints "READY" on
// standard output; a worker that fails to start ends it with status 1. The launcher ends on
// SIGINT or SIGTERM, or when the process that started it is gone (unless --outlive-parent).
//
// The worker is started as its own command line starts it, through
// require('@nexrender/worker').start(host, secret, settings), with three differences that
// this machine needs:
//   - Its search for After Effects knows the folders of macOS and Windows only and fails on any
//     other system before it looks at the binary it was given, so os.platform() reports
//     "darwin" while the worker initialises; none of those folders exists here, so it takes
//     settings.binary.
//   - It patches Scripts/Startup/commandLineRenderer.jsx beside the binary. The binary is a link
//     to the stand-in in a fresh folder that holds a placeholder of that script.
//   - action-encode downloads an ffmpeg build unless NEXRENDER_FFMPEG names one, so it is set to
//     the ffmpeg on PATH; the launcher refuses to start without one.
// Everything the worker writes (the binary's folder, the jobs' work folders, aerender's logs)
// lives in a fresh temporary folder that is removed when the launcher ends, also after SIGKILL
// (a small watcher process removes it then). Its analytics are off, so it writes nothing in the
// home folder.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const {rootRequire, exitWithParent, temporaryFolder} = require('./launcher_support');

function usage(message) {
  process.stderr.write(`nexrender_worker.js: ${message}\n`);
  process.exit(2);
}

function parseArgs(argv) {
  const options = {
    host: '',
    secret: process.env.NEXRENDER_SECRET || '',
    name: 'worker',
    polling: 500,
    clip: '640x360:2',
    log: '',
    quiet: false,
    outliveParent: false,
  };
  const valued = {'--host': 'host', '--secret': 'secret', '--name': 'name', '--polling': 'polling', '--clip': 'clip',
    '--log': 'log'};
  for (let i = 0; i < argv.length; i++) {
    const [flag, inline] = argv[i].startsWith('--') && argv[i].includes('=') ?
      [argv[i].slice(0, argv[i].indexOf('=')), argv[i].slice(argv[i].indexOf('=') + 1)] : [argv[i], undefined];
    if (flag in valued) {
      const value = inline !== undefined ? inline : argv[++i];
      if (value === undefined) usage(`${flag} needs a value`);
      options[valued[flag]] = value;
    } else if (flag === '--quiet') {
      options.quiet = true;
    } else if (flag === '--outlive-parent') {
      options.outliveParent = true;
    } else {
      usage(`unknown argument ${argv[i]}`);
    }
  }
  if (!options.host) usage('--host is required');
  options.polling = Number(options.polling);
  if (!Number.isInteger(options.polling) || options.polling < 10) usage('--polling must be a number of ms, 10 or more');
  // H.264 in 4:2:0 wants even sides.
  const clip = /^(\d*[02468]x\d*[02468]):([1-9]\d*)$/.exec(options.clip);
  if (!clip) usage(`--clip must be WxH:seconds with an even width and height, not ${options.clip}`);
  [options.clipSize, options.clipSeconds] = [clip[1], clip[2]];
  return options;
}

function findOnPath(program) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const candidate = path.join(dir || '.', program);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // not in this folder
    }
  }
  return null;
}

const options = parseArgs(process.argv.slice(2));

const ffmpeg = process.env.NEXRENDER_FFMPEG || findOnPath('ffmpeg');
if (!ffmpeg || !fs.existsSync(ffmpeg)) {
  process.stderr.write('nexrender_worker.js: no ffmpeg found (set NEXRENDER_FFMPEG or install Debian\'s ffmpeg)\n');
  process.exit(1);
}

// The worker's log: everything it prints, one prefixed line at a time.
const logStream = options.log ? fs.createWriteStream(options.log, {flags: 'a'}) : null;
const writeLog = (...args) => {
  if (options.quiet) return;
  const text = args.map((a) => (typeof a === 'string' ? a : a instanceof Error ? a.stack : JSON.stringify(a))).join(' ');
  const lines = text.split('\n').map((line) => `[${options.name}] ${line}\n`).join('');
  if (logStream) logStream.write(lines);
  else process.stderr.write(lines);
};
console.log = console.info = console.warn = console.error = writeLog;

// The aerender instance of the job being rendered, ended with the launcher, before its work
// folder is removed (the folder's exit handler comes after this one).
let instance = null;
process.on('exit', () => {
  if (instance && instance.exitCode === null) instance.kill('SIGTERM');
});
const workDir = temporaryFolder('vestrel-worker-');
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(0));
if (!options.outliveParent) exitWithParent();

const binaryDir = path.join(workDir, 'After Effects');
fs.mkdirSync(path.join(binaryDir, 'Scripts', 'Startup'), {recursive: true});
fs.writeFileSync(path.join(binaryDir, 'Scripts', 'Startup', 'commandLineRenderer.jsx'),
  '// The command line renderer script of the stand-in aerender; the worker patches it.\n');
const binary = path.join(binaryDir, 'aerender');
fs.symlinkSync(path.join(__dirname, 'aerender_standin.js'), binary);

// Read by the worker's action-encode, and by the stand-in, which the worker starts with this
// process's environment.
process.env.NEXRENDER_FFMPEG = ffmpeg;
process.env.AERENDER_STANDIN_SIZE = options.clipSize;
process.env.AERENDER_STANDIN_SECONDS = options.clipSeconds;
// aerender's log goes into the job's work folder, which the worker removes after each job (the
// older default leaves one log per job beside it, and prints a notice about the change).
process.env.NEXRENDER_ENABLE_AELOG_PROJECT_FOLDER = 'true';

const {start} = rootRequire('@nexrender/worker');

const settings = {
  binary,
  workpath: path.join(workDir, 'work'),
  polling: options.polling,
  // As the worker's command line: report an error and go on with the next job.
  stopOnError: false,
  addLicense: false,
  noAnalytics: true,
  // The actions the jobs name, from this repository's node_modules rather than a global search.
  actions: {
    '@nexrender/action-encode': rootRequire('@nexrender/action-encode'),
    '@nexrender/action-copy': rootRequire('@nexrender/action-copy'),
  },
  onInstanceSpawn: (spawned) => {
    instance = spawned;
  },
};

// Starts the worker. Its loop ends only by an error: this worker version fails as a whole when
// the server refuses its last update of a job, as it does for a job deleted while it rendered
// (Stop All on a busy farm). A render machine's service manager would start it again, and so
// does the launcher, a second later; the line on standard error says why.
function startWorker() {
  const platform = os.platform;
  os.platform = () => 'darwin';
  let running;
  try {
    // The worker initialises before its first await, so the override ends with this call.
    running = start(options.host, options.secret, settings);
  } finally {
    os.platform = platform;
  }
  return running;
}

let started = false;
const restart = (error) => {
  const reason = error && error.message ? error.message : String(error);
  writeLog(`the worker stopped: ${error && error.stack ? error.stack : reason}`);
  if (!started) {
    process.stderr.write(`nexrender_worker.js: the worker did not start: ${reason}\n`);
    process.exit(1);
  }
  process.stderr.write(`[${options.name}] the worker stopped (${reason}); starting it again\n`);
  setTimeout(() => startWorker().catch(restart), 1000);
};
startWorker().catch(restart);
// A worker whose initialisation failed has rejected by now; give that rejection its turn first.
setImmediate(() => {
  started = true;
  process.stdout.write('READY\n');
});
