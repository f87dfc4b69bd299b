// How the dashboard holds together: the served logo and icon fonts, the fallbacks when they are
// missing, the desktop and phone layouts, and screenshots of both themes at both widths (written
// to the build folder's screenshots/ for a person to look at).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';

import {
  SCREENSHOT_DIR,
  openDashboard,
  startDashboard,
  statistics,
  tableRows,
  waitForStatus,
} from './support/dashboard.mjs';
import {renderJob} from '../peers/render_standin.js';

// A morning's queue as an operator would see it, with what the workers reported.
const at = (time) => `2025-02-03T${time}:00.000Z`;
const QUEUE = [
  ['finished', 'KHL_SKA_vs_CSKA_03_fevralya_19-30.mov', '05:10', '05:42', {executor: 'render-01'}],
  ['finished', 'KHL_SKA_vs_CSKA_03_fevralya_19-30_Segodnya.mov', '05:11', '05:49', {executor: 'render-02'}],
  ['render:dorender', 'RPL_Zenit_vs_Spartak_04_fevralya_17-00.mov', '05:12', '06:03',
    {executor: 'render-01', renderProgress: 64}],
  ['picked', 'RPL_Zenit_vs_Spartak_04_fevralya_17-00_Zavtra.mov', '05:12', '06:01', {executor: 'render-02'}],
  ['queued', 'VTB_CSKA_vs_UNICS_05_fevralya_20-00.mov', '05:13', '05:13', {}],
  ['queued', 'VTB_CSKA_vs_UNICS_05_fevralya_20-00_Segodnya.mov', '05:13', '05:13', {}],
  ['error', 'Biathlon_Cup_Sprint_06_fevralya_12-15.mov', '05:14', '05:58',
    {executor: 'render-02', error: {errno: -2, code: 'ENOENT', syscall: 'open', path: '//media-nas/Graphics/Logos/IBU/sprint.png'}}],
  ['pending', 'Figure_Skating_Gala_07_fevralya_18-00.mov', '05:15', null, {}],
];
const JOBS = QUEUE.map(([state, file, created, updated, reported], index) =>
  renderJob({
    uid: `${(0x3f2a9c10 + index * 0x1111).toString(16)}-7e2b-4c1d-9a80-5f13c2d4e6a${index}`,
    state,
    file,
    createdAt: at(created),
    updatedAt: updated && at(updated),
    ...reported,
  }));

const VIEWPORTS = {desktop: {width: 1280, height: 800}, phone: {width: 390, height: 844}};

let rig;
before(async () => {
  rig = await startDashboard();
  rig.render.reset(JOBS);
  fs.mkdirSync(SCREENSHOT_DIR, {recursive: true});
});
after(async () => {
  await rig?.close();
});

async function open(options, prepare) {
  const context = await rig.context(options);
  const opened = await openDashboard(context, rig.base, prepare);
  await waitForStatus(opened.page, `Loaded ${JOBS.length} jobs`);
  return {...opened, context};
}

// Box geometry and flex directions that decide whether the layout holds.
async function layoutOf(page) {
  return page.evaluate(() => {
    const box = (selector) => document.querySelector(selector).getBoundingClientRect();
    const style = (selector) => getComputedStyle(document.querySelector(selector));
    const table = document.querySelector('.table-container');
    const cards = [...document.querySelectorAll('.stat-card')].map((card) => card.getBoundingClientRect());
    return {
      header: style('.header').flexDirection,
      actionBar: style('.action-bar').flexDirection,
      pageScrollsSideways: document.documentElement.scrollWidth > window.innerWidth,
      tableScrollsSideways: table.scrollWidth > table.clientWidth,
      tableWidth: box('.table-container table').width,
      cardRows: new Set(cards.map((card) => Math.round(card.top))).size,
      narrowestCard: Math.min(...cards.map((card) => card.width)),
      logoBox: [box('.logo-container').width, box('.logo-container').height],
    };
  });
}

describe('look', () => {
  test('the served logo and icon fonts are used', async () => {
    const {page, context, requests} = await open({});
    const logo = await page.locator('img.logo').evaluate((img) => ({
      shown: !img.hidden && img.complete, width: img.naturalWidth, height: img.naturalHeight, alt: img.alt,
    }));
    assert.deepEqual(logo, {shown: true, width: 500, height: 500, alt: 'Vestrel Logo'});
    assert.equal(await page.locator('.logo-placeholder').isVisible(), false);
    await page.evaluate(() => document.fonts.ready);
    assert.ok(await page.evaluate(() => document.fonts.check('900 16px "Font Awesome 6 Free"')), 'solid icon font loaded');
    assert.equal(await page.title(), 'Vestrel');
    assert.equal(await page.locator('html').getAttribute('lang'), 'ru');
    assert.equal(requests.count('GET /api/status'), 0);
    await context.close();
  });

  test('without the logo and the fonts the placeholder shows and the page still works', async () => {
    const {page, context, errors} = await open({}, async (page) => {
      await page.route('**/assets/logo.png', (route) => route.fulfill({status: 404, body: ''}));
      await page.route('**/static/fontawesome/webfonts/**', (route) => route.fulfill({status: 404, body: ''}));
    });
    assert.equal(await page.locator('img.logo').isVisible(), false);
    assert.ok(await page.locator('.logo-placeholder').isVisible());
    assert.equal(await page.locator('.logo-placeholder i').getAttribute('class'), 'fa-solid fa-bolt');
    assert.equal(await page.locator('.logo-placeholder').evaluate((el) => el.getBoundingClientRect().width), 48);
    assert.deepEqual(await statistics(page), {'Total Jobs': 8, Completed: 2, Active: 4, Errors: 1});
    assert.equal((await tableRows(page)).length, 8);
    await page.locator('.theme-toggle').click();
    assert.equal(await page.locator('.theme-toggle').innerText(), 'Light');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('desktop keeps one row per bar; a phone stacks the header and shows each job as a card', async () => {
    const cases = [
      {name: 'desktop', viewport: VIEWPORTS.desktop, tableWidth: [800, 1280],
        expected: {header: 'row', actionBar: 'row', pageScrollsSideways: false, tableScrollsSideways: false, cardRows: 1}},
      {name: 'phone', viewport: VIEWPORTS.phone, tableWidth: [300, 390],
        expected: {header: 'column', actionBar: 'row', pageScrollsSideways: false, tableScrollsSideways: false, cardRows: 2}},
    ];
    for (const {name, viewport, expected, tableWidth: [narrowest, widest]} of cases) {
      const {page, context} = await open({viewport});
      const {tableWidth, narrowestCard, logoBox, ...layout} = await layoutOf(page);
      assert.deepEqual(layout, expected, name);
      assert.ok(tableWidth >= narrowest && tableWidth <= widest, `${name}: table ${tableWidth}px wide`);
      assert.ok(narrowestCard >= 150, `${name}: a card ${narrowestCard}px wide`);
      assert.deepEqual(logoBox, [48, 48], name);
      await context.close();
    }
  });

  test('screenshots of both themes at desktop and phone width', async () => {
    for (const theme of ['light', 'dark']) {
      for (const [width, viewport] of Object.entries(VIEWPORTS)) {
        const {page, context} = await open({viewport, colorScheme: theme});
        assert.equal(await page.locator('html').getAttribute('data-theme'), theme);
        await page.evaluate(() => document.fonts.ready);
        const file = path.join(SCREENSHOT_DIR, `dashboard-${theme}-${width}.png`);
        await page.screenshot({path: file, fullPage: true, animations: 'disabled'});
        assert.ok(fs.statSync(file).size > 10_000, file);
        await context.close();
      }
    }
  });
});
