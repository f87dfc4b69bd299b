// The dashboard's theme: the auto, light, dark cycle, the choice kept in local storage, auto
// following the system's colour scheme as it changes, and a saved value the page does not know.
import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';
import {isDeepStrictEqual} from 'node:util';

import {openDashboard, startDashboard, until, waitForStatus} from './support/dashboard.mjs';
import {renderJob} from '../peers/render_standin.js';

const LIGHT_BACKGROUND = 'rgb(255, 255, 255)';
const DARK_BACKGROUND = 'rgb(26, 16, 37)';

let rig;
before(async () => {
  rig = await startDashboard();
  rig.render.reset([renderJob({uid: 'job-1', state: 'finished', file: 'Final.mov'})]);
});
after(async () => {
  await rig?.close();
});

async function open(options = {}) {
  const context = await rig.context(options);
  const {page, errors} = await openDashboard(context, rig.base);
  await waitForStatus(page, 'Loaded 1 jobs');
  return {page, context, errors};
}

// What the operator sees of the theme, and what the page keeps.
async function themeOf(page) {
  return page.evaluate(() => {
    const button = document.querySelector('.theme-toggle');
    const icon = ['fa-circle-half-stroke', 'fa-sun', 'fa-moon'].find((c) => button.querySelector('i').classList.contains(c));
    return {
      label: button.textContent.trim(),
      icon,
      theme: document.documentElement.dataset.theme,
      saved: localStorage.getItem('theme'),
      background: getComputedStyle(document.body).backgroundColor,
      title: getComputedStyle(document.querySelector('.header h1')).color,
    };
  });
}

// The colour-scheme change reaches the page as an event, so the look is awaited, not read once.
async function expectTheme(page, expected, name) {
  let seen;
  try {
    await until(async () => {
      seen = await themeOf(page);
      return isDeepStrictEqual(seen, expected);
    }, name, 3000);
  } catch {
    assert.deepEqual(seen, expected, name);
  }
}

const LOOK = {
  light: {theme: 'light', background: LIGHT_BACKGROUND, title: 'rgb(124, 58, 237)'},
  dark: {theme: 'dark', background: DARK_BACKGROUND, title: 'rgb(167, 139, 250)'},
};

describe('theme', () => {
  test('a click moves auto, light, dark, auto and saves each choice', async () => {
    const {page, context, errors} = await open({colorScheme: 'light'});
    const steps = [
      {name: 'first visit', label: 'Auto', icon: 'fa-circle-half-stroke', saved: null, ...LOOK.light},
      {name: 'first click', label: 'Light', icon: 'fa-sun', saved: 'light', ...LOOK.light},
      {name: 'second click', label: 'Dark', icon: 'fa-moon', saved: 'dark', ...LOOK.dark},
      {name: 'third click', label: 'Auto', icon: 'fa-circle-half-stroke', saved: 'auto', ...LOOK.light},
    ];
    for (const [index, step] of steps.entries()) {
      if (index > 0) await page.locator('.theme-toggle').click();
      const {name, ...expected} = step;
      await expectTheme(page, expected, name);
    }
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the choice survives a reload and wins over the system preference', async () => {
    const {page, context} = await open({colorScheme: 'light'});
    await page.locator('.theme-toggle').click();
    await page.locator('.theme-toggle').click();
    await page.reload();
    await waitForStatus(page, 'Loaded 1 jobs');
    await expectTheme(page, {label: 'Dark', icon: 'fa-moon', saved: 'dark', ...LOOK.dark});
    await context.close();
  });

  test('auto follows the system colour scheme as it changes; a fixed choice does not', async () => {
    const {page, context} = await open({colorScheme: 'dark'});
    const auto = {label: 'Auto', icon: 'fa-circle-half-stroke', saved: null};
    await expectTheme(page, {...auto, ...LOOK.dark}, 'first visit on a dark system');

    await page.emulateMedia({colorScheme: 'light'});
    await expectTheme(page, {...auto, ...LOOK.light}, 'system turned light');
    await page.emulateMedia({colorScheme: 'dark'});
    await expectTheme(page, {...auto, ...LOOK.dark}, 'system turned dark again');

    await page.locator('.theme-toggle').click();  // light
    await page.emulateMedia({colorScheme: 'light'});
    await page.emulateMedia({colorScheme: 'dark'});
    // Media query changes are delivered with the next rendering update: after two frames the
    // page has had its chance to react.
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    await expectTheme(page, {label: 'Light', icon: 'fa-sun', saved: 'light', ...LOOK.light}, 'chosen light');
    await context.close();
  });

  test('an unknown saved value looks light and the next click selects auto', async () => {
    const {page, context} = await open({colorScheme: 'dark'});
    await page.evaluate(() => localStorage.setItem('theme', 'purple'));
    await page.reload();
    await waitForStatus(page, 'Loaded 1 jobs');
    await expectTheme(page, {label: 'Light', icon: 'fa-sun', saved: 'purple', ...LOOK.light});

    await page.locator('.theme-toggle').click();
    await expectTheme(page, {label: 'Auto', icon: 'fa-circle-half-stroke', saved: 'auto', ...LOOK.dark});
    await context.close();
  });
});
