// What a render farm's workers report, on the dashboard, against the real render server: the
// states of a job being picked and rendered, its progress and worker, a failed job's error, and
// the per-job Stop and Retry and the Retry Failed button. Jobs are moved through the states with
// the PUT a worker sends.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';

import {
  SCREENSHOT_DIR,
  farmRows,
  openDashboard,
  recordStatuses,
  startDashboard,
  statistics,
  until,
  waitForStatus,
} from './support/dashboard.mjs';
import {NexrenderServer} from './support/nexrender_server.mjs';

let rig;
let server;
before(async () => {
  server = await NexrenderServer.start();
  rig = await startDashboard({render: server});
});
after(async () => {
  await rig?.close();
});

async function openWith(entries, options) {
  const uids = await server.seed(entries);
  const context = await rig.context(options);
  const opened = await openDashboard(context, rig.base);
  await waitForStatus(opened.page, `Loaded ${entries.length} jobs`);
  return {...opened, context, uids};
}

const actionButton = (page, file, text) =>
  page.locator('.table-container tbody tr', {has: page.locator('.job-filename', {hasText: file})})
    .locator('.job-actions button', {hasText: text});

const WORKER_ERROR = 'Error: Command failed: aerender -project job.aep\n    at ChildProcess.exithandler\n\nError: again';

// A job at every step of a farm's life, in the order the server lists them.
const FARM = [
  {file: 'Picked.mov', state: 'picked', executor: '::ffff:127.0.0.1'},
  {file: 'Rendering.mov', state: 'render:dorender', renderProgress: 42.6, executor: 'render-01'},
  {file: 'Setup.mov', state: 'render:setup', renderProgress: 0, executor: 'render-02'},
  {file: 'Queued.mov'},
  {file: 'Finished.mov', state: 'finished', renderProgress: 100, executor: 'render-01'},
  {file: 'Missing_logo.mov', state: 'error', executor: 'render-02', renderProgress: 12,
    error: {errno: -2, code: 'ENOENT', syscall: 'open', path: '//media-nas/Graphics/Logos/KHL/ska.png'}},
  {file: 'Crashed.mov', state: 'error', error: ['Error: Command failed: aerender -project job.aep\n    at ChildProcess.exithandler', 'Error: again']},
];

describe('render farm', () => {
  test('states, progress and workers as the workers report them', async () => {
    const {page, context, errors, uids} = await openWith(FARM);
    assert.deepEqual(await statistics(page), {'Total Jobs': 7, Completed: 1, Active: 4, Errors: 2});
    assert.equal(await page.locator('#retryCount').textContent(), '2');

    const rows = await farmRows(page);
    const seen = (file) => {
      const {state, rawState, badge, progress, bar, worker, action} = rows[file];
      return {state, rawState, badge, progress, bar, worker, action};
    };
    assert.deepEqual(seen('Picked.mov'), {state: 'picked', rawState: 'picked', badge: 'badge-started',
      progress: null, bar: null, worker: '::ffff:127.0.0.1', action: 'Stop'});
    assert.deepEqual(seen('Rendering.mov'), {state: 'rendering', rawState: 'render:dorender', badge: 'badge-processing',
      progress: '42%', bar: '42%', worker: 'render-01', action: 'Stop'});
    assert.deepEqual(seen('Setup.mov'), {state: 'setup', rawState: 'render:setup', badge: 'badge-processing',
      progress: '0%', bar: '0%', worker: 'render-02', action: 'Stop'});
    assert.deepEqual(seen('Queued.mov'), {state: 'queued', rawState: 'queued', badge: 'badge-queued',
      progress: null, bar: null, worker: null, action: 'Stop'});
    assert.deepEqual(seen('Finished.mov'), {state: 'finished', rawState: 'finished', badge: 'badge-finished',
      progress: null, bar: null, worker: 'render-01', action: null});
    assert.deepEqual(seen('Missing_logo.mov'), {state: 'error', rawState: 'error', badge: 'badge-error',
      progress: null, bar: null, worker: 'render-02', action: 'Retry'});

    // Sorted by state: "picked" ranks with "started", every render step with "processing".
    const order = async () => (await page.$$eval('.job-filename', (names) => names.map((n) => n.textContent)));
    assert.deepEqual(await order(), ['Finished.mov', 'Picked.mov', 'Rendering.mov', 'Setup.mov', 'Queued.mov',
      'Missing_logo.mov', 'Crashed.mov']);

    // The worker goes on; the next refresh shows where it is.
    await server.move(uids['Rendering.mov'], {renderProgress: 77});
    await server.move(uids['Setup.mov'], {state: 'render:postrender', renderProgress: 100});
    await page.locator('.btn-outline', {hasText: 'Refresh'}).click();
    await until(async () => (await farmRows(page))['Rendering.mov'].progress === '77%', 'the new progress');
    const later = await farmRows(page);
    assert.deepEqual([later['Setup.mov'].state, later['Setup.mov'].progress], ['postrender', '100%']);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a failed job shows its first line, the whole text as its tooltip and when its row is opened', async () => {
    const hostile = '<img src=x onerror="window.__pwned=1"> broke "it"\nsecond line';
    const {page, context, errors, requests} = await openWith([
      FARM[5],
      FARM[6],
      {file: 'Hostile.mov', state: 'error', error: hostile},
    ]);
    let rows = await farmRows(page);
    assert.deepEqual([rows['Missing_logo.mov'].error, rows['Missing_logo.mov'].errorTitle],
      ['ENOENT open //media-nas/Graphics/Logos/KHL/ska.png', 'ENOENT open //media-nas/Graphics/Logos/KHL/ska.png']);
    assert.deepEqual([rows['Crashed.mov'].error, rows['Crashed.mov'].errorTitle, rows['Crashed.mov'].detail],
      ['Error: Command failed: aerender -project job.aep', WORKER_ERROR, null]);
    assert.deepEqual([rows['Hostile.mov'].error, rows['Hostile.mov'].errorTitle],
      ['<img src=x onerror="window.__pwned=1"> broke "it"', hostile]);

    // A click opens the whole text in the row, and it stays open over a refresh; a second click
    // closes it. The keyboard does the same on the error line.
    const row = (file) => page.locator('.table-container tbody tr', {has: page.locator('.job-filename', {hasText: file})});
    await row('Crashed.mov').locator('.job-filename').click();
    assert.equal((await farmRows(page))['Crashed.mov'].detail, WORKER_ERROR);
    fs.mkdirSync(SCREENSHOT_DIR, {recursive: true});
    await page.locator('.table-container').screenshot({path: path.join(SCREENSHOT_DIR, 'dashboard-error-open.png')});
    await page.locator('.btn-outline', {hasText: 'Refresh'}).click();
    await until(() => requests.count('GET /api/jobs') === 2, 'the refresh');
    await waitForStatus(page, 'Loaded 3 jobs');
    assert.equal((await farmRows(page))['Crashed.mov'].detail, WORKER_ERROR);
    await row('Crashed.mov').locator('.datetime').first().click();
    assert.equal((await farmRows(page))['Crashed.mov'].detail, null);
    await row('Hostile.mov').locator('.job-error').focus();
    await page.keyboard.press('Enter');
    rows = await farmRows(page);
    assert.equal(rows['Hostile.mov'].detail, hostile);
    assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('job-error')), true);

    for (const element of await page.locator('.job-error, .job-error-detail').all()) await element.hover();
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator('.table-container img').count(), 0);
    assert.ok(!requests.sent.includes('GET /x'), 'no image was requested');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('Stop asks first and stops one job; Retry and Retry Failed queue failed jobs again', async () => {
    const {page, context, requests, uids} = await openWith(FARM);
    const statuses = await recordStatuses(page);
    const questions = [];
    page.on('dialog', (dialog) => {
      questions.push(dialog.message());
      if (dialog.message().includes('Queued.mov')) dialog.dismiss();
      else dialog.accept();
    });

    // Declined: nothing is sent.
    await actionButton(page, 'Queued.mov', 'Stop').click();
    await page.evaluate(() => 0);
    assert.deepEqual(questions, ['Are you sure you want to stop Queued.mov?']);
    assert.equal(requests.sent.filter((r) => r.startsWith('POST ')).length, 0);

    await actionButton(page, 'Rendering.mov', 'Stop').click();
    await until(async () => (await statuses.seen()).length === 4, 'the refresh after the stop');
    assert.deepEqual(await statuses.seen(),
      ['Stopping job...', `Stopped job ${uids['Rendering.mov']}`, 'Loading jobs...', 'Loaded 6 jobs']);
    assert.ok(requests.count(`POST /api/jobs/${uids['Rendering.mov']}/stop`) === 1);
    assert.ok(!(await server.list()).some((job) => job.uid === uids['Rendering.mov']));

    await actionButton(page, 'Missing_logo.mov', 'Retry').click();
    await until(async () => (await statuses.seen()).length === 8, 'the refresh after the retry');
    assert.deepEqual((await statuses.seen()).slice(4),
      ['Requeueing job...', `Requeued job ${uids['Missing_logo.mov']}`, 'Loading jobs...', 'Loaded 6 jobs']);
    const requeued = await server.job(uids['Missing_logo.mov']);
    assert.deepEqual([requeued.state, requeued.error, requeued.errorAt, requeued.renderProgress], ['queued', null, null, 0]);
    let rows = await farmRows(page);
    assert.deepEqual([rows['Missing_logo.mov'].state, rows['Missing_logo.mov'].error, rows['Missing_logo.mov'].action],
      ['queued', null, 'Stop']);
    assert.equal(await page.locator('#retryCount').textContent(), '1');

    await page.locator('.action-bar .btn', {hasText: 'Retry Failed'}).click();
    await until(async () => (await statuses.seen()).length === 12, 'the refresh after retrying the failed jobs');
    assert.deepEqual((await statuses.seen()).slice(8),
      ['Requeueing failed jobs...', 'Requeued 1 jobs', 'Loading jobs...', 'Loaded 6 jobs']);
    assert.equal((await server.job(uids['Crashed.mov'])).state, 'queued');
    assert.equal(await page.locator('#retryCount').textContent(), '0');
    assert.deepEqual(await statistics(page), {'Total Jobs': 6, Completed: 1, Active: 5, Errors: 0});
    rows = await farmRows(page);
    assert.equal(rows['Crashed.mov'].action, 'Stop');
    assert.equal(questions.length, 2);
    await context.close();
  });

  test('an action the server refuses shows its text and does not refresh', async () => {
    const {page, context, requests, uids} = await openWith([FARM[1], FARM[5]]);
    page.on('dialog', (dialog) => dialog.accept());
    // The farm moved on since the list was drawn: one job finished, the other was removed.
    await server.move(uids['Rendering.mov'], {state: 'finished', renderProgress: 100});
    await server.remove(uids['Missing_logo.mov']);
    const cases = [
      {file: 'Rendering.mov', button: 'Stop', status: `Error: Job is not active: ${uids['Rendering.mov']}`},
      {file: 'Missing_logo.mov', button: 'Retry', status: `Error: Job not found: ${uids['Missing_logo.mov']}`},
    ];
    for (const c of cases) {
      await actionButton(page, c.file, c.button).click();
      await waitForStatus(page, c.status);
      assert.ok(await page.locator('.status-message .fa-circle-xmark').isVisible(), c.file);
    }
    assert.equal(requests.count('GET /api/jobs'), 1, 'no refresh');
    await context.close();
  });

  test('both themes colour the new elements from their palette, and a phone shows each job as a card', async () => {
    const palettes = {
      light: {danger: 'rgb(239, 68, 68)', primary: 'rgb(124, 58, 237)', warning: 'rgb(234, 88, 12)'},
      dark: {danger: 'rgb(248, 113, 113)', primary: 'rgb(167, 139, 250)', warning: 'rgb(251, 191, 36)'},
    };
    for (const [theme, colours] of Object.entries(palettes)) {
      const {page, context} = await openWith(FARM, {colorScheme: theme, viewport: {width: 390, height: 844}});
      const look = await page.evaluate(() => {
        const style = (selector, property) => getComputedStyle(document.querySelector(selector))[property];
        const table = document.querySelector('.table-container');
        return {
          danger: style('.job-error', 'color'),
          primary: style('.progress-fill', 'backgroundColor'),
          warning: style('.row-btn-stop', 'color'),
          pageScrollsSideways: document.documentElement.scrollWidth > window.innerWidth,
          tableScrollsSideways: table.scrollWidth > table.clientWidth,
        };
      });
      assert.deepEqual(look, {...colours, pageScrollsSideways: false, tableScrollsSideways: false}, theme);
      // The row's button is on its card, within the screen's width.
      const stop = actionButton(page, 'Queued.mov', 'Stop');
      await stop.scrollIntoViewIfNeeded();
      assert.ok(await stop.isVisible(), theme);
      assert.ok((await stop.boundingBox()).x + (await stop.boundingBox()).width <= 390, theme);
      await context.close();
    }
  });
});
