// The dashboard's job table in Debian's chromium (headless, through playwright-core), with
// `vestrel --web` in front of the render server stand-in holding a list of jobs in every state.
// Prints the rows of bench/page/run: each figure of the dashboard beside the same figure of
// floor.html where there is one, the median of the rounds' ratios (each round measures both
// sides, the first side alternating) and the median raw figures. Every round goes to stderr.
//   node bench/page/measure.mjs [--jobs N] [--rounds N]
//
// Every time is taken inside the page, in its own clock, and ends in the frame after the change:
// a requestAnimationFrame callback that reads the layout, so style and layout are counted.
//   first draw  from the moment the /api/jobs answer's last byte arrived (its resource timing
//               entry's responseEnd) to that frame after the table first shows rows
//   filter key  from the key's keydown to that frame after its keyup was handled: a digit typed
//               into the empty filter box, then Backspace, the mean of the two
//   live update from the moment the page received a "changes" event (100 jobs changed on the
//               render server, sent by web mode's watch) to that frame after it was handled
//   schedule    the page opened on its schedule view: from the same responseEnd to that frame
//               after the view first shows an event, against the floor's first draw
import fs from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

import {renderJob} from '../../tests/peers/render_standin.js';
import {startDashboard, until} from '../../tests/browser/support/dashboard.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 ? Number(args[at + 1]) : fallback;
};
const JOBS = option('--jobs', 10_000);
const ROUNDS = option('--rounds', 5);
const CHANGED = Math.min(100, JOBS);
const FLOOR_PATH = '/bench-floor.html';
const FLOOR_HTML = fs.readFileSync(path.join(here, 'floor.html'));

// Every state a farm's jobs pass through, with progress, workers and errors as workers report them.
const STATES = ['queued', 'picked', 'started', 'render:setup', 'render:dorender', 'render:postrender', 'finished', 'error'];
const DAY = Date.parse('2025-03-14T08:00:00Z');

function farmJob(i, updated = DAY + i * 7_000) {
  const state = STATES[i % STATES.length];
  const members = {uid: `job-${String(i).padStart(5, '0')}-${(i * 2_654_435_761 >>> 0).toString(36)}`, state,
    // Three variants of an event, on a week of air days, as a run names them.
    file: `2025031${4 + Math.floor(i / 3) % 7}_Match_${Math.floor(i / 3)}_${['KHL', 'RPL', 'VTB', 'ATP'][i % 4]}` +
      `${['', '_Today', '_Tomorrow'][i % 3]}.mov`,
    createdAt: new Date(DAY + i * 5_000).toISOString(), updatedAt: new Date(updated).toISOString()};
  if (state !== 'queued') members.executor = `render-${String(i % 12).padStart(2, '0')}`;
  if (state.startsWith('render:')) members.renderProgress = (i * 37) % 100 + 0.5;
  if (state === 'finished') members.renderProgress = 100;
  if (state === 'error') {
    members.renderProgress = (i * 13) % 100;
    members.error = `Error: Command failed: aerender -project job_${i}.aep\n    at ChildProcess.exithandler\n` +
      `Missing footage: //media-nas/Graphics/Logos/team_${i}.png`;
  }
  return renderJob(members);
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

// Installed in every page before its own scripts (the browser injects it, so the dashboard's
// content policy does not stand in its way). Keeps the samples in window.__bench.
function instrument() {
  const bench = {draws: [], keys: [], changes: [], schedules: []};
  window.__bench = bench;
  const settled = (began, into) => requestAnimationFrame(() => {
    void document.body.getBoundingClientRect().height;
    into.push(performance.now() - began());
  });
  // The first draw: the table's first rows that are not its placeholder.
  const drawn = () => {
    const first = document.getElementById('jobsBody')?.firstElementChild;
    return first && !first.querySelector('.empty-state');
  };
  const observer = new MutationObserver(() => {
    if (!drawn()) return;
    observer.disconnect();
    settled(() => {
      const answer = performance.getEntriesByType('resource').find((e) => new URL(e.name).pathname === '/api/jobs');
      return answer ? answer.responseEnd : NaN;
    }, bench.draws);
  });
  observer.observe(document, {childList: true, subtree: true});
  // The schedule view's first draw, when the page opens on it: its first event line.
  const answerEnd = () => {
    const answer = performance.getEntriesByType('resource').find((e) => new URL(e.name).pathname === '/api/jobs');
    return answer ? answer.responseEnd : NaN;
  };
  const scheduleObserver = new MutationObserver(() => {
    const view = document.getElementById('scheduleView');
    if (!view || view.hidden || !view.querySelector('.event')) return;
    scheduleObserver.disconnect();
    settled(answerEnd, bench.schedules);
  });
  scheduleObserver.observe(document, {childList: true, subtree: true});
  // A key: from its keydown to the frame after the page's own keyup listeners (the window's
  // listener runs after those of the input).
  let keydown = 0;
  window.addEventListener('keydown', () => (keydown = performance.now()), true);
  window.addEventListener('keyup', () => settled(() => keydown, bench.keys));
  // A live update: from the event's arrival (its timeStamp) to the frame after its listener.
  if (window.EventSource) {
    const add = EventSource.prototype.addEventListener;
    EventSource.prototype.addEventListener = function (type, listener, ...rest) {
      if (type !== 'changes') return add.call(this, type, listener, ...rest);
      return add.call(this, type, function (event) {
        listener.call(this, event);
        settled(() => event.timeStamp, bench.changes);
      }, ...rest);
    };
  }
}

async function openPage(context, url) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto(url);
  return {page, errors};
}

async function sample(page, list, count = 1) {
  return until(() => page.evaluate(([name, n]) => window.__bench[name].length >= n && window.__bench[name], [list, count]),
    `${count} ${list} sample(s)`, 120_000);
}

// One side of a round of the first draw and the filter: a fresh page, its first draw, then a
// digit typed into the filter box and Backspace.
async function drawAndFilter(context, url, waitLoaded) {
  const {page, errors} = await openPage(context, url);
  const [draw] = await sample(page, 'draws');
  await waitLoaded(page);
  await page.focus('#filterInput');
  await page.keyboard.press('7');
  await sample(page, 'keys', 1);
  await page.keyboard.press('Backspace');
  const keys = await sample(page, 'keys', 2);
  await page.close();
  if (errors.length > 0) throw new Error(`${url}: ${errors.join('; ')}`);
  return {draw, key: (keys[0] + keys[1]) / 2};
}

function report(label, v, a, goal) {
  const fields = a === null
    ? [label, median(v).toFixed(1), '-', '-', goal]
    : [label, median(v).toFixed(1), median(a).toFixed(1), median(v.map((value, i) => value / a[i])).toFixed(2), goal];
  process.stdout.write(fields.join('\t') + '\n');
}

async function main() {
  const jobs = Array.from({length: JOBS}, (_, i) => farmJob(i));
  // The table without the live stream for the first draw and the filter (a stream's list arriving
  // during the draw would be measured with it), the live page for its updates.
  const still = await startDashboard({env: {WEB_LIVE: 'off'}});
  const live = await startDashboard({env: {WEB_LIVE: 'on', FARM_POLL_ACTIVE: '1', FARM_RETRY_DELAY: '3600'}});
  try {
    still.render.reset(jobs);
    live.render.reset(jobs);
    const context = await still.context();
    await context.addInitScript(instrument);
    await context.route(still.base + FLOOR_PATH, (route) =>
      route.fulfill({status: 200, contentType: 'text/html; charset=utf-8', body: FLOOR_HTML}));
    // The same page opened on its schedule view (the choice it keeps in local storage).
    const scheduleContext = await still.context();
    await scheduleContext.addInitScript(instrument);
    await scheduleContext.addInitScript(() => localStorage.setItem('view', 'schedule'));
    const loaded = `Loaded ${JOBS} jobs`;
    const sides = {
      vestrel: () => drawAndFilter(context, still.base + '/', (page) =>
        until(async () => (await page.locator('#status .status-text').textContent()) === loaded, loaded, 120_000)),
      floor: () => drawAndFilter(context, still.base + FLOOR_PATH, async () => {}),
      schedule: async () => {
        const {page, errors} = await openPage(scheduleContext, still.base + '/');
        const [draw] = await sample(page, 'schedules');
        await page.close();
        if (errors.length > 0) throw new Error(`schedule view: ${errors.join('; ')}`);
        return {draw};
      },
    };
    const v = {draw: [], key: [], schedule: []};
    const a = {draw: [], key: []};
    for (let round = 1; round <= ROUNDS; round++) {
      const order = round % 2 ? ['vestrel', 'floor', 'schedule'] : ['schedule', 'floor', 'vestrel'];
      const got = {};
      for (const side of order) got[side] = await sides[side]();
      for (const figure of ['draw', 'key']) {
        v[figure].push(got.vestrel[figure]);
        a[figure].push(got.floor[figure]);
      }
      v.schedule.push(got.schedule.draw);
      process.stderr.write(`bench/page: round ${round}: first draw ${got.vestrel.draw.toFixed(1)} ms, floor ` +
        `${got.floor.draw.toFixed(1)} ms; filter key ${got.vestrel.key.toFixed(1)} ms, floor ${got.floor.key.toFixed(1)} ms; ` +
        `schedule view ${got.schedule.draw.toFixed(1)} ms\n`);
    }

    // Live updates: CHANGED jobs, spread over the list, move on by one step each round.
    const liveContext = await live.context();
    await liveContext.addInitScript(instrument);
    const {page, errors} = await openPage(liveContext, live.base + '/');
    await until(async () => (await page.locator('.auto-refresh-badge').getAttribute('data-mode')) === 'live' &&
      (await page.locator('#status .status-text').textContent()) === `Loaded ${JOBS} jobs`, 'the live page', 120_000);
    const changes = [];
    for (let round = 1; round <= ROUNDS; round++) {
      const step = Math.floor(JOBS / CHANGED);
      for (let n = 0; n < CHANGED; n++) {
        const i = (n * step + round) % JOBS;
        live.render.jobs[i] = farmJob(i + round * 8, DAY + 86_400_000 + round * 1_000);
        live.render.jobs[i].uid = jobs[i].uid;
      }
      const [took] = (await sample(page, 'changes', round)).slice(-1);
      changes.push(took);
      process.stderr.write(`bench/page: live update ${round}: ${took.toFixed(1)} ms\n`);
    }
    if (errors.length > 0) throw new Error(`live page: ${errors.join('; ')}`);

    const how = `${JOBS} jobs, median of ${ROUNDS} rounds`;
    report(`Job table, first full draw after /api/jobs answers, ms (${how}; floor: one innerHTML)`, v.draw, a.draw, '<= 2.00');
    report(`Job table, a key in the filter box until drawn, ms (${how}; floor: rows hidden by name)`, v.key, a.key,
      '<= 2.00, <= 50 ms');
    report(`Job table, a live update of ${CHANGED} jobs until drawn, ms (${how})`, changes, null, '<= 30 ms');
    report(`Schedule view, first full draw after /api/jobs answers, ms (${how}; floor: the table's one innerHTML)`,
      v.schedule, a.draw, '<= 2.00');
  } finally {
    await still.close();
    await live.close();
  }
}

main().catch((error) => {
  process.stderr.write(`bench/page: ${error.stack ?? error}\n`);
  process.exit(1);
});
