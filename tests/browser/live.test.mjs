// The live dashboard against vestrel --web and the render server stand-in: changes on the render
// server reaching the page through the event stream, the fallback to the minute's refresh when
// the stream drops and its return, the render server's health, the attempts a job has had, jobs
// that have gone quiet, the long actions' progress and the words of Stop. With WEB_LIVE=off the
// page is the one that refreshes every minute, and asks for nothing of the live page's.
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
  statusText,
  until,
  waitForStatus,
} from './support/dashboard.mjs';
import {EventStreamStandin} from './support/event_stream.mjs';
import {renderJob} from '../peers/render_standin.js';


const minutesAgo = (minutes) => new Date(Date.now() - minutes * 60_000).toISOString();
// Vestrel's own member of a job record: the attempt it is on and the earlier attempts' errors.
const attempts = (count, errors) => ({vestrel: {attempts: count, errors}});

// The farm retries a failed job twice; a job a worker holds counts as lost after 30 minutes
// without an update. The retry delay is long enough that no retry starts during a test.
const FARM = {WEB_LIVE: 'on', FARM_RETRIES: '2', FARM_STALL_AFTER: '30', FARM_RETRY_DELAY: '3600'};

// The status vestrel sends while all is well.
const STATUS = {
  last_generation: null,
  nexrender_api: 'http://render:3050/api/v1/jobs',
  render_server: {status: 'ok'},
  farm: {retries: 2, stall_after_minutes: 30, live: true},
  action: null,
};

const row = (page, file) =>
  page.locator('.table-container tbody tr', {has: page.locator('.job-filename', {hasText: file})});
const badge = (page) => page.locator('.auto-refresh-badge').innerText().then((text) => text.replace(/\s+/g, ' ').trim());
const button = (page, text) => page.locator('.action-bar .btn', {hasText: text});

describe('live page', () => {
  let rig;
  before(async () => {
    rig = await startDashboard({env: FARM});
    fs.mkdirSync(SCREENSHOT_DIR, {recursive: true});
  });
  after(async () => {
    await rig?.close();
  });

  async function openWith(jobs, options, prepare) {
    rig.render.reset(jobs);
    const context = await rig.context(options);
    const opened = await openDashboard(context, rig.base, prepare);
    await waitForStatus(opened.page, `Loaded ${jobs.length} jobs`);
    return {...opened, context};
  }

  const liveBadge = (page) => until(async () => (await badge(page)) === 'Live', 'the Live badge');

  test('a change on the render server shows within 3 seconds; filter, sort and an opened row stay', async () => {
    const {page, context, errors, requests} = await openWith([
      renderJob({uid: 'ren-1', state: 'render:dorender', file: 'Hockey_KHL.mov', renderProgress: 10, executor: 'render-01',
        updatedAt: minutesAgo(0)}),
      renderJob({uid: 'err-1', state: 'error', file: 'Hockey_VHL.mov', error: 'first line\nsecond line'}),
      renderJob({uid: 'que-1', state: 'queued', file: 'Football_RPL.mov'}),
    ]);
    await liveBadge(page);
    assert.ok(await page.locator('#countdown').isHidden(), 'no countdown while live');
    assert.ok(await page.locator('.auto-refresh-badge .fa-tower-broadcast').isVisible());

    // The operator narrows the list to the hockey jobs, sorts by file name and opens the error.
    await page.locator('.search-input').pressSequentially('hockey');
    await page.locator('th[data-sort="filename"]').click();
    await row(page, 'Hockey_VHL.mov').locator('.job-filename').click();
    const listsBefore = requests.count('GET /api/jobs');

    // The worker goes on, a job fails, a hockey job arrives and one goes away.
    const changed = Date.now();
    const jobs = rig.render.jobs;
    jobs.find((job) => job.uid === 'ren-1').renderProgress = 64;
    Object.assign(jobs.find((job) => job.uid === 'que-1'), {state: 'error', error: 'ENOENT'});
    jobs.push(renderJob({uid: 'new-1', state: 'queued', file: 'Hockey_MHL.mov'}));
    await until(async () => {
      const rows = await farmRows(page);
      return rows['Hockey_KHL.mov']?.progress === '64%' && rows['Hockey_MHL.mov'] && rows;
    }, 'the change on the page', 3000);
    assert.ok(Date.now() - changed < 3000);
    assert.deepEqual(Object.keys(await farmRows(page)), ['Hockey_KHL.mov', 'Hockey_MHL.mov', 'Hockey_VHL.mov']);
    assert.equal((await farmRows(page))['Hockey_VHL.mov'].detail, 'first line\nsecond line');
    assert.equal(await page.locator('.search-input').inputValue(), 'hockey');
    assert.deepEqual(await statistics(page), {'Total Jobs': 4, Completed: 0, Active: 2, Errors: 2});
    assert.equal(await page.locator('#retryCount').textContent(), '2');

    rig.render.jobs.splice(rig.render.jobs.findIndex((job) => job.uid === 'ren-1'), 1);
    await until(async () => !(await farmRows(page))['Hockey_KHL.mov'], 'the removed job to go', 3000);
    assert.ok(await page.locator('th[data-sort="filename"]').evaluate((th) => th.classList.contains('sorted-asc')));
    assert.equal(requests.count('GET /api/jobs'), listsBefore, 'the changes came without a list request');
    assert.equal(requests.count('GET /api/events'), 1);

    // The buttons still work while live: Refresh loads the list (and empties the filter).
    await page.locator('.btn-outline', {hasText: 'Refresh'}).click();
    await waitForStatus(page, 'Loaded 3 jobs');
    assert.equal(await page.locator('.search-input').inputValue(), '');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a dropped stream falls back to the minute refresh, says so, and comes back', async () => {
    const {page, context, errors} = await openWith([renderJob({uid: 'que-1', state: 'queued', file: 'Queued.mov'})]);
    await liveBadge(page);

    await rig.restart(async () => {
      await until(async () => (await badge(page)).startsWith('Live updates lost · Auto-refresh: 60s'), 'the lost badge');
      assert.ok(await page.locator('.auto-refresh-badge .fa-clock').isVisible());
      // The countdown runs again.
      await until(async () => /^(59|58|57)s$/.test(await page.locator('#countdown').innerText()), 'the countdown');
      await page.locator('.auto-refresh-badge').screenshot({path: path.join(SCREENSHOT_DIR, 'dashboard-live-restart.png')});
      // While vestrel is away, the farm moves on.
      rig.render.jobs.push(renderJob({uid: 'que-2', state: 'queued', file: 'Later.mov'}));
    });

    // The browser tries again by itself; the list that comes with the stream is the new one.
    await liveBadge(page);
    assert.ok(await page.locator('#countdown').isHidden());
    await until(async () => (await farmRows(page))['Later.mov'], 'the list sent on reconnecting', 3000);
    assert.deepEqual(errors.filter((e) => !/EventSource/.test(e)), []);
    await context.close();
  });

  test('a banner while the render server cannot be reached; Generate is refused meanwhile', async () => {
    const {page, context} = await openWith([renderJob({uid: 'que-1', state: 'queued', file: 'Queued.mov'})]);
    await liveBadge(page);
    assert.equal(await page.locator('.health-banner:visible').count(), 0);

    // Every connection to the render server closes without an answer.
    const cut = new Date();
    rig.render.configure({list: {drop: true}});
    const banner = page.locator('.health-banner');
    await until(() => banner.isVisible(), 'the banner');
    const seen = new Date();
    // The server notes the moment it found the render server gone, somewhere between the cut and
    // the banner: a minute may turn in between.
    const minutes = await page.evaluate((times) => times.map((time) =>
      new Intl.DateTimeFormat('ru-RU', {hour: '2-digit', minute: '2-digit'}).format(new Date(time))),
    [cut.toISOString(), seen.toISOString()]);
    const text = (await banner.innerText()).trim();
    const since = minutes.find((m) => text.startsWith(`Render server unreachable since ${m}: `));
    assert.ok(since !== undefined, `${text} (${minutes.join(' or ')})`);
    assert.ok(text.length > `Render server unreachable since ${since}: `.length, text);

    await button(page, 'Generate New Jobs').click();
    await until(async () => (await statusText(page)).startsWith('Error: Render server unreachable: '), 'the refusal');
    await page.screenshot({path: path.join(SCREENSHOT_DIR, 'dashboard-live-unreachable.png')});

    rig.render.configure({list: undefined});
    await until(async () => banner.isHidden(), 'the banner to go');
    await context.close();
  });

  test('a list that fails says why', async () => {
    const {page, context} = await openWith([]);
    // A list that is not JSON: vestrel answers 500 with the reason.
    rig.render.listAnswer = 'not-json';
    await page.locator('.btn-outline', {hasText: 'Refresh'}).click();
    await waitForStatus(page, 'Failed to load jobs: error decoding response body');
    assert.ok(await page.locator('.status-message .fa-circle-xmark').isVisible());
    await context.close();
  });

  test('the attempt a job is on, and a job that failed on every attempt', async () => {
    const {page, context} = await openWith([
      renderJob({uid: 'first', state: 'render:dorender', file: 'First_attempt.mov', updatedAt: minutesAgo(0)}),
      renderJob({uid: 'second', state: 'queued', file: 'Second_attempt.mov', ...attempts(2, ['ENOENT logo.png'])}),
      renderJob({uid: 'again', state: 'error', file: 'Will_retry.mov', error: 'aerender crashed',
        ...attempts(2, ['ENOENT logo.png'])}),
      renderJob({uid: 'done', state: 'error', file: 'Gave_up.mov', error: 'third failure',
        ...attempts(3, ['first failure', 'second failure'])}),
    ]);
    const marks = async () => Object.fromEntries(await page.$$eval('.table-container tbody tr', (rows) => rows.map((tr) =>
      [tr.querySelector('.job-filename').textContent, tr.querySelector('.job-attempt')?.textContent.trim() ?? null])));
    await until(async () => (await marks())['Second_attempt.mov'] === 'attempt 2 of 3', 'the farm settings');
    assert.deepEqual(await marks(), {
      'First_attempt.mov': null,
      'Second_attempt.mov': 'attempt 2 of 3',
      'Will_retry.mov': 'attempt 2 of 3',
      'Gave_up.mov': 'failed after 3 attempts',
    });
    await context.close();
  });

  test('an opened failed job shows each earlier attempt\'s error above its own', async () => {
    const hostile = '<img src=x onerror="window.__pwned=1">';
    const {page, context, errors} = await openWith([
      renderJob({uid: 'done', state: 'error', file: 'Gave_up.mov', error: 'third failure\nat render',
        ...attempts(3, ['first failure', hostile])}),
      renderJob({uid: 'once', state: 'error', file: 'Once.mov', error: 'only failure'}),
    ]);
    const opened = (file) => row(page, file).evaluate((tr) =>
      [...tr.querySelectorAll('.job-attempt-label, .job-attempt-error, .job-error-detail')].map((e) => e.textContent));
    assert.deepEqual(await opened('Gave_up.mov'), []);
    await row(page, 'Gave_up.mov').locator('.job-filename').click();
    assert.deepEqual(await opened('Gave_up.mov'),
      ['Attempt 1', 'first failure', 'Attempt 2', hostile, 'Attempt 3', 'third failure\nat render']);
    await row(page, 'Once.mov').locator('.job-filename').click();
    assert.deepEqual(await opened('Once.mov'), ['only failure']);
    assert.equal(await page.locator('.table-container img').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await page.locator('.table-container').screenshot({path: path.join(SCREENSHOT_DIR, 'dashboard-live-attempts.png')});
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a job a worker holds without an update for half the stall time says for how long', async () => {
    const {page, context} = await openWith([
      renderJob({uid: 'quiet', state: 'render:dorender', file: 'Quiet.mov', executor: 'render-01', updatedAt: minutesAgo(20.5)}),
      renderJob({uid: 'busy', state: 'render:dorender', file: 'Busy.mov', executor: 'render-02', updatedAt: minutesAgo(14)}),
      renderJob({uid: 'wait', state: 'queued', file: 'Waiting.mov', updatedAt: minutesAgo(25)}),
      renderJob({uid: 'over', state: 'finished', file: 'Finished.mov', updatedAt: minutesAgo(25)}),
    ]);
    const silent = async () => Object.fromEntries(await page.$$eval('.table-container tbody tr', (rows) => rows.map((tr) =>
      [tr.querySelector('.job-filename').textContent, tr.querySelector('.job-silent')?.textContent.trim() ?? null])));
    await until(async () => (await silent())['Quiet.mov'] !== null, 'the farm settings');
    assert.deepEqual(await silent(), {
      'Quiet.mov': 'no update for 20 min',
      'Busy.mov': null,
      'Waiting.mov': null,
      'Finished.mov': null,
    });
    await context.close();
  });

  test('a long action shows its progress on every page and keeps its button disabled', async () => {
    const jobs = Array.from({length: 40}, (_, index) =>
      renderJob({uid: `job-${index}`, state: 'queued', file: `Queued_${String(index).padStart(2, '0')}.mov`}));
    const {page, context} = await openWith(jobs);
    const other = await openDashboard(await rig.context(), rig.base);
    await waitForStatus(other.page, 'Loaded 40 jobs');
    await liveBadge(page);
    await liveBadge(other.page);
    const statuses = await recordStatuses(page);
    const otherStatuses = await recordStatuses(other.page);
    page.on('dialog', (dialog) => dialog.accept());

    // Each delete takes a while, so that the action is seen under way.
    rig.render.configure({delay_ms: 80});
    await button(page, 'Stop All Jobs').click();
    const progress = /^Stopping \d+ of 40…$/;
    await until(async () => progress.test(await statusText(other.page)), 'the progress on the other page');
    assert.ok(await button(other.page, 'Stop All Jobs').isDisabled());
    assert.ok(await button(page, 'Stop All Jobs').isDisabled());
    assert.ok(await button(other.page, 'Cleanup Finished').isEnabled());
    await other.page.screenshot({path: path.join(SCREENSHOT_DIR, 'dashboard-live-stop-all.png')});

    // Another action meanwhile is refused, and the refusal stays in view.
    await button(other.page, 'Cleanup Finished').click();
    await waitForStatus(other.page, 'Error: Another action is in progress');

    await until(async () => (await statuses.seen()).includes('All jobs stopped'), 'the answer');
    rig.render.configure({delay_ms: 0});
    await waitForStatus(page, 'Loaded 0 jobs');
    await until(() => button(page, 'Stop All Jobs').isEnabled(), 'the button back');
    await until(() => button(other.page, 'Stop All Jobs').isEnabled(), 'the other page\'s button back');
    const seen = await statuses.seen();
    assert.equal(seen[0], 'Stopping all jobs...');
    assert.ok(seen.some((text) => progress.test(text)), seen.join(' | '));
    assert.deepEqual(seen.slice(-2), ['Loading jobs...', 'Loaded 0 jobs']);
    assert.ok((await otherStatuses.seen()).some((text) => progress.test(text)));
    assert.equal(await statusText(other.page), 'Error: Another action is in progress');
    await other.page.context().close();
    await context.close();
  });

  test('Stop says what it does on a farm', async () => {
    const {page, context, requests} = await openWith([renderJob({uid: 'que-1', state: 'queued', file: 'Queued.mov'})]);
    const questions = [];
    page.on('dialog', (dialog) => {
      questions.push(dialog.message());
      dialog.dismiss();
    });
    await button(page, 'Stop All Jobs').click();
    await row(page, 'Queued.mov').locator('.job-actions button').click();
    await page.evaluate(() => 0);
    assert.deepEqual(questions, [
      'Are you sure you want to stop all active jobs?\n\nEach one leaves the render queue. ' +
        'A worker already rendering one may still finish it and deliver its clip.',
      'Are you sure you want to stop Queued.mov?\n\nThe job leaves the render queue. ' +
        'A worker already rendering it may still finish it and deliver its clip.',
    ]);
    assert.equal(requests.sent.filter((r) => r.startsWith('POST ')).length, 0);
    await context.close();
  });

  test('both themes colour the marks and the banner from their palette', async () => {
    const palettes = {
      light: {danger: 'rgb(239, 68, 68)', warning: 'rgb(234, 88, 12)'},
      dark: {danger: 'rgb(248, 113, 113)', warning: 'rgb(251, 191, 36)'},
    };
    for (const [theme, colours] of Object.entries(palettes)) {
      const {page, context} = await openWith([
        renderJob({uid: 'quiet', state: 'render:dorender', file: 'Quiet.mov', executor: 'render-01', renderProgress: 40,
          updatedAt: minutesAgo(18), ...attempts(2, ['ENOENT logo.png'])}),
        renderJob({uid: 'done', state: 'error', file: 'Gave_up.mov', error: 'third failure', updatedAt: minutesAgo(3),
          ...attempts(3, ['first failure', 'second failure'])}),
        renderJob({uid: 'fin', state: 'finished', file: 'Finished.mov', updatedAt: minutesAgo(2)}),
      ], {colorScheme: theme});
      await until(() => page.locator('.job-silent').isVisible(), 'the marks');
      rig.render.configure({list: {drop: true}});
      await until(() => page.locator('.health-banner').isVisible(), 'the banner');
      await row(page, 'Gave_up.mov').locator('.job-filename').click();
      const look = await page.evaluate(() => {
        const style = (selector, property) => getComputedStyle(document.querySelector(selector))[property];
        return {danger: style('.health-banner i', 'color'), warning: style('.job-silent', 'color')};
      });
      assert.deepEqual(look, colours, theme);
      await page.screenshot({path: path.join(SCREENSHOT_DIR, `dashboard-live-${theme}.png`), fullPage: true});
      rig.render.configure({list: undefined});
      await context.close();
    }
  });
});

// The page's side of the stream, against a stand-in for it: events with exact numbers and times
// that vestrel cannot be made to send on cue.
describe('live page reading the events', () => {
  let rig;
  let stream;
  before(async () => {
    rig = await startDashboard({env: {WEB_LIVE: 'on'}});
    stream = await new EventStreamStandin(STATUS).start();
  });
  after(async () => {
    await stream?.stop();
    await rig?.close();
  });

  const summary = (uid, state, members = {}) => ({
    uid, outfile_name: `${uid}.mov`, state, active: ['queued', 'picked', 'render:dorender'].includes(state),
    created_at: null, updated_at: null, ...members,
  });

  async function open(jobs, options) {
    rig.render.reset(jobs);
    stream.status = STATUS;
    const context = await rig.context(options);
    const opened = await openDashboard(context, rig.base, (page) => stream.route(page));
    await waitForStatus(opened.page, `Loaded ${jobs.length} jobs`);
    await until(async () => (await badge(opened.page)) === 'Live', 'the Live badge');
    return {...opened, context};
  }

  const marks = (page) => page.$$eval('.table-container tbody tr', (rows) => Object.fromEntries(rows.map((tr) => [
    tr.querySelector('.job-filename').textContent,
    [...tr.querySelectorAll('.job-attempt, .job-silent')].map((mark) => mark.textContent.trim()).join(' | '),
  ])));

  test('lists and changes keep the filter, the sort and an opened row', async () => {
    const {page, context, errors, requests} = await open([]);
    stream.send('jobs', [
      summary('khl-1', 'render:dorender', {progress: 10}),
      summary('khl-2', 'error', {error: 'first line\nsecond line'}),
      summary('rpl-1', 'queued'),
    ]);
    await until(async () => Object.keys(await farmRows(page)).length === 3, 'the list');
    await page.locator('.search-input').pressSequentially('khl');
    await page.locator('th[data-sort="uid"]').click();
    await page.locator('th[data-sort="uid"]').click();
    await row(page, 'khl-2.mov').locator('.job-filename').click();
    // A row the change leaves alone is not drawn again (its focus and any selection stay).
    await page.evaluate(() => (document.querySelector('td.uid[title="khl-2"]').parentElement.dataset.mark = 'same'));

    stream.send('changes', {
      added: [summary('khl-3', 'queued')],
      changed: [summary('khl-1', 'render:dorender', {progress: 64}), summary('rpl-1', 'error', {error: 'x'})],
      removed: [],
    });
    await until(async () => (await farmRows(page))['khl-1.mov']?.progress === '64%', 'the change');
    assert.deepEqual(Object.keys(await farmRows(page)), ['khl-3.mov', 'khl-2.mov', 'khl-1.mov']);
    assert.equal((await farmRows(page))['khl-2.mov'].detail, 'first line\nsecond line');
    assert.equal(await page.locator('tr[data-mark="same"]').count(), 1);
    assert.equal(await page.locator('.search-input').inputValue(), 'khl');
    assert.deepEqual(await statistics(page), {'Total Jobs': 4, Completed: 0, Active: 2, Errors: 2});

    // What the page cannot read changes nothing.
    for (const stray of [['changes', 'not json'], ['changes', null], ['jobs', {}]]) stream.send(...stray);
    stream.send('changes', {added: [], changed: [], removed: ['khl-1']});
    await until(async () => !(await farmRows(page))['khl-1.mov'], 'the removal');
    assert.deepEqual(Object.keys(await farmRows(page)), ['khl-3.mov', 'khl-2.mov']);
    assert.equal(requests.count('GET /api/jobs'), 1);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the health banner, the attempts and quiet jobs follow the status', async () => {
    const {page, context} = await open([]);
    stream.send('jobs', [
      summary('quiet', 'render:dorender', {updated_at: minutesAgo(20.5), attempts: 2, attempt_errors: ['ENOENT']}),
      summary('fresh', 'render:dorender', {updated_at: minutesAgo(14)}),
      summary('waiting', 'queued', {updated_at: minutesAgo(25), attempts: 3}),
      summary('gave_up', 'error', {error: 'third', attempts: 3, attempt_errors: ['first', 'second']}),
      summary('again', 'error', {error: 'second', attempts: 2, attempt_errors: ['first']}),
    ]);
    const cases = [
      {farm: {retries: 2, stall_after_minutes: 30, live: true}, marks: {
        'quiet.mov': 'attempt 2 of 3 | no update for 20 min', 'fresh.mov': '', 'waiting.mov': 'attempt 3 of 3',
        'gave_up.mov': 'failed after 3 attempts', 'again.mov': 'attempt 2 of 3'}},
      {farm: {retries: 0, stall_after_minutes: 40, live: true}, marks: {
        'quiet.mov': 'attempt 2 | no update for 20 min', 'fresh.mov': '', 'waiting.mov': 'attempt 3',
        'gave_up.mov': 'attempt 3', 'again.mov': 'attempt 2'}},
      {farm: {retries: 1, stall_after_minutes: null, live: true}, marks: {
        'quiet.mov': 'attempt 2 of 2', 'fresh.mov': '', 'waiting.mov': 'attempt 3',
        'gave_up.mov': 'failed after 3 attempts', 'again.mov': 'failed after 2 attempts'}},
    ];
    for (const c of cases) {
      stream.send('status', {...STATUS, farm: c.farm});
      await until(async () => JSON.stringify(await marks(page)) === JSON.stringify(c.marks), JSON.stringify(c.farm));
    }

    const banner = page.locator('.health-banner');
    stream.send('status', {...STATUS, render_server: {status: 'unreachable', error: 'connect ECONNREFUSED <b>',
      since: '2027-01-04T07:23:41+03:00'}});
    await until(() => banner.isVisible(), 'the banner');
    assert.equal((await banner.innerText()).trim(), 'Render server unreachable since 07:23: connect ECONNREFUSED <b>');
    stream.send('status', STATUS);
    await until(() => banner.isHidden(), 'the banner to go');
    await context.close();
  });

  test('a long action\'s progress and its button, whoever started it', async () => {
    const {page, context} = await open([renderJob({uid: 'que-1', state: 'queued', file: 'Queued.mov'})]);
    const statuses = await recordStatuses(page);
    const disabled = () => page.$$eval('.action-bar .btn', (buttons) => buttons.filter((b) => b.disabled).map((b) => b.id));
    const cases = [
      {action: {name: 'stop-all', done: 1200, total: 3000}, status: 'Stopping 1200 of 3000…', disabled: ['stopBtn']},
      {action: {name: 'cleanup', done: 12, total: 40}, status: 'Cleaning up 12 of 40…', disabled: ['cleanupBtn']},
      {action: {name: 'retry-failed', done: 3, total: 9}, status: 'Requeueing 3 of 9…', disabled: ['retryFailedBtn']},
    ];
    for (const c of cases) {
      stream.send('action', c.action);
      await waitForStatus(page, c.status);
      assert.deepEqual(await disabled(), c.disabled, c.status);
    }
    await page.screenshot({path: path.join(SCREENSHOT_DIR, 'dashboard-live-action.png')});
    // The same progress again is not shown twice; the end of the action brings the list.
    stream.send('action', cases[2].action);
    stream.send('action', null);
    await waitForStatus(page, 'Loaded 1 jobs');
    assert.deepEqual(await disabled(), []);
    assert.deepEqual(await statuses.seen(), [...cases.map((c) => c.status), 'Loading jobs...', 'Loaded 1 jobs']);

    // From the status as well: a page that opens while an action runs.
    stream.status = {...STATUS, action: {name: 'cleanup', done: 1, total: 2}};
    await page.locator('.btn-outline', {hasText: 'Refresh'}).click();
    await until(async () => (await disabled()).includes('cleanupBtn'), 'the action from the status');
    await context.close();
  });

  test('a dropped stream: the minute refresh and its countdown, then Live again', async () => {
    const {page, context} = await open([renderJob({uid: 'que-1', state: 'queued', file: 'Queued.mov'})]);
    assert.ok(await page.locator('#countdown').isHidden());
    assert.equal(stream.connections > 0, true);
    const before = stream.connections;
    stream.drop();
    await until(async () => (await badge(page)) === 'Live updates lost · Auto-refresh: 60s 60s', 'the lost badge');
    assert.ok(await page.locator('#countdown').isVisible());
    await page.locator('.auto-refresh-badge').screenshot({path: path.join(SCREENSHOT_DIR, 'dashboard-live-lost.png')});
    await until(async () => (await badge(page)) === 'Live', 'Live again');
    assert.equal(stream.connections, before + 1);
    await context.close();
  });
});

describe('page with WEB_LIVE=off', () => {
  let rig;
  before(async () => {
    rig = await startDashboard({env: {...FARM, WEB_LIVE: 'off'}});
  });
  after(async () => {
    await rig?.close();
  });

  test('is the page that refreshes every minute and asks for nothing of the live page\'s', async () => {
    rig.render.reset([
      renderJob({uid: 'quiet', state: 'render:dorender', file: 'Quiet.mov', updatedAt: minutesAgo(20), ...attempts(2, ['x'])}),
      renderJob({uid: 'done', state: 'error', file: 'Gave_up.mov', error: 'third', ...attempts(3, ['first', 'second'])}),
    ]);
    const start = new Date();
    const context = await rig.context();
    const {page, requests, errors} = await openDashboard(context, rig.base, async (page) => {
      await page.clock.install({time: start});
    });
    await waitForStatus(page, 'Loaded 2 jobs');
    assert.equal(await page.evaluate(() => document.documentElement.dataset.live), 'off');
    assert.match(await page.locator('.auto-refresh-badge').innerText(), /^Auto-refresh: 60s\s+60s$/);

    await page.clock.runFor(60_000);
    await until(() => requests.count('GET /api/jobs') === 2, 'the minute refresh');
    await waitForStatus(page, 'Loaded 2 jobs');
    await row(page, 'Gave_up.mov').locator('.job-filename').click();
    assert.equal((await farmRows(page))['Gave_up.mov'].detail, 'third');
    assert.equal(await page.locator('.job-attempt, .job-silent, .job-attempt-error, .health-banner').count(), 0);

    const questions = [];
    page.on('dialog', (dialog) => {
      questions.push(dialog.message());
      dialog.dismiss();
    });
    await button(page, 'Stop All Jobs').click();
    await page.evaluate(() => 0);
    assert.deepEqual(questions, ['Are you sure you want to stop all active jobs?']);
    assert.deepEqual(requests.sent.filter((r) => /\/api\/(events|status)$/.test(r)), []);
    assert.deepEqual(errors, []);
    await context.close();
  });
});
