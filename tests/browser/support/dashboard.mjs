// Test support for the dashboard: the real `vestrel --web` started against the render server
// stand-in (tests/peers/render_standin.js, run in this process) and a NAS that never answers,
// Debian's chromium driven by playwright-core, and small helpers to read the page. Everything listens on 127.0.0.1; vestrel's port is picked free at
// run time, and only processes started here are ended, by their PID.
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

import {chromium} from 'playwright-core';

import {RenderStandin} from '../../peers/render_standin.js';

export const REPO_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
// The build folder: VESTREL_BINARY_DIR (relative to the current directory), else build/.
export const BINARY_DIR = process.env.VESTREL_BINARY_DIR
  ? path.resolve(process.env.VESTREL_BINARY_DIR)
  : path.join(REPO_ROOT, 'build');
export const SCREENSHOT_DIR = path.join(BINARY_DIR, 'screenshots');

const CHROMIUM_FLAGS = [
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

// Waits until `check` returns a truthy value and returns it; fails with `what` after `timeout`.
export async function until(check, what, timeout = 10_000) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${describe(last)})`);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

function describe(value) {
  if (value instanceof Error) return value.message;
  return JSON.stringify(value);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const {port} = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

// A NAS that takes every request and never answers, so that a generation run started by the
// dashboard stays in progress (its NAS client gives up only after 30 seconds).
async function startSilentNas() {
  const server = http.createServer(() => {});
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    async stop() {
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

class Vestrel {
  constructor(child, port) {
    this.child = child;
    this.port = port;
    this.stderr = '';
    this.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({code, signal})));
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => (this.stderr += chunk));
    child.stdout.resume();
  }

  // On `port` when given (the port of a vestrel that was stopped), else on a free one.
  static async start({renderUrl, nasUrl, env: extra = {}, port: given}) {
    const binary = path.join(BINARY_DIR, 'vestrel');
    if (!fs.existsSync(binary)) throw new Error(`${binary} is missing: build the vestrel target first`);
    // A port found free can be taken again before vestrel binds it; try a few.
    for (let attempt = 1; ; attempt++) {
      const port = given ?? await freePort();
      const env = {
        ...process.env,
        NAS_FQDN: nasUrl,
        NAS_USER: 'operator',
        NAS_PASS: 'dashboard-test-pass',
        NAS_FILE: '/Broadcast/Schedule.osheet',
        NEXRENDER_API_URL: renderUrl,
        OUTPUT_FOLDER: 'D:\\renders\\out',
        TEMPLATE_DOUBLE_SRC: 'file:///templates/double.aep',
        TEMPLATE_SINGLE_SRC: 'file:///templates/single.aep',
        TEMPLATE_COMPOSITION: 'MAIN',
        TEMPLATE_OUTPUT_MODULE: 'Lossless',
        TEMPLATE_OUTPUT_EXT: 'mov',
        WEB_PORT: String(port),
        // Set, so that no .env file of the machine fills them in.
        NEXRENDER_SECRET: '',
        VESTREL_LOG: 'info',
        VESTREL_LOG_STYLE: 'never',
        // No login unless a test asks for one.
        WEB_USER: '',
        WEB_PASSWORD: '',
        // The page that refreshes every minute, unless a test asks for the live one.
        WEB_LIVE: 'off',
        // No run journal (it would be written in the repository), unless a test names one.
        VESTREL_JOURNAL: 'off',
        ...extra,
      };
      // The working directory is the repository, where web mode finds the icon fonts.
      const child = spawn(binary, ['--web'], {cwd: REPO_ROOT, env, stdio: ['ignore', 'pipe', 'pipe']});
      const vestrel = new Vestrel(child, port);
      let ended = null;
      vestrel.exited.then((how) => (ended = how));
      // vestrel logs its listening line just before it binds: after the line, the port
      // accepts connections or the process ends with the bind error.
      await until(() => ended || vestrel.stderr.includes('Web server listening on'), 'vestrel to start');
      const ready = await until(async () => ended || ((await canConnect(port)) && 'ready'), 'vestrel to listen');
      if (ready === 'ready') return vestrel;
      if (attempt < 3 && given === undefined && /in use/i.test(vestrel.stderr)) continue;
      throw new Error(`vestrel --web ended (${JSON.stringify(ended)}):\n${vestrel.stderr}`);
    }
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) process.kill(this.child.pid, 'SIGKILL');
    await this.exited;
  }
}

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  throw new Error('chromium is not on PATH (scripts/setup installs it); set CHROMIUM to use another');
}

// The whole rig of one test file: stand-ins, vestrel and one browser. `env` adds to or
// overrides vestrel's settings (a login, say). `render` is a started render server to use
// instead of the stand-in, and `nas` a started NAS to use instead of the silent one (each one
// with url and stop()); the rig stops them when it closes.
export async function startDashboard({env = {}, render: givenRender, nas: givenNas} = {}) {
  const render = givenRender ?? await new RenderStandin().start();
  const nas = givenNas ?? await startSilentNas();
  let vestrel;
  let browser;
  try {
    vestrel = await Vestrel.start({renderUrl: render.url, nasUrl: nas.url, env});
    browser = await chromium.launch({executablePath: findChromium(), args: CHROMIUM_FLAGS});
  } catch (error) {
    await vestrel?.stop();
    await nas.stop();
    await render.stop();
    throw error;
  }
  const base = `http://127.0.0.1:${vestrel.port}`;
  const violations = [];
  return {
    render,
    vestrel,
    browser,
    base,
    // Ends vestrel (as a crash would: every connection dropped) and starts it again on the
    // same port once `pause` has resolved.
    async restart(pause = async () => {}) {
      await this.vestrel.stop();
      await pause();
      this.vestrel = await Vestrel.start({renderUrl: render.url, nasUrl: nas.url, env, port: this.vestrel.port});
    },
    // A fresh browser context (own local storage) with the page not yet loaded. The time zone is
    // fixed so that the shown times do not depend on the machine.
    // Every page of the context reports what the dashboard's content policy blocks on its
    // pages (see watchContentPolicy); close() fails when anything was.
    async context(options = {}) {
      const context = await browser.newContext({
        viewport: {width: 1280, height: 800},
        timezoneId: 'Europe/Moscow',
        locale: 'en-US',
        ...options,
      });
      await watchContentPolicy(context, base, violations);
      return context;
    },
    violations,
    async close() {
      await browser?.close();
      await this.vestrel.stop();
      await nas.stop();
      await render.stop();
      if (violations.length > 0) throw new Error(`the content policy blocked:\n${violations.join('\n')}`);
    },
  };
}

const VIOLATION = 'Content policy violation: ';

// Whether a console message tells of something the content policy blocked: the browser's own
// report ("Refused to ... because it violates the following Content Security Policy directive")
// or the one the page's listener below writes.
function isViolation(message) {
  return message.text().startsWith(VIOLATION) || /Content Security Policy/.test(message.text());
}

function originOf(url) {
  try {
    return new URL(url).origin;
  } catch {
    return null;
  }
}

// Records in `into` what the content policy blocks on the dashboard's own pages of `context`
// (those at `base`; a page of another site that frames the dashboard is not one of them).
async function watchContentPolicy(context, base, into) {
  await context.addInitScript((prefix) => {
    document.addEventListener('securitypolicyviolation', (event) => {
      console.error(`${prefix}${event.violatedDirective} blocked ${event.blockedURI || 'inline'} ` +
        `at ${event.sourceFile || event.documentURI}:${event.lineNumber}`);
    });
  }, VIOLATION);
  context.on('console', (message) => {
    const page = message.page();
    if (isViolation(message) && page && originOf(page.url()) === base) into.push(message.text());
  });
}

// Counts what the page sends: requests by "METHOD /path".
export function trackRequests(page) {
  const sent = [];
  page.on('request', (request) => {
    const url = new URL(request.url());
    sent.push(`${request.method()} ${url.pathname}`);
  });
  return {
    count: (what) => sent.filter((entry) => entry === what).length,
    sent,
  };
}

// Page errors fail the test that owns the page.
// So does anything the content policy blocks.
export function collectErrors(page) {
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  page.on('console', (message) => {
    if (isViolation(message)) errors.push(message.text());
  });
  return errors;
}

export async function statusText(page) {
  return (await page.locator('.status-message').innerText()).trim();
}

export async function waitForStatus(page, text) {
  await until(async () => (await statusText(page)) === text, `status "${text}"`);
}

// Every status the page shows from now on, in order, including one that another replaces in
// the same task before it could be painted.
export async function recordStatuses(page) {
  await page.evaluate(() => {
    window.__statuses = [];
    new MutationObserver((records) => {
      for (const record of records) {
        for (const node of record.addedNodes) {
          if (node.classList?.contains('status-text')) window.__statuses.push(node.textContent);
        }
      }
    }).observe(document.querySelector('.status-message'), {childList: true});
  });
  return {seen: () => page.evaluate(() => window.__statuses)};
}

// The rows of the job table as the operator reads them.
export async function tableRows(page) {
  return page.$$eval('.table-container tbody tr', (rows) =>
    rows.map((row) => {
      const cell = (selector) => row.querySelector(selector);
      if (cell('.empty-state')) return {empty: cell('.empty-state').textContent.trim()};
      return {
        file: cell('.job-filename').textContent,
        fileTitle: cell('.job-filename').getAttribute('title'),
        state: cell('.badge').textContent,
        badge: [...cell('.badge').classList].filter((c) => c !== 'badge').join(' '),
        created: row.querySelectorAll('.datetime')[0].textContent,
        updated: row.querySelectorAll('.datetime')[1].textContent,
        uid: cell('.uid').textContent,
        uidTitle: cell('.uid').getAttribute('title'),
      };
    }));
}

// The rows with what a render farm's workers report (progress, worker, error, the row's button),
// by output file.
export async function farmRows(page) {
  const rows = await page.$$eval('.table-container tbody tr', (trs) => trs.map((tr) => {
    const cell = (selector) => tr.querySelector(selector);
    const badge = cell('.badge');
    return {
      file: cell('.job-filename')?.textContent,
      state: badge?.textContent,
      rawState: badge?.getAttribute('title'),
      badge: badge && [...badge.classList].filter((c) => c !== 'badge').join(' '),
      progress: cell('.progress-value')?.textContent ?? null,
      bar: cell('.progress-fill')?.style.width ?? null,
      worker: cell('.job-worker')?.textContent.trim() ?? null,
      error: cell('.job-error')?.textContent.trim() ?? null,
      errorTitle: cell('.job-error')?.getAttribute('title') ?? null,
      detail: cell('.job-error-detail')?.textContent ?? null,
      action: cell('.job-actions button')?.textContent.trim() ?? null,
    };
  }));
  return Object.fromEntries(rows.map((row) => [row.file, row]));
}

export async function statistics(page) {
  return page.$$eval('.stats-grid .stat-card', (cards) =>
    Object.fromEntries(cards.map((card) => [
      card.querySelector('.label').textContent.trim(),
      Number(card.querySelector('.value').textContent),
    ])));
}

// Opens the dashboard in a new page of `context`; `prepare` runs before the page loads.
export async function openDashboard(context, base, prepare = async () => {}) {
  const page = await context.newPage();
  const errors = collectErrors(page);
  const requests = trackRequests(page);
  await prepare(page);
  await page.goto(base + '/');
  return {page, errors, requests};
}
