// The schedule view: the sample week submitted by a real run (the fake NAS exports
// demo/sample-schedule.xlsx; web mode records the run in a journal of its own), its jobs moved
// through their states on the real render server with the PUT a worker sends, and read back by
// air day at a fixed clock (?now=): each day's head, each event's three chips, the clips that are
// late, the jobs no run knows, the filter in both views, the chips' actions, the view the page
// remembers, and both views at desktop and phone width in both themes.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';

import {SCREENSHOT_DIR, collectErrors, startDashboard, trackRequests, until, waitForStatus} from './support/dashboard.mjs';
import {NexrenderServer} from './support/nexrender_server.mjs';
import {startSampleNas} from './support/render_farm.mjs';

const ACCOUNT = {account: 'schedule-operator', password: 'schedule-test-pass'};
// Wednesday 23 December 2026, six in the evening in Moscow (the rig's time zone).
const EVENING = '2026-12-23T18:00:00+03:00';
const HOCKEY = '20261223_Hokkey_KHL_Avangard_Spartak_KHL-TV';
const VOLLEYBALL = '20261223_Voleybol_Superliga_Dinamo-Moskva_Kuzbass_Start';
const BASKETBALL = '20261223_Basketbol_Edinaya-liga-VTB_TsSKA_Lokomotiv-Kuban_Match!-Premer';
const SKATING = '20261224_Figurnoe-katanie_Chempionat-Rossii_Zhenschiny.-Korotkaya-programma_Match-TV';
// Two clips of one event that no recorded run submitted.
const UNKNOWN = ['20261224_Tennis_Kubok-Kremlya_Final_Match-TV.mov', '20261224_Tennis_Kubok-Kremlya_Final_Match-TV_Today.mov'];
const LOGO_ERROR = 'Error: ENOENT: no such file or directory, open \'spartak.png\'\n    at Object.openSync (node:fs:601:3)';

// What the workers report, by output name.
const MOVES = {
  [`${VOLLEYBALL}.mov`]: {state: 'finished', renderProgress: 100, executor: 'render-01'},
  [`${VOLLEYBALL}_Tomorrow.mov`]: {state: 'finished', renderProgress: 100, executor: 'render-01'},
  [`${HOCKEY}.mov`]: {state: 'finished', renderProgress: 100, executor: 'render-02'},
  [`${HOCKEY}_Today.mov`]: {state: 'render:dorender', renderProgress: 40, executor: 'render-01'},
  [`${HOCKEY}_Tomorrow.mov`]: {state: 'error', executor: 'render-02', error: LOGO_ERROR},
  [`${BASKETBALL}.mov`]: {state: 'finished', renderProgress: 100, executor: 'render-02'},
  [`${BASKETBALL}_Tomorrow.mov`]: {state: 'finished', renderProgress: 100, executor: 'render-01'},
};

let rig;
let server;
let folder;
let uids = {};
let jobCount = 0;

before(async () => {
  folder = fs.mkdtempSync(path.join(os.tmpdir(), 'vestrel-browser-schedule-'));
  server = await NexrenderServer.start();
  const nas = await startSampleNas(ACCOUNT);
  rig = await startDashboard({
    render: server,
    nas,
    env: {
      NAS_USER: ACCOUNT.account,
      NAS_PASS: ACCOUNT.password,
      NAS_FILE: '/Team Folder/Broadcast/Schedule.osheet',
      VESTREL_JOURNAL: path.join(folder, 'journal.sqlite'),
    },
  });
  const started = await fetch(rig.base + '/api/generate', {method: 'POST'});
  assert.equal(started.status, 202);
  await until(async () => (await (await fetch(rig.base + '/api/runs')).json())[0]?.outcome === 'completed', 'the run', 30_000);
  for (const file of UNKNOWN) await server.submit(file);
  const submitted = (await (await fetch(rig.base + '/api/runs')).json())[0].submitted;
  // The list the page gets may be a moment old: the one with every job in it.
  const listed = await until(async () => {
    const jobs = await (await fetch(rig.base + '/api/jobs')).json();
    return jobs.length === submitted + UNKNOWN.length && jobs;
  }, 'the whole list');
  uids = Object.fromEntries(listed.map((job) => [job.outfile_name, job.uid]));
  jobCount = listed.length;
  for (const [file, patch] of Object.entries(MOVES)) await server.move(uids[file], patch);
});
after(async () => {
  await rig?.close();
  if (folder) fs.rmSync(folder, {recursive: true, force: true});
});

async function open({now = EVENING, view = 'schedule', ...options} = {}) {
  const context = await rig.context(options);
  const page = await context.newPage();
  const errors = collectErrors(page);
  const requests = trackRequests(page);
  if (view === 'schedule') await page.addInitScript(() => localStorage.setItem('view', 'schedule'));
  await page.goto(`${rig.base}/?now=${encodeURIComponent(now)}`);
  await waitForStatus(page, `Loaded ${jobCount} jobs`);
  if (view === 'schedule') {
    // The sport and teams come with the run's record.
    await until(async () => (await page.locator('#scheduleView .event-teams').count()) > 0, 'the run\'s details');
  }
  return {page, context, errors, requests};
}

// The view as the operator reads it: each day's head and its events, each with its chips.
const readSchedule = (page) => page.$$eval('#scheduleView .schedule-day', (days) => days.map((day) => ({
  head: day.querySelector('.day-head').textContent,
  events: [...day.querySelectorAll('.event')].map((event) => ({
    time: event.querySelector('.event-time').textContent,
    what: [...event.querySelector('.event-what').children].map((part) => part.textContent).join(' | '),
    chips: [...event.querySelectorAll('.chip')].map((chip) => [chip.querySelector('.chip-variant')?.textContent ?? chip.textContent,
      chip.querySelector('.chip-state')?.textContent ?? '-', chip.classList.contains('chip-late')]),
  })),
})));

const dayOf = (days, title) => days.find((day) => day.head.startsWith(title));
const eventOf = (day, what) => day.events.find((event) => event.what.includes(what));
const chip = (page, file) => page.locator(`#scheduleView button.chip[data-uid="${uids[file]}"]`);

describe('the schedule view', () => {
  test('days from today on, earlier ones folded, each head with its counts', async () => {
    const cases = [
      {now: EVENING, heads: [
        'Earlier · 1 event · 0 of 3 ready · 3 late',
        'Wed 23.12 · 3 events · 5 of 9 ready · 1 rendering · 1 failed · 2 late',
        'Thu 24.12 · 1 event · 0 of 3 ready',
        'Fri 25.12 · 2 events · 0 of 6 ready',
        'Sat 26.12 · 3 events · 0 of 9 ready',
        'Sun 27.12 · 3 events · 0 of 9 ready',
        'not from a known run · 1 event · 0 of 2 ready',
      ]},
      // Noon on the Tuesday: only its event's Tomorrow clip, needed by the midnight before, is late.
      {now: '2026-12-22T12:00:00+03:00', heads: [
        'Tue 22.12 · 1 event · 0 of 3 ready · 1 late',
        'Wed 23.12 · 3 events · 5 of 9 ready · 1 rendering · 1 failed',
        'Thu 24.12 · 1 event · 0 of 3 ready',
        'Fri 25.12 · 2 events · 0 of 6 ready',
        'Sat 26.12 · 3 events · 0 of 9 ready',
        'Sun 27.12 · 3 events · 0 of 9 ready',
        'not from a known run · 1 event · 0 of 2 ready',
      ]},
    ];
    for (const {now, heads} of cases) {
      const {page, context, errors} = await open({now});
      const days = await readSchedule(page);
      assert.deepEqual(days.map((day) => day.head), heads, now);
      assert.deepEqual(errors, []);
      await context.close();
    }
  });

  test('an event is one line with its time, sport, league, teams, channel and three chips', async () => {
    const {page, context, requests} = await open();
    const days = await readSchedule(page);
    const wednesday = dayOf(days, 'Wed 23.12');
    assert.deepEqual(wednesday.events.map((event) => event.time), ['16:30', '19:30', '20:00']);
    // Where a head holds more than one day, each event says its day.
    assert.deepEqual(dayOf(days, 'Earlier').events.map((event) => event.time), ['22.12 19:00']);
    assert.deepEqual(dayOf(days, 'not from a known run').events.map((event) => event.time), ['24.12']);
    const cases = [
      {what: 'Авангард', line: 'Хоккей | КХЛ | Авангард – Спартак | КХЛ ТВ',
        chips: [['Base', 'finished', false], ['Today', 'rendering 40%', false], ['Tomorrow', 'error · late', true]]},
      {what: 'Кузбасс',
        chips: [['Base', 'finished', false], ['Today', 'queued · late', true], ['Tomorrow', 'finished', false]]},
      {what: 'Локомотив',
        chips: [['Base', 'finished', false], ['Today', 'queued', false], ['Tomorrow', 'finished', false]]},
    ];
    for (const {what, line, chips} of cases) {
      const event = eventOf(wednesday, what);
      assert.ok(event, what);
      if (line) assert.equal(event.what, line);
      assert.deepEqual(event.chips, chips, what);
    }
    // A late chip and the late count are in the danger colour.
    const colours = await page.evaluate(() => ({
      danger: getComputedStyle(document.documentElement).getPropertyValue('--accent-danger').trim(),
      chip: getComputedStyle(document.querySelector('.chip-late')).color,
      count: getComputedStyle(document.querySelector('.count-late')).color,
      ready: getComputedStyle(document.querySelector('.chip.badge-finished')).color,
    }));
    assert.equal(colours.danger, '#ef4444');
    assert.equal(colours.chip, 'rgb(239, 68, 68)');
    assert.equal(colours.count, 'rgb(239, 68, 68)');
    assert.notEqual(colours.ready, colours.chip);
    // Its hover text: the state, the error's first line, the worker and when it was needed.
    assert.equal(await chip(page, `${HOCKEY}_Tomorrow.mov`).getAttribute('title'),
      'Tomorrow: error\nError: ENOENT: no such file or directory, open \'spartak.png\'\nworker render-02\nlate: needed by 00:00, 23.12');
    assert.equal(await chip(page, `${HOCKEY}_Today.mov`).getAttribute('title'), 'Today: rendering\nworker render-01');
    // The run's record is asked for once, however often the list comes.
    await page.click('#refreshBtn');
    await waitForStatus(page, `Loaded ${jobCount} jobs`);
    assert.equal(requests.count('GET /api/runs/1'), 1);
    await context.close();
  });

  test('a tap opens a chip: its error and worker, and the row\'s Retry, Stop and open', async (t) => {
    // The failed job fails again for the tests after this one.
    t.after(() => server.move(uids[`${HOCKEY}_Tomorrow.mov`], MOVES[`${HOCKEY}_Tomorrow.mov`]));
    const {page, context, errors} = await open();
    await chip(page, `${HOCKEY}_Tomorrow.mov`).click();
    const detail = page.locator('#scheduleView .chip-detail');
    assert.equal(await detail.locator('.chip-detail-error').textContent(), 'Error: ENOENT: no such file or directory, open \'spartak.png\'');
    assert.equal(await detail.locator('.chip-detail-worker').textContent(), 'worker render-02');
    assert.deepEqual(await detail.locator('button').allTextContents(), [' Retry', ' Open in list']);
    await detail.locator('button', {hasText: 'Retry'}).click();
    await until(async () => (await server.job(uids[`${HOCKEY}_Tomorrow.mov`])).state === 'queued', 'the job queued again');
    await waitForStatus(page, `Loaded ${jobCount} jobs`);

    // Stop asks the row's question first; declined, the job stays.
    const questions = [];
    page.on('dialog', (dialog) => {
      questions.push(dialog.message());
      dialog.dismiss();
    });
    await chip(page, `${HOCKEY}_Today.mov`).click();
    await page.locator('#scheduleView .chip-detail button', {hasText: 'Stop'}).click();
    await until(() => questions.length === 1, 'the question');
    assert.match(questions[0], new RegExp(`^Are you sure you want to stop ${HOCKEY}_Today\\.mov\\?`));
    assert.equal((await server.job(uids[`${HOCKEY}_Today.mov`])).state, 'render:dorender');

    // Open: the table with that job alone.
    await page.locator('#scheduleView .chip-detail button', {hasText: 'Open in list'}).click();
    assert.equal(await page.locator('#scheduleView').isVisible(), false);
    assert.equal(await page.inputValue('#filterInput'), uids[`${HOCKEY}_Today.mov`]);
    assert.deepEqual(await page.locator('.table-container .job-filename').allTextContents(), [`${HOCKEY}_Today.mov`]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the filter narrows both views', async () => {
    const {page, context} = await open();
    await page.fill('#filterInput', 'avangard');
    await page.dispatchEvent('#filterInput', 'keyup');
    const days = await readSchedule(page);
    assert.deepEqual(days.map((day) => day.head), [
      'Wed 23.12 · 1 event · 1 of 3 ready · 1 rendering · 1 failed · 1 late',
      'Sun 27.12 · 1 event · 0 of 3 ready',
    ]);
    await page.click('#jobsTab');
    const files = await page.locator('.table-container .job-filename').allTextContents();
    assert.equal(files.length, 6);
    assert.ok(files.every((file) => file.includes('Avangard')), files.join(', '));
    await page.fill('#filterInput', 'Tennis');
    await page.dispatchEvent('#filterInput', 'keyup');
    await page.click('#scheduleTab');
    assert.deepEqual((await readSchedule(page)).map((day) => day.head), ['not from a known run · 1 event · 0 of 2 ready']);
    assert.deepEqual((await readSchedule(page))[0].events[0],
      {time: '24.12', what: '20261224_Tennis_Kubok-Kremlya_Final_Match-TV',
        chips: [['Base', 'queued', false], ['Today', 'queued', false], ['Tomorrow', '-', false]]});
    await context.close();
  });

  test('the page opens with the Jobs view unless the operator chose the Schedule last time', async () => {
    const {page, context} = await open({view: 'jobs'});
    const shown = async () => ({
      jobs: await page.locator('.table-container').isVisible(),
      schedule: await page.locator('#scheduleView').isVisible(),
      selected: await page.locator('[role="tab"][aria-selected="true"]').textContent().then((t) => t.trim()),
    });
    assert.deepEqual(await shown(), {jobs: true, schedule: false, selected: 'Jobs'});
    await page.click('#scheduleTab');
    assert.deepEqual(await shown(), {jobs: false, schedule: true, selected: 'Schedule'});
    await page.reload();
    await waitForStatus(page, `Loaded ${jobCount} jobs`);
    assert.deepEqual(await shown(), {jobs: false, schedule: true, selected: 'Schedule'});
    await page.click('#jobsTab');
    await page.reload();
    await waitForStatus(page, `Loaded ${jobCount} jobs`);
    assert.deepEqual(await shown(), {jobs: true, schedule: false, selected: 'Jobs'});
    await context.close();
  });
});

describe('the job list', () => {
  test('each row shows its variant; an opened row its times to the second', async () => {
    const {page, context} = await open({view: 'jobs'});
    const marks = await page.$$eval('.table-container tbody tr', (rows) => Object.fromEntries(rows.map((row) =>
      [row.querySelector('.job-filename').textContent, row.querySelector('.variant-mark').textContent])));
    const cases = [
      [`${SKATING}.mov`, 'Base'], [`${SKATING}_Today.mov`, 'Today'], [`${SKATING}_Tomorrow.mov`, 'Tomorrow'],
      [UNKNOWN[0], 'Base'], [UNKNOWN[1], 'Today'],
    ];
    for (const [file, mark] of cases) assert.equal(marks[file], mark, file);

    const row = page.locator('.table-container tbody tr', {has: page.locator('.job-filename', {hasText: `${HOCKEY}_Tomorrow.mov`})});
    const times = () => row.locator('.datetime').allTextContents();
    assert.ok((await times()).every((time) => /^\d\d:\d\d, \d\d\.\d\d$/.test(time)), (await times()).join());
    await row.locator('.job-error').click();
    assert.ok((await times()).every((time) => /^\d\d:\d\d:\d\d, \d\d\.\d\d$/.test(time)), (await times()).join());
    await context.close();
  });
});

describe('at desktop and phone width, light and dark', () => {
  test('no sideways scrolling, every button in reach, names in full; screenshots', async () => {
    fs.mkdirSync(SCREENSHOT_DIR, {recursive: true});
    for (const theme of ['light', 'dark']) {
      for (const [width, viewport] of Object.entries({desktop: {width: 1280, height: 900}, phone: {width: 360, height: 800}})) {
        const {page, context} = await open({viewport, colorScheme: theme});
        await page.evaluate(() => document.fonts.ready);
        const schedule = await page.evaluate(() => ({
          sideways: document.documentElement.scrollWidth > window.innerWidth,
          chipsOut: [...document.querySelectorAll('#scheduleView .chip')].filter((c) => c.getBoundingClientRect().right > window.innerWidth).length,
        }));
        assert.deepEqual(schedule, {sideways: false, chipsOut: 0}, `${theme} ${width}: schedule`);
        await page.screenshot({path: path.join(SCREENSHOT_DIR, `schedule-${theme}-${width}.png`), fullPage: true, animations: 'disabled'});
        if (theme === 'light' && width === 'desktop') {
          // The view alone with a failed clip opened: docs/schedule.png is a copy of it.
          await chip(page, `${HOCKEY}_Tomorrow.mov`).click();
          const file = path.join(SCREENSHOT_DIR, 'schedule.png');
          await page.locator('#scheduleView').screenshot({path: file, animations: 'disabled'});
          assert.ok(fs.statSync(file).size > 20_000, file);
        }

        await page.click('#jobsTab');
        const jobs = await page.evaluate(() => {
          const bar = [...document.querySelectorAll('.action-bar .btn')].map((b) => b.getBoundingClientRect());
          const rowButtons = [...document.querySelectorAll('.table-container .job-actions button')];
          const names = [...document.querySelectorAll('.table-container .job-filename')];
          return {
            sideways: document.documentElement.scrollWidth > window.innerWidth,
            tableSideways: document.querySelector('.table-container').scrollWidth > document.querySelector('.table-container').clientWidth,
            barRows: new Set(bar.map((b) => Math.round(b.top))).size,
            outOfReach: [...bar, ...rowButtons.map((b) => b.getBoundingClientRect())].filter((b) => b.right > window.innerWidth || b.left < 0).length,
            cutNames: names.filter((n) => n.scrollWidth > n.clientWidth + 1).length,
          };
        });
        assert.deepEqual(jobs, {sideways: false, tableSideways: false, barRows: 1, outOfReach: 0, cutNames: width === 'phone' ? 0 : jobs.cutNames},
          `${theme} ${width}: jobs`);
        if (width === 'phone') {
          // Each button keeps its label for screen readers.
          const labels = await page.$$eval('.action-bar .btn', (buttons) => buttons.map((b) => b.querySelector('.btn-label').textContent));
          assert.deepEqual(labels, ['Generate New Jobs', 'Stop All Jobs', 'Cleanup Finished', 'Retry Failed', 'Refresh']);
          assert.equal(await page.getByRole('button', {name: 'Generate New Jobs'}).count(), 1);
        }
        await page.screenshot({path: path.join(SCREENSHOT_DIR, `jobs-${theme}-${width}.png`), fullPage: true, animations: 'disabled'});
        await context.close();
      }
    }
  });
});
