// The dashboard's four actions against vestrel --web: the statuses they show, the requests they
// cause on the render server, the stop confirmation and the refreshes that follow a success.
import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';

import {openDashboard, recordStatuses, startDashboard, until, waitForStatus} from './support/dashboard.mjs';
import {renderJob} from '../peers/render_standin.js';

const JOBS = [
  renderJob({uid: 'q1', state: 'queued', file: 'Queued.mov'}),
  renderJob({uid: 's1', state: 'started', file: 'Started.mov'}),
  renderJob({uid: 'f1', state: 'finished', file: 'Finished.mov'}),
  renderJob({uid: 'p1', state: 'processing', file: 'Processing.mov'}),
  renderJob({uid: 'e1', state: 'error', file: 'Failed.mov'}),
];

let rig;
before(async () => {
  rig = await startDashboard();
});
after(async () => {
  await rig?.close();
});

async function openWith(jobs, prepare = async () => {}) {
  rig.render.reset(jobs);
  const context = await rig.context();
  const opened = await openDashboard(context, rig.base, prepare);
  await waitForStatus(opened.page, `Loaded ${jobs.length} jobs`);
  return {...opened, context};
}

const button = (page, text) => page.locator('.action-bar .btn', {hasText: text});

describe('actions', () => {
  test('stop-all asks first: declined sends nothing, accepted stops the active jobs', async () => {
    const {page, context, requests} = await openWith(JOBS);
    const statuses = await recordStatuses(page);
    const questions = [];

    page.once('dialog', (dialog) => {
      questions.push(dialog.message());
      dialog.dismiss();
    });
    await button(page, 'Stop All Jobs').click();
    // A declined confirmation returns at once; a request would have left within the click.
    await page.evaluate(() => 0);
    assert.deepEqual(questions, ['Are you sure you want to stop all active jobs?']);
    assert.equal(requests.count('POST /api/jobs/stop-all'), 0);
    assert.deepEqual(rig.render.deletedUids(), []);
    assert.deepEqual(await statuses.seen(), []);

    page.once('dialog', (dialog) => {
      questions.push(dialog.message());
      dialog.accept();
    });
    await button(page, 'Stop All Jobs').click();
    await until(async () => (await statuses.seen()).length === 4, 'the refresh after stopping');
    assert.deepEqual(await statuses.seen(), ['Stopping all jobs...', 'All jobs stopped', 'Loading jobs...', 'Loaded 2 jobs']);
    assert.equal(questions.length, 2);
    assert.deepEqual(rig.render.deletedUids(), ['q1', 's1', 'p1']);
    await context.close();
  });

  test('cleanup removes the completed jobs and awaits its refresh; clicks are never blocked', async () => {
    const {page, context, requests} = await openWith(JOBS);
    const statuses = await recordStatuses(page);

    await button(page, 'Cleanup Finished').click();
    await until(async () => (await statuses.seen()).length === 4, 'the refresh after the cleanup');
    assert.deepEqual(await statuses.seen(), ['Cleaning up finished jobs...', 'Cleanup completed', 'Loading jobs...', 'Loaded 3 jobs']);
    assert.deepEqual(rig.render.deletedUids(), ['f1', 'e1']);

    // While vestrel still waits for the render server, a second click sends a second request.
    rig.render.hold();
    const listsBefore = rig.render.count('GET');
    await button(page, 'Cleanup Finished').click();
    await rig.render.waitFor('GET', listsBefore + 1);
    await button(page, 'Cleanup Finished').click();
    await until(() => requests.count('POST /api/cleanup') === 3, 'the second cleanup request');
    rig.render.release();
    // Both answers lead to a refresh: one, when the second comes while the first's refresh is
    // still under way, or two on a machine slow enough to finish that refresh in between.
    await until(() => requests.count('GET /api/jobs') >= 3, 'the refreshes after both cleanups');
    await context.close();
  });

  test('generate shows the exact texts for 202 and 429 and refreshes 5 seconds after a start', async () => {
    const start = new Date('2025-02-03T10:00:00Z');
    const {page, context, requests} = await openWith(JOBS.slice(0, 2), async (page) => {
      await page.clock.install({time: start});
      await page.clock.pauseAt(new Date(start.getTime() + 1000));
    });
    const statuses = await recordStatuses(page);
    const answers = [];
    page.on('response', (response) => {
      if (response.url().endsWith('/api/generate')) answers.push(response.status());
    });

    // The run vestrel starts waits on a NAS that never answers, so the second request comes
    // while the first run is still going.
    await button(page, 'Generate New Jobs').click();
    await waitForStatus(page, 'Job generation started');
    await page.clock.runFor(4000);
    assert.equal(requests.count('GET /api/jobs'), 1, 'no refresh before 5 seconds');

    await button(page, 'Generate New Jobs').click();
    await waitForStatus(page, 'Error: Generation already in progress or too recent');
    assert.deepEqual(answers, [202, 429]);

    await page.clock.runFor(1000);
    await waitForStatus(page, 'Loaded 2 jobs');
    assert.equal(requests.count('GET /api/jobs'), 2);
    assert.deepEqual(await statuses.seen(), [
      'Generating jobs...',
      'Job generation started',
      'Generating jobs...',
      'Error: Generation already in progress or too recent',
      'Loading jobs...',
      'Loaded 2 jobs',
    ]);
    assert.ok(await page.locator('.status-message .fa-circle-check').count() === 1);
    await context.close();
  });

  test('a failed action shows the server text or the network failure and does not refresh', async () => {
    const cases = [
      {name: 'stop-all, list unreadable', button: 'Stop All Jobs', path: '/api/jobs/stop-all',
        fault: () => (rig.render.listAnswer = 'not-json'), status: 'Error: error decoding response body'},
      {name: 'cleanup, list unreadable', button: 'Cleanup Finished', path: '/api/cleanup',
        fault: () => (rig.render.listAnswer = 'not-json'), status: 'Error: error decoding response body'},
      {name: 'cleanup, no connection', button: 'Cleanup Finished', path: '/api/cleanup',
        fault: (page) => page.route('**/api/cleanup', (route) => route.abort()), status: 'Error: Failed to fetch'},
    ];
    for (const c of cases) {
      const {page, context, requests} = await openWith(JOBS);
      page.on('dialog', (dialog) => dialog.accept());
      await c.fault(page);
      await button(page, c.button).click();
      await waitForStatus(page, c.status);
      assert.ok(await page.locator('.status-message .fa-circle-xmark').isVisible(), c.name);
      assert.equal(requests.count(`POST ${c.path}`), 1, c.name);
      assert.equal(requests.count('GET /api/jobs'), 1, `${c.name}: no refresh`);
      assert.deepEqual(rig.render.deletedUids(), [], c.name);
      await context.close();
    }
  });
});
