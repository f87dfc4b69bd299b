// The dashboard behind its login (WEB_USER and WEB_PASSWORD set): a browser without the right
// credentials gets nothing but the refusal, and one that logs in through Playwright's HTTP
// credentials is asked once, then sends them with the page's own requests, so that every button
// works as it does without a login.
import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';

import {openDashboard, recordStatuses, startDashboard, until, waitForStatus} from './support/dashboard.mjs';
import {renderJob} from '../peers/render_standin.js';

const USER = 'desk';
const PASSWORD = 'Studio pass: 7ü';

const JOBS = [
  renderJob({uid: 'q1', state: 'queued', file: 'Queued.mov'}),
  renderJob({uid: 's1', state: 'started', file: 'Started.mov'}),
  renderJob({uid: 'f1', state: 'finished', file: 'Finished.mov'}),
  renderJob({uid: 'p1', state: 'processing', file: 'Processing.mov'}),
  renderJob({uid: 'e1', state: 'error', file: 'Failed.mov'}),
];

let rig;
before(async () => {
  // Request tracing shows the status of every answer, 401s included.
  rig = await startDashboard({env: {WEB_USER: USER, WEB_PASSWORD: PASSWORD, VESTREL_LOG: 'info,http::trace=debug'}});
});
after(async () => {
  await rig?.close();
});

// The statuses vestrel answered with since standard error was `offset` characters long.
function answeredSince(offset) {
  return [...rig.vestrel.stderr.slice(offset).matchAll(/finished processing request .*status=(\d+)/g)].map((m) => Number(m[1]));
}

const button = (page, text) => page.locator('.action-bar .btn', {hasText: text});

describe('login', () => {
  test('without the right credentials the page is refused and the render server never asked', async () => {
    rig.render.reset(JOBS);
    const cases = [
      {name: 'no credentials', options: {}},
      {name: 'wrong password', options: {httpCredentials: {username: USER, password: PASSWORD + '!'}}},
      {name: 'wrong user', options: {httpCredentials: {username: 'Desk', password: PASSWORD}}},
    ];
    for (const c of cases) {
      const context = await rig.context(c.options);
      const page = await context.newPage();
      const offset = rig.vestrel.stderr.length;
      // Without any credentials Playwright gives up on the challenge; with wrong ones the
      // browser shows the refusal.
      const outcome = await page.goto(rig.base + '/').catch((error) => error);
      if (outcome instanceof Error) {
        assert.match(outcome.message, /ERR_INVALID_AUTH_CREDENTIALS/, c.name);
      } else {
        assert.equal(outcome.status(), 401, c.name);
        assert.equal(await outcome.text(), 'Unauthorized', c.name);
        assert.equal(outcome.headers()['www-authenticate'], 'Basic realm="Vestrel", charset="UTF-8"', c.name);
      }
      await until(() => answeredSince(offset).length > 0, 'the refusal in the trace');
      assert.ok(answeredSince(offset).every((status) => status === 401), c.name);
      await context.close();
    }
    assert.equal(rig.render.requests.length, 0);

    // Probes need no credentials.
    const probe = await rig.context();
    const health = await probe.request.get(rig.base + '/healthz');
    assert.equal(health.status(), 200);
    assert.equal(await health.text(), 'ok');
    await probe.close();
  });

  test('logged in, the browser is asked once and every button works', async () => {
    rig.render.reset(JOBS);
    const offset = rig.vestrel.stderr.length;
    const context = await rig.context({httpCredentials: {username: USER, password: PASSWORD}, colorScheme: 'light'});
    const answers = [];
    const start = new Date('2025-02-03T10:00:00Z');
    const {page, errors, requests} = await openDashboard(context, rig.base, async (page) => {
      page.on('response', (response) => answers.push(`${response.status()} ${new URL(response.url()).pathname}`));
      await page.clock.install({time: start});
    });
    await waitForStatus(page, 'Loaded 5 jobs');
    const statuses = await recordStatuses(page);

    // Refresh.
    await button(page, 'Refresh').click();
    await until(() => requests.count('GET /api/jobs') === 2, 'the refresh');
    await waitForStatus(page, 'Loaded 5 jobs');

    // The theme switch (local to the page, but a button of it all the same).
    await page.locator('.theme-toggle').click();
    await until(async () => (await page.evaluate(() => localStorage.getItem('theme'))) === 'light', 'the saved theme');
    assert.equal((await page.locator('.theme-toggle').innerText()).trim(), 'Light');

    // Generate: vestrel accepts the run (its NAS never answers), and the page refreshes 5 s on.
    await button(page, 'Generate New Jobs').click();
    await waitForStatus(page, 'Job generation started');
    await page.clock.runFor(5000);
    await until(() => requests.count('GET /api/jobs') === 3, 'the refresh after the start');

    // Stop all, confirmed.
    page.once('dialog', (dialog) => dialog.accept());
    await button(page, 'Stop All Jobs').click();
    await waitForStatus(page, 'Loaded 2 jobs');
    assert.deepEqual(rig.render.deletedUids(), ['q1', 's1', 'p1']);

    // Cleanup.
    await button(page, 'Cleanup Finished').click();
    await waitForStatus(page, 'Loaded 0 jobs');
    assert.deepEqual(rig.render.deletedUids(), ['q1', 's1', 'p1', 'f1', 'e1']);

    assert.deepEqual(await statuses.seen(), [
      'Loading jobs...', 'Loaded 5 jobs',
      'Generating jobs...', 'Job generation started',
      'Loading jobs...', 'Loaded 5 jobs',
      'Stopping all jobs...', 'All jobs stopped', 'Loading jobs...', 'Loaded 2 jobs',
      'Cleaning up finished jobs...', 'Cleanup completed', 'Loading jobs...', 'Loaded 0 jobs',
    ]);
    // Everything the page loaded came through, the icon fonts included.
    assert.ok(answers.some((a) => /^200 \/static\/fontawesome\/webfonts\/.*\.woff2$/.test(a)), answers.join(', '));
    assert.deepEqual(answers.filter((a) => !/^2\d\d /.test(a)), []);
    assert.deepEqual(errors, []);
    // One challenge, for the page itself; the browser sent the credentials from then on.
    const answered = answeredSince(offset);
    assert.equal(answered.filter((status) => status === 401).length, 1, answered.join(' '));
    assert.equal(answered[0], 401);
    await context.close();
  });
});
