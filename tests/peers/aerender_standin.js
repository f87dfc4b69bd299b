#!/usr/bin/env node
// A stand-in for After Effects' aerender, the program a nexrender worker runs to render a job.
// The worker starts it as aerender is started:
//
//   aerender -project <aep> -comp <name> -output <file> [-OMtemplate <module>] -r <job script> ...
//
// and reads its standard output the way it reads aerender's, so this prints aerender's progress
// lines ("PROGRESS:  Duration: 0:00:02:00", then "PROGRESS:  0:00:01:00 (25): 0 Seconds", ...)
// while Debian's ffmpeg writes a short clip to -output: the row's texts on a plain background.
// The texts come from the job script given with -r, which the worker writes from the job's data
// assets (one changeValueForKeypath call per asset, the value as a script literal).
//
// Environment: AERENDER_STANDIN_SIZE (WxH, default 640x360), AERENDER_STANDIN_SECONDS (whole
// seconds, default 2), NEXRENDER_FFMPEG (the ffmpeg to run, default "ffmpeg" on PATH).
// Exits 0 with the clip written; otherwise prints "aerender Error: ..." (the worker's pattern for
// aerender's own errors) and exits 1.
//
// Faults, for tests of a farm that renders a job again (the worker passes its environment on, so
// a worker started with these variables renders with them):
//   VESTREL_STANDIN_STATE=<dir>  a folder that exists, where the renders of each job are counted:
//       <dir>/<uid>.renders gets one line per render begun, the PID of the worker that started it
//       (this process's parent), so a test can tell which worker holds a job and kill it. The
//       job is the worker's work folder, named after the job's uid, which a requeue keeps.
//   VESTREL_STANDIN_FAILS=N      the first N renders of each job fail as aerender fails: the
//       start lines, then "aerender Error: ..." on standard output and exit status 1, no clip.
//       The worker reports the job "error"; this worker version writes the error it raises for
//       a missing clip into the record as {} (an Error's message is not one of its members), so
//       the record's error carries no text. Needs VESTREL_STANDIN_STATE.
//   VESTREL_STANDIN_SLOW=S       a render lasts S seconds more (before its clip is written),
//       printing a progress line every second, as aerender does on a long render (the worker
//       gives up on an aerender that prints nothing for 60 s). Long enough to kill the worker
//       mid-render: the job stays "started" on the render server, its "updatedAt" unchanged.
//   VESTREL_STANDIN_SLOW_RENDERS=N  only the first N renders of each job are slow (default:
//       every one). Needs VESTREL_STANDIN_STATE.
// The stand-in ends when the worker that started it is gone (a worker killed mid-render leaves no
// render running), as it ends on SIGINT and SIGTERM.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const {spawn} = require('child_process');
const {exitWithParent} = require('./launcher_support');

const FPS = 25;
const FONT = '/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf';

function fail(message) {
  process.stdout.write(`aerender Error: ${message}\n`);
  process.exit(1);
}

function parseArgs(argv) {
  const options = {};
  for (let i = 0; i < argv.length; i++) {
    if (argv[i].startsWith('-') && i + 1 < argv.length && !argv[i + 1].startsWith('-')) {
      options[argv[i].slice(1)] = argv[++i];
    } else if (argv[i].startsWith('-')) {
      options[argv[i].slice(1)] = true;
    }
  }
  return options;
}

// A script string literal as the worker writes it: JSON escapes inside single quotes, with every
// single quote escaped. Returns the text, or undefined when `literal` is no such string.
function readStringLiteral(literal) {
  if (!literal.startsWith("'") || !literal.endsWith("'")) return undefined;
  let json = '';
  const inner = literal.slice(1, -1);
  for (let i = 0; i < inner.length; i++) {
    if (inner[i] === '\\' && inner[i + 1] === "'") {
      json += "'";
      i++;
    } else if (inner[i] === '\\') {
      json += inner[i] + (inner[i + 1] ?? '');
      i++;
    } else {
      json += inner[i];
    }
  }
  try {
    return JSON.parse(`"${json}"`);
  } catch {
    return undefined;
  }
}

// The "Source Text" values of the job script, by layer name (the last one wins, as in the
// project, where a later change replaces an earlier one).
function sourceTexts(script) {
  const texts = {};
  // nexrender.selectLayersByName(<composition>, '<layer>', function(layer) {
  //     var parts = ["Source Text"];
  //     var value = { "value": '<text>' }
  const literal = String.raw`'(?:[^'\\]|\\.)*'`;
  const call = new RegExp(String.raw`selectLayersByName\((?:null|${literal}), (${literal}), function\(layer\) \{\s*` +
    String.raw`var parts = (\[[^\]]*\]);\s*var value = \{ "value": (${literal}) \}`, 'g');
  for (const match of script.matchAll(call)) {
    const layer = readStringLiteral(match[1]);
    let parts;
    try {
      parts = JSON.parse(match[2]);
    } catch {
      continue;
    }
    const value = readStringLiteral(match[3]);
    if (layer !== undefined && value !== undefined && parts.join('.') === 'Source Text') texts[layer] = value;
  }
  return texts;
}

// The clip's lines: the teams (or the single team's league), the league and sport, the date and
// time, as the template's layers would show them.
function clipLines(texts) {
  const time = texts.TIME ?? (texts.TIME_H !== undefined ? `${texts.TIME_H}:${texts.TIME_M ?? ''}` : undefined);
  const lines = [
    texts.TEAMS,
    [texts.LEAGUE, texts.SPORT].filter(Boolean).join(' · '),
    [texts.DATA, time].filter(Boolean).join('  '),
  ];
  return lines.filter(Boolean);
}

function timecode(frame) {
  const seconds = Math.floor(frame / FPS);
  const pad = (n) => String(n).padStart(2, '0');
  return `0:${pad(Math.floor(seconds / 60))}:${pad(seconds % 60)}:${pad(frame % FPS)}`;
}

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A whole number from 0 of the environment, or `fallback` when the variable is not set.
function wholeSetting(name, fallback) {
  const text = process.env[name];
  if (text === undefined || text === '') return fallback;
  if (!/^\d+$/.test(text)) fail(`${name} is not a whole number: ${text}`);
  return Number(text);
}

// The faults of this render: which render of its job it is (from 1) when renders are counted,
// whether it fails, and how many seconds longer it lasts.
function faults(output) {
  const fails = wholeSetting('VESTREL_STANDIN_FAILS', 0);
  const slowSeconds = wholeSetting('VESTREL_STANDIN_SLOW', 0);
  const slowRenders = wholeSetting('VESTREL_STANDIN_SLOW_RENDERS', Infinity);
  const state = process.env.VESTREL_STANDIN_STATE || '';
  if (!state) {
    if (fails > 0 || (slowSeconds > 0 && slowRenders !== Infinity)) {
      fail('VESTREL_STANDIN_FAILS and VESTREL_STANDIN_SLOW_RENDERS need VESTREL_STANDIN_STATE');
    }
    return {render: 0, fails: false, slowSeconds};
  }
  if (!fs.existsSync(state)) fail(`VESTREL_STANDIN_STATE is not a folder: ${state}`);
  // -output is <work path>/<uid>/result.<ext>: the worker's work folder of the job.
  const uid = path.basename(path.dirname(path.resolve(output)));
  const file = path.join(state, `${uid}.renders`);
  // One short append is one write: two workers that render the same job at once still leave one
  // line each.
  fs.appendFileSync(file, `${process.ppid}\n`);
  const render = fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).length;
  return {render, fails: render <= fails, slowSeconds: render <= slowRenders ? slowSeconds : 0};
}

// The worker reads aerender's output one chunk at a time and looks for one frame line in each,
// with a pattern that keeps its place from one chunk to the next until it fails to match. So a
// frame line goes out in a write of its own, followed, a moment later, by a line that is none.
async function say(...lines) {
  process.stdout.write(lines.map((line) => `PROGRESS:  ${line}\n`).join(''));
  await delay(15);
}

function render(ffmpeg, output, lines, size, seconds) {
  const args = ['-hide_banner', '-loglevel', 'error', '-nostdin', '-y', '-f', 'lavfi', '-i',
    `color=c=0x1d3557:s=${size}:r=${FPS}:d=${seconds}`];
  const filters = [];
  const temporary = fs.mkdtempSync(path.join(os.tmpdir(), 'aerender-standin-'));
  const height = Number(size.split('x')[1]);
  const fontSize = Math.max(8, Math.round(height / 9));
  if (fs.existsSync(FONT)) {
    lines.forEach((line, i) => {
      // Text files spare the filter graph's quoting rules: the texts are the schedule's own.
      const file = path.join(temporary, `line${i}.txt`);
      fs.writeFileSync(file, line);
      const y = Math.round(height / 2 + (i - (lines.length - 1) / 2) * fontSize * 1.5 - fontSize / 2);
      filters.push(`drawtext=fontfile=${FONT}:textfile=${file}:fontcolor=white:fontsize=${fontSize}` +
        `:x=(w-text_w)/2:y=${y}`);
    });
  }
  if (filters.length) args.push('-vf', filters.join(','));
  // The texts go into the clip's comment too, where a test can read them back.
  args.push('-metadata', `comment=${lines.join('\n')}`, '-pix_fmt', 'yuv420p', '-c:v', 'libx264', '-preset',
    'ultrafast', output);
  return new Promise((resolve) => {
    const child = spawn(ffmpeg, args, {stdio: ['ignore', 'ignore', 'pipe']});
    let errors = '';
    child.stderr.on('data', (data) => (errors += data));
    child.on('error', (error) => resolve(`cannot run ${ffmpeg}: ${error.message}`));
    child.on('close', (code) => {
      fs.rmSync(temporary, {recursive: true, force: true});
      resolve(code === 0 ? null : `ffmpeg exited with ${code}: ${errors.trim()}`);
    });
    for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => child.kill(signal));
  });
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  if (typeof options.output !== 'string') fail('no -output given');
  if (typeof options.project !== 'string' || !fs.existsSync(options.project)) {
    fail(`project not found: ${options.project}`);
  }
  const size = process.env.AERENDER_STANDIN_SIZE || '640x360';
  if (!/^\d+x\d+$/.test(size)) fail(`AERENDER_STANDIN_SIZE is not WxH: ${size}`);
  const seconds = Number(process.env.AERENDER_STANDIN_SECONDS || 2);
  if (!Number.isInteger(seconds) || seconds < 1) fail(`AERENDER_STANDIN_SECONDS is not a whole number: ${seconds}`);
  let texts = {};
  if (typeof options.r === 'string') {
    try {
      texts = sourceTexts(fs.readFileSync(options.r, 'utf8'));
    } catch (error) {
      fail(`cannot read the job script: ${error.message}`);
    }
  }
  const frames = seconds * FPS;
  const fault = faults(options.output);
  exitWithParent();

  await say(`${new Date().toISOString()}: Starting composition "${options.comp || ''}".`, 'Start: 0:00:00:00',
    `End: ${timecode(frames - 1)}`, `Duration: ${timecode(frames)}`, `Frame Rate: ${FPS}.00 (comp)`);
  for (let second = 1; second <= fault.slowSeconds; second++) {
    await delay(1000);
    await say(`0:00:00:00 (0): ${second} Seconds`);
  }
  if (fault.fails) {
    fail(`After Effects error: rendering failed on purpose (render ${fault.render} of this job)`);
  }
  const failure = await render(process.env.NEXRENDER_FFMPEG || 'ffmpeg', options.output, clipLines(texts), size,
    seconds);
  if (failure) fail(failure);
  for (let second = 1; second <= seconds; second++) {
    await say(`${timecode(second * FPS)} (${second * FPS}): 0 Seconds`);
    await say(`Rendered ${second * FPS} of ${frames} frames`);
  }
  await say(`${new Date().toISOString()}: Finished composition "${options.comp || ''}".`, 'Total Time Elapsed: 0 Seconds');
}

main().catch((error) => fail(error.message));
