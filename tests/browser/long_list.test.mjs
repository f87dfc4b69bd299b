// A long job list on the dashboard: the page draws only the rows near the viewport, yet scrolling
// passes every job in order with no gap on screen, and the statistics, sorting and filter work on
// the whole list.
import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';

import {openDashboard, startDashboard, statistics, until, waitForStatus} from './support/dashboard.mjs';
import {renderJob} from '../peers/render_standin.js';

const COUNT = 1000;
const STATES = ['queued', 'picked', 'render:dorender', 'finished', 'error'];
// Rows of several heights: progress and workers under some badges, a two-line cell under errors.
const JOBS = Array.from({length: COUNT}, (_, i) => {
  const state = STATES[i % STATES.length];
  const members = {uid: `long-${String(i).padStart(4, '0')}`, state, file: `Clip_${String((i * 7) % COUNT).padStart(4, '0')}.mov`};
  if (state !== 'queued') members.executor = `render-${i % 3}`;
  if (state === 'render:dorender') members.renderProgress = i % 100;
  if (state === 'error') members.error = `Render failed for clip ${i}\nat step ${i % 4}`;
  return renderJob(members);
});
const NAMES = JOBS.map((job) => job.actions.postrender[1].output.split('\\').pop()).sort();

let rig;
before(async () => {
  rig = await startDashboard();
});
after(async () => {
  await rig?.close();
});

// The files of the rows on screen, top to bottom, and whether they cover the part of the viewport
// that the table's rows take, with no gap between them.
const onScreen = (page) => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() =>
  requestAnimationFrame(() => {
    const rows = [...document.querySelectorAll('#jobsBody tr')].filter((row) => {
      const box = row.getBoundingClientRect();
      return box.bottom > 0 && box.top < window.innerHeight;
    });
    const head = document.querySelector('.job-table thead tr').getBoundingClientRect().bottom;
    const table = document.querySelector('.job-table').getBoundingClientRect();
    let covered = Math.max(0, head);
    for (const row of rows) {
      const box = row.getBoundingClientRect();
      if (box.top > covered + 1) break;
      covered = Math.max(covered, box.bottom);
    }
    const end = Math.min(window.innerHeight, table.bottom - 1);
    resolve({files: rows.map((row) => row.querySelector('.job-filename').textContent), covered: covered >= end || head >= end});
  }))));

// Scrolls from the top of the page to its end a viewport at a time; the files seen, in order.
async function scrollThrough(page) {
  await page.evaluate(() => window.scrollTo(0, 0));
  const seen = [];
  for (;;) {
    const {files, covered} = await onScreen(page);
    assert.ok(covered, `rows cover the viewport at ${await page.evaluate(() => window.scrollY)}`);
    for (const file of files) if (!seen.includes(file)) seen.push(file);
    const moved = await page.evaluate(() => {
      const before = window.scrollY;
      window.scrollBy(0, window.innerHeight - 40);
      return window.scrollY !== before;
    });
    if (!moved) return seen;
  }
}

describe('long job list', () => {
  test('scrolling, sorting, the filter and the statistics cover every job', async () => {
    rig.render.reset(JOBS);
    const context = await rig.context();
    const {page, errors} = await openDashboard(context, rig.base);
    await waitForStatus(page, `Loaded ${COUNT} jobs`);
    assert.deepEqual(await statistics(page), {'Total Jobs': COUNT, Completed: 200, Active: 600, Errors: 200});

    const cases = [
      {name: 'by file name', clicks: 1, files: NAMES},
      {name: 'by file name, descending', clicks: 1, files: [...NAMES].reverse()},
    ];
    for (const {name, clicks, files} of cases) {
      for (let i = 0; i < clicks; i++) await page.locator('th[data-sort="filename"]').click();
      assert.deepEqual(await scrollThrough(page), files, name);
    }

    // The filter narrows the whole list, not the rows drawn; clearing it brings every job back.
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.locator('.search-input').pressSequentially('clip_09');
    await until(async () => (await onScreen(page)).files[0] === 'Clip_0999.mov', 'the filtered rows');
    assert.deepEqual(await scrollThrough(page), [...NAMES].reverse().filter((file) => file.startsWith('Clip_09')));
    await page.locator('.search-input').fill('');
    await page.locator('.search-input').press('Backspace');
    assert.deepEqual(await scrollThrough(page), [...NAMES].reverse());
    assert.deepEqual(errors, []);
    await context.close();
  });
});
