// The dashboard's job list in a real browser against vestrel --web: statistics, badges, sorting,
// filtering, refreshes that fail or overlap, and job texts that try to become markup.
import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';

import {
  openDashboard,
  startDashboard,
  statistics,
  statusText,
  tableRows,
  until,
  waitForStatus,
} from './support/dashboard.mjs';
import {renderJob} from '../peers/render_standin.js';

const at = (time) => `2025-02-03T${time}:00.000Z`;

// Received in this order. The names mix upper and lower case so that a plain code-unit
// comparison and the locale comparison disagree; two finished jobs tie on state.
const JOBS = [
  renderJob({uid: 'fin-one', state: 'finished', file: 'Hockey_KHL.mov', createdAt: at('09:00'), updatedAt: at('09:40')}),
  renderJob({uid: 'sta-two', state: 'started', file: 'Football_RPL.mov', createdAt: at('11:05'), updatedAt: at('11:06')}),
  renderJob({uid: 'pro-three', state: 'processing', file: 'basketball_VTB.mov', createdAt: at('10:00'), updatedAt: at('12:30')}),
  renderJob({uid: 'que-four', state: 'queued', file: 'Tennis_ATP.mov', createdAt: at('11:30')}),
  renderJob({uid: 'pen-five', state: 'pending', file: 'volleyball_Superliga.mov', updatedAt: at('08:00')}),
  renderJob({uid: 'err-six', state: 'error', file: 'Darts_PDC.mov', createdAt: at('08:15'), updatedAt: at('08:20')}),
  renderJob({uid: 'odd-seven', state: 'paused', file: 'Curling_Cup.mov', createdAt: at('07:00'), updatedAt: at('07:05')}),
  renderJob({uid: 'fin-eight', state: 'finished', file: 'athletics_Relay.mov', createdAt: at('12:00'), updatedAt: at('12:10')}),
];

let rig;
before(async () => {
  rig = await startDashboard();
});
after(async () => {
  await rig?.close();
});

async function openWith(jobs, options) {
  rig.render.reset(jobs);
  const context = await rig.context(options);
  const opened = await openDashboard(context, rig.base);
  await waitForStatus(opened.page, `Loaded ${jobs.length} jobs`);
  return {...opened, context};
}

const uids = async (page) => (await tableRows(page)).map((row) => row.uid.replace(/\.\.\.$/, ''));

describe('job list', () => {
  test('statistics count the whole list and every state gets its badge', async () => {
    const {page, context, errors} = await openWith(JOBS);
    assert.deepEqual(await statistics(page), {'Total Jobs': 8, Completed: 2, Active: 3, Errors: 1});

    const badges = Object.fromEntries((await tableRows(page)).map((row) => [row.uidTitle, [row.state, row.badge]]));
    assert.deepEqual(badges, {
      'fin-one': ['finished', 'badge-finished'],
      'sta-two': ['started', 'badge-started'],
      'pro-three': ['processing', 'badge-processing'],
      'que-four': ['queued', 'badge-queued'],
      'pen-five': ['pending', 'badge-pending'],
      'err-six': ['error', 'badge-error'],
      'odd-seven': ['paused', 'badge-pending'],
      'fin-eight': ['finished', 'badge-finished'],
    });
    // The badge colours come from the theme: finished in the success colour, an unknown state
    // like a pending one.
    const colour = (uid) => page.$eval(`td.uid[title="${uid}"]`, (td) =>
      getComputedStyle(td.parentElement.querySelector('.badge')).color);
    assert.equal(await colour('fin-one'), 'rgb(16, 185, 129)');
    assert.equal(await colour('odd-seven'), await colour('pen-five'));
    assert.equal(await colour('pen-five'), 'rgb(194, 65, 12)');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('rows show the output name, times in the browser zone and the uid cut to ten', async () => {
    const jobs = [
      {uid: 'abc', state: 'queued', createdAt: '2025-12-31T21:30:00Z', updatedAt: 'not a time'},
      renderJob({uid: '0123456789abcdef', state: 'started', file: 'Match_Day.mov',
        createdAt: '2025-02-03T11:05:00Z', updatedAt: '2025-02-03T11:06:09.250+03:00'}),
    ];
    const {page, context} = await openWith(jobs);
    const rows = Object.fromEntries((await tableRows(page)).map((row) => [row.uidTitle, row]));
    assert.deepEqual(
      [rows.abc.file, rows.abc.fileTitle, rows.abc.created, rows.abc.updated, rows.abc.uid],
      ['job_abc', 'job_abc', '00:30, 01.01', 'not a time', 'abc...']);
    const long = rows['0123456789abcdef'];
    assert.deepEqual([long.file, long.created, long.updated, long.uid], ['Match_Day.mov', '14:05, 03.02', '11:06, 03.02', '0123456789...']);
    await context.close();
  });

  test('each column sorts both ways; the time columns show the newest first', async () => {
    const {page, context, errors} = await openWith(JOBS);
    const header = (text) => page.locator('.table-container th', {hasText: text});
    const sortState = () => page.$$eval('.table-container th[data-sort]', (ths) => ths.map((th) => {
      const icon = th.querySelector('i');
      const shape = ['fa-sort-up', 'fa-sort-down', 'fa-sort'].find((c) => icon.classList.contains(c));
      let order = '';
      if (th.classList.contains('sorted-asc')) order = 'asc';
      if (th.classList.contains('sorted-desc')) order = 'desc';
      return `${th.textContent.trim()}:${order}:${shape}`;
    }));
    const expectSorted = async (column, order) => {
      const shape = order === 'asc' ? 'fa-sort-up' : 'fa-sort-down';
      const expected = ['Output File', 'State', 'Created', 'Updated', 'UID'].map((name) =>
        name === column ? `${name}:${order}:${shape}` : `${name}::fa-sort`);
      assert.deepEqual(await sortState(), expected);
    };

    // The page starts sorted by state, ascending; equal states keep the server's order in both
    // directions.
    await expectSorted('State', 'asc');
    assert.deepEqual(await uids(page), ['fin-one', 'fin-eight', 'sta-two', 'pro-three', 'que-four', 'pen-five', 'err-six', 'odd-seven']);
    await header('State').click();
    await expectSorted('State', 'desc');
    assert.deepEqual(await uids(page), ['odd-seven', 'err-six', 'pen-five', 'que-four', 'pro-three', 'sta-two', 'fin-one', 'fin-eight']);

    const cases = [
      {column: 'Output File', asc: ['fin-eight', 'pro-three', 'odd-seven', 'err-six', 'sta-two', 'fin-one', 'que-four', 'pen-five']},
      // A missing time counts as the oldest.
      {column: 'Created', asc: ['fin-eight', 'que-four', 'sta-two', 'pro-three', 'fin-one', 'err-six', 'odd-seven', 'pen-five']},
      {column: 'Updated', asc: ['pro-three', 'fin-eight', 'sta-two', 'fin-one', 'err-six', 'pen-five', 'odd-seven', 'que-four']},
      {column: 'UID', asc: ['err-six', 'fin-eight', 'fin-one', 'odd-seven', 'pen-five', 'pro-three', 'que-four', 'sta-two']},
    ];
    for (const {column, asc} of cases) {
      await header(column).click();
      await expectSorted(column, 'asc');
      assert.deepEqual(await uids(page), asc, `${column} on the first click`);
      await header(column).click();
      await expectSorted(column, 'desc');
      assert.deepEqual(await uids(page), [...asc].reverse(), `${column} on the second click`);
    }
    // Sorting reorders what is shown, not what was received: the statistics are untouched.
    assert.deepEqual(await statistics(page), {'Total Jobs': 8, Completed: 2, Active: 3, Errors: 1});
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the filter works on the received list, a miss shows no rows, a refresh clears it', async () => {
    const {page, context, requests} = await openWith(JOBS);
    const listsBefore = requests.count('GET /api/jobs');
    const filter = page.locator('.search-input');
    assert.equal(await filter.getAttribute('placeholder'), 'Filter by filename or UID...');

    const cases = [
      {name: 'nothing matches', text: 'zzz', shown: []},
      {name: 'file name, other case', text: 'vtb', shown: ['pro-three']},
      {name: 'uid, other case', text: 'FIN-', shown: ['fin-one', 'fin-eight']},
    ];
    for (const {name, text, shown} of cases) {
      await filter.fill('');
      await filter.pressSequentially(text);
      const rows = await tableRows(page);
      if (shown.length === 0) {
        assert.deepEqual(rows, [{empty: 'No jobs found'}], name);
      } else {
        assert.deepEqual(rows.map((row) => row.uidTitle), shown, name);
      }
      assert.deepEqual(await statistics(page), {'Total Jobs': 8, Completed: 2, Active: 3, Errors: 1}, name);
    }
    assert.equal(requests.count('GET /api/jobs'), listsBefore, 'filtering sends no request');

    await page.locator('.btn-outline', {hasText: 'Refresh'}).click();
    await until(() => requests.count('GET /api/jobs') === listsBefore + 1, 'the refresh');
    await waitForStatus(page, 'Loaded 8 jobs');
    assert.equal(await filter.inputValue(), '');
    assert.equal((await tableRows(page)).length, 8);
    await context.close();
  });

  test('a failed refresh keeps the previous table and statistics', async () => {
    const {page, context} = await openWith(JOBS);
    const rowsBefore = await tableRows(page);

    // A list the render server sends as something other than JSON makes vestrel answer 500
    // with a text body, which the page cannot read as a list.
    rig.render.listAnswer = 'not-json';
    const answer = page.waitForResponse((response) => response.url().endsWith('/api/jobs'));
    await page.locator('.btn-outline', {hasText: 'Refresh'}).click();
    assert.equal((await answer).status(), 500);
    await waitForStatus(page, 'Failed to load jobs');
    assert.ok(await page.locator('.status-message .fa-circle-xmark').isVisible());
    assert.deepEqual(await tableRows(page), rowsBefore);
    assert.deepEqual(await statistics(page), {'Total Jobs': 8, Completed: 2, Active: 3, Errors: 1});
    await context.close();
  });

  test('Refresh clicked while a refresh is under way sends nothing', async () => {
    rig.render.reset(JOBS);
    rig.render.hold();
    const context = await rig.context();
    const {page, requests} = await openDashboard(context, rig.base);
    await rig.render.waitFor('GET');

    assert.deepEqual(await tableRows(page), [{empty: 'Loading jobs...'}]);
    assert.equal(await statusText(page), 'Loading jobs...');
    const refresh = page.locator('.btn-outline', {hasText: 'Refresh'});
    await refresh.click();
    await refresh.click();
    assert.equal(requests.count('GET /api/jobs'), 1);

    rig.render.release();
    await waitForStatus(page, 'Loaded 8 jobs');
    assert.equal(requests.count('GET /api/jobs'), 1);
    assert.equal(rig.render.count('GET'), 1);

    // Once the refresh is over, the button works again.
    await refresh.click();
    await until(() => rig.render.count('GET') === 2, 'a second list request');
    await waitForStatus(page, 'Loaded 8 jobs');
    await context.close();
  });

  test('job texts are shown as text and never run', async () => {
    const nameAttack = '<img src=x onerror="window.__pwned=\'name\'">.mov';
    const attributeAttack = 'quote" onmouseover="window.__pwned=\'title\'" x=\'.mov';
    const uidAttack = '"><img src=y onerror=window.__pwned=\'uid\'>';
    const stateAttack = '<b onmouseover=window.__pwned=\'state\'>busy</b>';
    const jobs = [
      renderJob({uid: uidAttack, state: 'queued', file: nameAttack}),
      renderJob({uid: 'plain-uid-1', state: stateAttack, file: attributeAttack}),
    ];
    const {page, context, requests, errors} = await openWith(jobs);
    await page.waitForLoadState('networkidle');

    const rows = Object.fromEntries((await tableRows(page)).map((row) => [row.uidTitle, row]));
    assert.deepEqual(Object.keys(rows).sort(), ['plain-uid-1', uidAttack].sort());
    const hostile = rows[uidAttack];
    assert.deepEqual([hostile.file, hostile.fileTitle, hostile.uid], [nameAttack, nameAttack, '"><img src...']);
    const quoted = rows['plain-uid-1'];
    assert.deepEqual([quoted.file, quoted.fileTitle, quoted.state, quoted.badge], [attributeAttack, attributeAttack, stateAttack, 'badge-pending']);

    for (const element of await page.locator('.job-filename, .badge, .uid').all()) await element.hover();
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator('.table-container img, .table-container b').count(), 0);
    assert.ok(!requests.sent.some((entry) => entry === 'GET /x' || entry === 'GET /y'), 'no image was requested');
    assert.deepEqual(errors, []);
    await context.close();
  });
});
