// The dashboard against pages and job texts that mean it harm: a page of another site that
// frames it to steal a click, and jobs on the real render server whose state, output name,
// worker and error are made to break the table or to read backwards.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';

import {
  SCREENSHOT_DIR,
  farmRows,
  openDashboard,
  startDashboard,
  waitForStatus,
} from './support/dashboard.mjs';
import {NexrenderServer} from './support/nexrender_server.mjs';

let rig;
let server;
before(async () => {
  server = await NexrenderServer.start();
  rig = await startDashboard({render: server});
  fs.mkdirSync(SCREENSHOT_DIR, {recursive: true});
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

// A page of a second origin on loopback that lays the dashboard, invisible, over a decoy button
// at the place of the dashboard's Cleanup Finished button.
async function startFramingSite(target, decoy) {
  const page = `<!DOCTYPE html><html><head><title>Prize</title></head><body style="margin:0">
<button id="decoy" style="position:absolute;left:${decoy.x - 60}px;top:${decoy.y - 15}px;width:120px;height:30px">Claim prize</button>
<iframe id="framed" src="${target}" style="position:absolute;left:0;top:0;width:1280px;height:800px;border:0;opacity:0;z-index:2"></iframe>
</body></html>`;
  const site = http.createServer((request, response) => {
    response.writeHead(200, {'Content-Type': 'text/html; charset=utf-8'});
    response.end(page);
  });
  await new Promise((resolve) => site.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${site.address().port}/`,
    async stop() {
      site.closeAllConnections();
      await new Promise((resolve) => site.close(resolve));
    },
  };
}

describe('pages of other sites', () => {
  test('a page that frames the dashboard gets no frame, and its decoy click sends nothing', async () => {
    await server.seed([{file: 'Kept.mov', state: 'finished'}]);
    const context = await rig.context();
    const direct = await openDashboard(context, rig.base);
    await waitForStatus(direct.page, 'Loaded 1 jobs');
    const box = await direct.page.locator('#cleanupBtn').boundingBox();
    await direct.page.close();
    const decoy = {x: Math.round(box.x + box.width / 2), y: Math.round(box.y + box.height / 2)};

    const site = await startFramingSite(rig.base + '/', decoy);
    try {
      const page = await context.newPage();
      const posts = [];
      page.on('request', (request) => {
        if (request.method() === 'POST') posts.push(new URL(request.url()).pathname);
      });
      await page.goto(site.url);
      await page.locator('#framed').waitFor();
      // Whatever the frame holds once it has loaded, it is not the dashboard.
      const framed = page.frames().find((frame) => frame !== page.mainFrame());
      await framed.waitForLoadState('load').catch(() => {});
      const dashboard = await framed.$('#cleanupBtn').catch(() => null);
      assert.equal(dashboard, null, `the frame holds the dashboard (${framed.url()})`);

      await page.mouse.click(decoy.x, decoy.y);
      await new Promise((resolve) => setTimeout(resolve, 500));
      assert.deepEqual(posts, []);
      assert.deepEqual((await server.list()).map((job) => job.state), ['finished']);
      await page.screenshot({path: path.join(SCREENSHOT_DIR, 'framing-site.png')});
    } finally {
      await site.stop();
      await context.close();
    }
  });
});

// The table's geometry, and where each row's button is.
async function tableGeometry(page) {
  return page.evaluate(() => {
    const container = document.querySelector('.table-container');
    const buttons = [...document.querySelectorAll('.job-actions button')].map((button) => {
      const box = button.getBoundingClientRect();
      return {left: Math.round(box.left), right: Math.round(box.right)};
    });
    return {
      tableWidth: Math.round(document.querySelector('.job-table').getBoundingClientRect().width),
      containerWidth: container.clientWidth,
      scrollsSideways: container.scrollWidth > container.clientWidth,
      pageScrollsSideways: document.documentElement.scrollWidth > window.innerWidth,
      viewport: window.innerWidth,
      buttons,
    };
  });
}

// How each job text of a row is shown: its element, whether it stands in an isolate, and the
// left edge of each of its characters on screen.
async function isolation(page, selector) {
  return page.$$eval(selector, (elements) => elements.map((element) => {
    const bdi = element.matches('bdi') ? element : element.querySelector('bdi');
    const text = bdi?.firstChild;
    const lefts = [];
    if (text?.nodeType === Node.TEXT_NODE) {
      const range = document.createRange();
      for (let at = 0; at < text.length; at++) {
        range.setStart(text, at);
        range.setEnd(text, at + 1);
        lefts.push(range.getBoundingClientRect().left);
      }
    }
    return {
      text: element.textContent.trim(),
      isolated: bdi !== null && getComputedStyle(bdi).unicodeBidi === 'isolate',
      inOrder: lefts.length > 0 && lefts.every((left, at) => at === 0 || left > lefts[at - 1]),
    };
  }));
}

const LONG_STATE = 'render:' + 'waiting-for-the-licence-server-'.repeat(80);
const REVERSED_NAME = 'Final_\u202Evom.4pm';
// 60,001 bytes of UTF-8, four to a character but for the first: a cut by UTF-16 units or bytes
// would split a character.
const HUGE_ERROR = 'a' + '\u{1F600}'.repeat(15000);

describe('job texts', () => {
  test('a very long state keeps the table in its viewport and the buttons in view', async () => {
    const {page, context, errors} = await openWith([
      {file: 'Long_state.mov', state: LONG_STATE, executor: 'render-01'},
      {file: 'Queued.mov'},
      {file: 'Failed.mov', state: 'error', error: 'ENOENT'},
    ]);
    const geometry = await tableGeometry(page);
    console.log(`table ${geometry.tableWidth} px in a container of ${geometry.containerWidth} px`);
    assert.equal(geometry.scrollsSideways, false, JSON.stringify(geometry));
    assert.equal(geometry.pageScrollsSideways, false);
    assert.equal(geometry.buttons.length, 3);
    for (const button of geometry.buttons) assert.ok(button.right <= geometry.viewport, JSON.stringify(geometry));

    const rows = await farmRows(page);
    assert.deepEqual([rows['Long_state.mov'].state, rows['Long_state.mov'].rawState, rows['Long_state.mov'].action],
      [LONG_STATE.slice('render:'.length), LONG_STATE, 'Stop']);
    const badge = await page.locator('.badge', {hasText: 'waiting-for'}).boundingBox();
    assert.ok(badge.width <= 160, `badge ${badge.width} px wide`);
    await page.locator('.table-container').screenshot({path: path.join(SCREENSHOT_DIR, 'dashboard-long-state.png')});
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('texts with direction controls are shown isolated and in their order', async () => {
    const {page, context, errors} = await openWith([
      {file: REVERSED_NAME, state: 'render:dorender', executor: 'render-\u202E10', renderProgress: 30},
      {file: 'Arabic_\u0627\u0644\u0646\u0647\u0627\u0626\u064A.mov', state: 'error', error: 'open \u202Egnp.ogol failed'},
    ]);
    const names = await isolation(page, '.job-filename');
    assert.deepEqual(names.find((name) => name.text.startsWith('Final')),
      {text: 'Final_[U+202E]vom.4pm', isolated: true, inOrder: true});
    // Right-to-left letters keep their own order; the name is still isolated from what surrounds it.
    assert.equal(names.find((name) => name.text.startsWith('Arabic')).isolated, true);
    assert.deepEqual(await isolation(page, '.job-worker'), [{text: 'render-[U+202E]10', isolated: true, inOrder: true}]);
    assert.deepEqual(await isolation(page, '.job-error-line'),
      [{text: 'open [U+202E]gnp.ogol failed', isolated: true, inOrder: true}]);
    for (const badge of await isolation(page, '.badge')) assert.equal(badge.isolated, true, badge.text);

    const rows = await farmRows(page);
    assert.equal(rows['Final_[U+202E]vom.4pm'].errorTitle, null);
    assert.equal((await page.locator('.job-filename', {hasText: 'Final'}).getAttribute('title')), 'Final_[U+202E]vom.4pm');
    // The stop question names the job as the table does.
    const questions = [];
    page.once('dialog', (dialog) => {
      questions.push(dialog.message());
      dialog.dismiss();
    });
    await page.locator('.job-actions button', {hasText: 'Stop'}).click();
    assert.match(questions[0], /stop Final_\[U\+202E\]vom\.4pm\?/);
    await page.locator('.table-container').screenshot({path: path.join(SCREENSHOT_DIR, 'dashboard-direction-controls.png')});
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('an error tooltip holds at most 4 KiB of the error, cut between characters', async () => {
    const {page, context, errors} = await openWith([
      {file: 'Huge_error.mov', state: 'error', error: HUGE_ERROR},
      {file: 'Just_fits.mov', state: 'error', error: 'b'.repeat(4096)},
      {file: 'One_over.mov', state: 'error', error: 'c'.repeat(4097)},
    ]);
    const rows = await farmRows(page);
    // Compared by their size and ends first, so that a failure does not print 60 KB.
    const huge = rows['Huge_error.mov'].errorTitle;
    assert.deepEqual([Buffer.byteLength(huge), huge.slice(-3)], [4096, '\u{1F600}\u2026']);
    assert.ok(huge === 'a' + '\u{1F600}'.repeat(1023) + '\u2026', 'the tooltip is the start of the error');
    assert.ok(rows['Huge_error.mov'].error === HUGE_ERROR, 'the error line holds the whole error');
    assert.equal(rows['Just_fits.mov'].errorTitle, 'b'.repeat(4096));
    assert.equal(rows['One_over.mov'].errorTitle, 'c'.repeat(4093) + '\u2026');
    const geometry = await tableGeometry(page);
    assert.equal(geometry.scrollsSideways, false, JSON.stringify(geometry));
    assert.deepEqual(errors, []);
    await context.close();
  });
});
