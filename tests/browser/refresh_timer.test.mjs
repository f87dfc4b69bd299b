// The dashboard's automatic refresh: a list request every 60 seconds with a countdown shown in
// between, driven by the browser's fake clock instead of a minute of waiting.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {openDashboard, startDashboard, tableRows, until, waitForStatus} from './support/dashboard.mjs';
import {renderJob} from '../peers/render_standin.js';

let rig;
before(async () => {
  rig = await startDashboard();
});
after(async () => {
  await rig?.close();
});

test('every 60 seconds the list is fetched again, the countdown shows the seconds left', async () => {
  rig.render.reset([
    renderJob({uid: 'job-1', state: 'queued', file: 'First.mov'}),
    renderJob({uid: 'job-2', state: 'started', file: 'Second.mov'}),
  ]);
  const start = new Date('2025-02-03T10:00:00Z');
  const context = await rig.context();
  const {page, requests, errors} = await openDashboard(context, rig.base, async (page) => {
    await page.clock.install({time: start});
    await page.clock.pauseAt(new Date(start.getTime() + 1000));
  });
  await waitForStatus(page, 'Loaded 2 jobs');
  const countdown = () => page.locator('#countdown').innerText();
  const lists = () => requests.count('GET /api/jobs');

  assert.match(await page.locator('.auto-refresh-badge').innerText(), /^Auto-refresh: 60s\s+60s$/);
  await page.clock.runFor(1000);
  assert.equal(await countdown(), '59s');

  // A refresh from the button leaves the countdown alone.
  await page.locator('.btn-outline', {hasText: 'Refresh'}).click();
  await until(() => lists() === 2, 'the button refresh');
  await waitForStatus(page, 'Loaded 2 jobs');
  assert.equal(await countdown(), '59s');

  await page.locator('.search-input').pressSequentially('nothing');
  assert.deepEqual(await tableRows(page), [{empty: 'No jobs found'}]);
  await page.clock.runFor(58_000);
  assert.equal(await countdown(), '1s');
  assert.equal(lists(), 2, 'nothing fetched before the minute is over');

  // The automatic refresh also empties the filter.
  await page.clock.runFor(1000);
  await until(() => lists() === 3, 'the automatic refresh');
  await waitForStatus(page, 'Loaded 2 jobs');
  assert.equal(await countdown(), '60s');
  assert.equal(await page.locator('.search-input').inputValue(), '');
  assert.equal((await tableRows(page)).length, 2);

  await page.clock.runFor(1000);
  assert.equal(await countdown(), '59s');
  await page.clock.runFor(59_000);
  await until(() => lists() === 4, 'the second automatic refresh');
  assert.deepEqual(errors, []);
  await context.close();
});
