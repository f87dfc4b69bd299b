// The demo's sample week rendered by real workers from a Generate click, as the operator watches
// it on the dashboard: the fake NAS exports demo/sample-schedule.xlsx, vestrel posts its jobs to
// the real render server, and two real nexrender workers render them from the sample's graphics
// share. The page is refreshed the way an operator does, with Refresh, until no job is left
// active; then every row must read as the sample intends, against the render server's records
// and the clips in the output folder.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {
  SCREENSHOT_DIR,
  farmRows,
  openDashboard,
  startDashboard,
  statistics,
  statusText,
  until,
  waitForStatus,
} from './support/dashboard.mjs';
import {NexrenderServer} from './support/nexrender_server.mjs';
import {makeFarmFolder, startSampleNas, startWorker} from './support/render_farm.mjs';

const ACCOUNT = {account: 'farm-operator', password: 'farm-test-pass'};

let folder;
let workers = [];
let rig;
before(async () => {
  folder = await makeFarmFolder();
  const nas = await startSampleNas(ACCOUNT);
  let server;
  try {
    server = await NexrenderServer.start();
    const host = `http://127.0.0.1:${server.port}`;
    const started = await Promise.allSettled(['render-1', 'render-2'].map((name) =>
      startWorker({host, name, share: folder.share})));
    workers = started.filter((s) => s.status === 'fulfilled').map((s) => s.value);
    const failed = started.find((s) => s.status === 'rejected');
    if (failed) throw failed.reason;
  } catch (error) {
    await Promise.allSettled(workers.map((worker) => worker.stop()));
    await server?.stop();
    await nas.stop();
    throw error;
  }
  rig = await startDashboard({
    render: server,
    nas,
    env: {
      NAS_USER: ACCOUNT.account,
      NAS_PASS: ACCOUNT.password,
      NAS_FILE: '/Team Folder/Broadcast/Schedule.osheet',
      OUTPUT_FOLDER: folder.output,
      // Each worker puts its own share in place of the variable.
      TEMPLATE_DOUBLE_SRC: 'file://$GRAPHICS_SHARE/Templates/double.aep',
      TEMPLATE_SINGLE_SRC: 'file://$GRAPHICS_SHARE/Templates/single.aep',
      // The encode action writes encoded.mp4, which the copy action reads as encoded.<extension>.
      TEMPLATE_OUTPUT_EXT: 'mp4',
      // The page follows the farm live, as it does by default.
      WEB_LIVE: 'on',
    },
  });
});
after(async () => {
  await Promise.allSettled(workers.map((worker) => worker.stop()));
  await rig?.close();
  folder?.remove();
});

// The three rows broken on purpose, by the output name of their jobs, and the file that each
// job's worker cannot open.
function brokenJobs(share) {
  const rows = {
    '20261223_Hokkey_KHL_Avangard_Spartak_KHL-TV': path.join(share, 'Logos/KHL/spartak.png'),
    '20261225_Biatlon_Kubok-Sodruzhestva_Rossiya_Match!-Arena': '//D:/Graphics/Packs/biathlon_pack.mov',
    '20261227_Boks_Vecher-boksa_Dmitriy-Bivol_Artur-Beterbiev_Match-TV': '//MEDIA-SRV/Graphics/Photos/bivol.png',
  };
  const jobs = {};
  for (const [name, missing] of Object.entries(rows)) {
    for (const variant of ['', '_Today', '_Tomorrow']) jobs[`${name}${variant}.mp4`] = missing;
  }
  return jobs;
}

test('the workers render the sample week from a Generate click; the page shows how each job ended', async () => {
  const context = await rig.context();
  const {page, errors} = await openDashboard(context, rig.base);
  await waitForStatus(page, 'Loaded 0 jobs');

  await page.locator('#generateBtn').click();
  await waitForStatus(page, 'Job generation started');

  // Refresh until the run's jobs are all listed and none is active any more, noting what the
  // active rows showed on the way.
  const onTheWay = new Set();
  let stats;
  await until(async () => {
    await page.locator('#refreshBtn').click();
    await until(async () => /^Loaded \d+ jobs$/.test(await statusText(page)), 'the list');
    for (const row of Object.values(await farmRows(page))) {
      if (row.action === 'Stop') onTheWay.add(row.state);
    }
    stats = await statistics(page);
    return stats['Total Jobs'] === 39 && stats.Active === 0;
  }, 'every job to end', 180_000).catch((error) => {
    const logs = [...workers.map((worker) => worker.logTail()), `vestrel:\n${rig.vestrel.stderr.slice(-3000)}`];
    error.message += `\nlast seen: ${JSON.stringify(stats)}\n${logs.join('\n')}`;
    throw error;
  });
  assert.ok(onTheWay.has('started'), `a job was seen started, with its Stop button (${[...onTheWay]})`);

  // Thirty jobs finish; the nine of the broken rows fail, and Retry Failed would requeue them.
  assert.deepEqual(stats, {'Total Jobs': 39, Completed: 30, Active: 0, Errors: 9});
  assert.equal(await page.locator('#retryCount').textContent(), '9');

  const rows = await farmRows(page);
  const broken = brokenJobs(folder.share);
  const records = Object.fromEntries((await rig.render.list()).map((job) =>
    [path.basename(job.actions.postrender.at(-1).output), job]));
  const finished = [];
  for (const [file, row] of Object.entries(rows)) {
    const record = records[file];
    assert.ok(record, `${file} is a job of the render server`);
    // Under the state, the worker that the render server recorded for the job. The server records
    // a worker's address when it hands a job over; this worker version takes its jobs from the
    // list instead, so the server records none, and the row must not show one either.
    assert.equal(row.worker, record.executor ?? null, file);
    const {state, badge, progress, error, errorTitle, detail, action} = row;
    if (!(file in broken)) {
      assert.deepEqual({state, badge, progress, error, action}, {state: 'finished', badge: 'badge-finished',
        progress: null, error: null, action: null}, file);
      finished.push(file);
      continue;
    }
    // The worker's own error: the file it could not open, on one line, whole in the tooltip.
    const text = `ENOENT open ${broken[file]}`;
    assert.deepEqual({state, badge, progress, error, errorTitle, detail, action}, {state: 'error',
      badge: 'badge-error', progress: null, error: text, errorTitle: text, detail: null, action: 'Retry'}, file);
  }
  assert.equal(Object.keys(rows).length, 39, 'one row per job, each under a name of its own');

  // Each finished row's name is the clip the operator finds in the output folder.
  assert.deepEqual(fs.readdirSync(folder.output).sort(), finished.sort());

  fs.mkdirSync(SCREENSHOT_DIR, {recursive: true});
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({path: path.join(SCREENSHOT_DIR, 'dashboard-real-farm.png'), fullPage: true, animations: 'disabled'});
  assert.deepEqual(errors, []);
  await context.close();
});

// From a change on the render server to the page, with the watch's own period: the failed jobs
// queued again and failing again on the real workers, each one's last change (its record's
// updatedAt, the server's own clock on this machine) held against when the page showed it.
test('a change on the render server shows on the page within 3 seconds', async () => {
  const context = await rig.context();
  const {page, errors} = await openDashboard(context, rig.base);
  await until(async () => (await page.locator('.auto-refresh-badge').innerText()).includes('Live'), 'the Live badge');
  await until(async () => (await statistics(page)).Errors === 9, 'the failed jobs');
  const broken = Object.keys(brokenJobs(folder.share));

  // When the page first showed each job failed again, on its second attempt.
  const shown = new Map();
  let watching = true;
  const watchPage = (async () => {
    while (watching) {
      const marks = await page.$$eval('.table-container tbody tr', (rows) => rows.map((row) => [
        row.querySelector('.job-filename')?.textContent, row.querySelector('.badge')?.getAttribute('title') ??
          row.querySelector('.badge')?.textContent, row.querySelector('.job-attempt')?.textContent.trim() ?? '']));
      for (const [file, state, mark] of marks) {
        if (state === 'error' && mark.startsWith('attempt 2') && !shown.has(file)) shown.set(file, Date.now());
      }
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  })();

  page.once('dialog', (dialog) => dialog.accept());
  await page.locator('#retryFailedBtn').click();
  await until(() => broken.every((file) => shown.has(file)), 'the page to show the retried jobs failed again', 60_000)
    .catch((error) => {
      error.message += `\nshown: ${JSON.stringify([...shown.keys()])}`;
      throw error;
    });
  watching = false;
  await watchPage;

  const records = Object.fromEntries((await rig.render.list()).map((job) =>
    [path.basename(job.actions.postrender.at(-1).output), job]));
  const delays = broken.map((file) => {
    assert.equal(records[file].state, 'error', file);
    assert.equal(records[file].vestrel?.attempts, 2, file);
    return shown.get(file) - Date.parse(records[file].updatedAt);
  }).sort((a, b) => a - b);
  console.log(`# from the server's change to the page, ms: ${JSON.stringify(delays)}`);
  assert.ok(delays.at(-1) < 3000, `from the server's change to the page: ${JSON.stringify(delays)} ms`);
  assert.deepEqual(errors, []);
  await context.close();
});
