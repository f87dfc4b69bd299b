// The Runs panel: the last runs one line each (a failed one in the danger colour with its error's
// first line), a click that shows the whole report with its hint, a job's opened run, the phone
// width and the dark theme. The journal's answers are the shapes /api/runs gives (its C++ tests
// pin them), served to the page in place of the server's; without them the real server, which
// runs here without a journal, says so in the panel.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';

import {SCREENSHOT_DIR, openDashboard, startDashboard, until, waitForStatus} from './support/dashboard.mjs';
import {renderJob} from '../peers/render_standin.js';

const base = (id, how, outcome, extra = {}) => ({
  id, started_how: how, host: 'render-host', pid: 4000 + id, started_at: `2025-03-05T14:0${id}:07+03:00`,
  ended_at: outcome === null ? null : `2025-03-05T14:0${id}:42+03:00`, outcome,
  exit_status: outcome === null ? null : (outcome === 'completed' ? 0 : 1), error: null, hint: null,
  rows_read: 40, jobs_planned: 42, submitted: 39, skipped_existing: 3, teams_without_logo: 2, ...extra,
});
const REPORT = 'Error: API error: code 400\n\nCaused by:\n    the NAS refused the login';
const RUNS = [
  base(4, 'dashboard', null, {submitted: 5, rows_read: null, jobs_planned: null, skipped_existing: null, teams_without_logo: null}),
  base(3, 'dashboard', 'failed', {error: REPORT, hint: 'Check NAS_USER and NAS_PASSWORD', submitted: 0, skipped_existing: 0, teams_without_logo: 0}),
  base(2, 'dry_run', 'stopped', {error: 'Error: Stopped\n', submitted: 0, skipped_existing: 0, teams_without_logo: 0}),
  base(1, 'once', 'completed'),
];

async function serveJournal(page) {
  await page.route(/\/api\/runs(\?.*)?$/, (route) => route.fulfill({status: 200, contentType: 'application/json', body: JSON.stringify(RUNS)}));
  await page.route(/\/api\/runs\/\d+$/, (route) => {
    const id = Number(new URL(route.request().url()).pathname.split('/').pop());
    const run = RUNS.find((r) => r.id === id);
    route.fulfill({status: 200, contentType: 'application/json',
      body: JSON.stringify({...run, teams_without_logo: id === 1 ? ['Сибирь', 'Team Q'] : [], jobs: []})});
  });
}

let rig;
before(async () => {
  rig = await startDashboard();
  rig.render.reset([renderJob({uid: 'job-1', state: 'finished', file: 'Final.mov'})]);
});
after(async () => {
  await rig?.close();
});

async function open(options = {}, prepare = serveJournal) {
  const context = await rig.context(options);
  const {page, errors} = await openDashboard(context, rig.base, prepare);
  await waitForStatus(page, 'Loaded 1 jobs');
  return {page, context, errors};
}

const lines = (page) => page.$$eval('#runsList .run-item', (items) => items.map((item) => ({
  classes: item.className,
  text: item.querySelector('.run-line').textContent,
  colour: getComputedStyle(item.querySelector('.run-outcome')).color,
})));

describe('the Runs panel', () => {
  test('without a journal the panel says so', async () => {
    const {page, context} = await open({}, async () => {});
    await until(async () => (await page.textContent('#runsNote')) !== '', 'the note');
    assert.equal(await page.textContent('#runsNote'), 'The run journal is off (VESTREL_JOURNAL)');
    assert.equal(await page.locator('#runsList .run-item').count(), 0);
    await context.close();
  });

  test('one line a run, a failed one in the danger colour; a click shows its report and hint', async () => {
    const {page, context, errors} = await open();
    await until(async () => (await page.locator('#runsList .run-item').count()) === 4, 'four runs');
    const shown = await lines(page);
    assert.deepEqual(shown.map((l) => l.classes), ['run-item run-going', 'run-item run-failed', 'run-item run-stopped', 'run-item run-completed']);
    assert.match(shown[0].text, /#4 .*dashboard.*running.*5 submitted/);
    assert.match(shown[1].text, /#3 .*dashboard.*failed.*0 submitted, 0 skipped.*API error: code 400$/);
    assert.match(shown[2].text, /#2 .*dry run.*stopped/);
    assert.match(shown[3].text, /#1 14:01:07, 05\.03.*once.*completed.*39 submitted, 3 skipped.*2 without logo/);
    const danger = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--accent-danger').trim());
    assert.equal(danger, '#ef4444');
    assert.equal(shown[1].colour, 'rgb(239, 68, 68)');
    assert.notEqual(shown[3].colour, shown[1].colour);

    await page.click('#runsList .run-failed .run-line');
    await until(async () => (await page.locator('.run-failed .run-report').count()) === 1, 'the report');
    assert.equal(await page.textContent('.run-failed .run-report'), REPORT);
    assert.equal(await page.textContent('.run-failed .run-hint'), 'Hint: Check NAS_USER and NAS_PASSWORD');
    await page.click('#runsList .run-completed .run-line');
    await until(async () => (await page.locator('.run-completed .run-teams').count()) === 1, 'the teams');
    assert.equal(await page.textContent('.run-completed .run-teams'), 'Teams without a logo: Сибирь, Team Q');
    await page.click('#runsList .run-failed .run-line');
    assert.equal(await page.locator('.run-failed .run-report').count(), 0, 'a second click closes it');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a job that a run made opens to its run, time, air date and variant', async () => {
    const {page, context} = await open({}, async (p) => {
      await serveJournal(p);
      await p.route(/\/api\/jobs$/, (route) => route.fulfill({status: 200, contentType: 'application/json', body: JSON.stringify([
        {uid: 'job-1', outfile_name: 'Final.mov', state: 'finished', active: false, created_at: '2025-03-05T11:01:09.000Z',
          updated_at: '2025-03-05T11:02:00.000Z', run: 1, air_date: '5 марта', air_time: '20:30', variant: 'today'}])}));
    });
    await page.click('.job-run');
    await until(async () => (await page.locator('.job-origin').count()) === 1, 'the opened run');
    const text = await page.textContent('.job-origin');
    assert.match(text, /^Made by run 1 at \d\d:01:09, 05\.03 · airs 5 марта 20:30 · variant today$/);
    await context.close();
  });

  test('fits a phone in both themes', async () => {
    for (const theme of ['light', 'dark']) {
      const {page, context} = await open({viewport: {width: 360, height: 900}, colorScheme: theme});
      await until(async () => (await page.locator('#runsList .run-item').count()) === 4, 'four runs');
      await page.click('#runsList .run-failed .run-line');
      await until(async () => (await page.locator('.run-report').count()) === 1, 'the report');
      const widths = await page.evaluate(() => ({
        page: document.documentElement.scrollWidth,
        panel: document.querySelector('#runsPanel').getBoundingClientRect().right,
      }));
      assert.ok(widths.page <= 360, `${theme}: the page is ${widths.page}px wide`);
      assert.ok(widths.panel <= 360, `${theme}: the panel ends at ${widths.panel}px`);
      await page.evaluate(() => document.fonts.ready);
      const file = path.join(SCREENSHOT_DIR, `runs-${theme}-phone.png`);
      await page.locator('#runsPanel').screenshot({path: file, animations: 'disabled'});
      assert.ok(fs.statSync(file).size > 5_000, file);
      await context.close();
    }
  });
});
