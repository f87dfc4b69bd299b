#!/usr/bin/env node
// A stand-in for the DSM Web API of a Synology NAS, for tests and the demo. It answers the calls
// Vestrel makes (SYNO.API.Auth login and logout, SYNO.FileStation.Info, SYNO.SynologyDrive.Files
// search, SYNO.Office.Export download) the way DSM does: failures are HTTP 200 with
// {"success":false,"error":{"code":N}}, replies carry members Vestrel does not read, display paths
// keep the spaces of folder names, file ids are strings.
//
// Usage: node fake_nas.js [--account NAME] [--password PASS] [--env-file FILE] [--workbook FILE]
//                         [--items FILE] [--sid SID] [--hostname NAME] [--fault CALL=MODE]...
//                         [--port N] [--record FILE] [--tagged-accounts]
// --env-file takes the account and password from the NAS_USER and NAS_PASS lines of a .env file,
// so that a password need not appear on a command line. --items names a JSON file with the
// search catalogue (a list of items) instead of the built-in one.
// Listens on 127.0.0.1, port 0 (or --port: a NAS started again where it was), and prints
// "PORT <n>" once it accepts connections.
//
// --record appends one JSON line to FILE for every session opened and every logout answered,
// {"event":"login"|"logout","account" (at login),"sid","ok","at"} (the password never), so that it
// outlives the fake when it is killed and started again. With --tagged-accounts the account
// "NAME.TAG" (TAG: letters, digits, "-") logs in as NAME with NAME's password, and the record
// keeps the whole name: one client among several can be told by its tag.
//
// Test hooks (never recorded):
//   GET  /__requests  every request so far: method, target, path, query, params, headers, body, form
//   GET  /__sessions  the session ids currently open
//   POST /__control   JSON {"faults": {CALL: MODE|null}, "items": [...]}: merged into the settings
//   POST /__reset     forget requests and sessions, restore the start-up faults and items
//
// CALL is one of login, info, search, export, logout. MODE is one of
//   status:N     answer with HTTP status N and an error page that echoes the request target
//   fail:N       {"success":false,"error":{"code":N}}
//   fail-bare    {"success":false}
//   malformed    a body that is not JSON
//   no-data      {"success":true}
//   data:JSON    {"success":true,"data":JSON}
//   body:TEXT    TEXT as the whole body, status 200
//   reply:N:TEXT TEXT as the whole body, status N
//   delay:MS     answer as usual, MS milliseconds late (a busy NAS)
//   stall        read the request, never answer
//   stall-body   send the headers and part of a body, then nothing more
//   reset-body   send the headers and part of a body, then reset the connection
//   cut-body     send the headers and part of a body, then close the connection in order
//   large:N      a 200 answer of N bytes (not a workbook), streamed as the client reads it
'use strict';

const http = require('http');
const fs = require('fs');
const crypto = require('crypto');

const CALLS = ['login', 'info', 'search', 'export', 'logout'];

// KEY=VALUE lines; blank lines and # comments skipped; one pair of enclosing quotes removed.
function readEnvFile(file) {
  const vars = {};
  for (const raw of fs.readFileSync(file, 'utf8').split(/\r?\n/)) {
    const line = raw.trim();
    if (line === '' || line.startsWith('#')) continue;
    const eq = line.indexOf('=');
    if (eq < 0) continue;
    const key = line.slice(0, eq).replace(/^export\s+/, '').trim();
    let value = line.slice(eq + 1).trim();
    if (value.length >= 2 && (value[0] === '"' || value[0] === "'") && value.endsWith(value[0])) {
      value = value.slice(1, -1);
    }
    vars[key] = value;
  }
  return vars;
}

function parseArgs(argv) {
  const settings = {
    account: 'operator',
    password: 's3cret-Pass',
    workbook: null,
    items: null,
    sid: null,
    hostname: 'BROADCAST-NAS',
    faults: {},
    port: 0,
    record: null,
    taggedAccounts: false,
  };
  for (let i = 0; i < argv.length; i++) {
    const flag = argv[i];
    if (flag === '--tagged-accounts') {
      settings.taggedAccounts = true;
      continue;
    }
    const value = argv[i + 1];
    if (value === undefined) throw new Error(`${flag} needs a value`);
    i++;
    switch (flag) {
      case '--account': settings.account = value; break;
      case '--password': settings.password = value; break;
      case '--env-file': {
        const vars = readEnvFile(value);
        if (vars.NAS_USER !== undefined) settings.account = vars.NAS_USER;
        if (vars.NAS_PASS !== undefined) settings.password = vars.NAS_PASS;
        break;
      }
      case '--workbook': settings.workbook = value; break;
      case '--items': settings.items = JSON.parse(fs.readFileSync(value, 'utf8')); break;
      case '--sid': settings.sid = value; break;
      case '--hostname': settings.hostname = value; break;
      case '--port': settings.port = Number(value); break;
      case '--record': settings.record = value; break;
      case '--fault': {
        const eq = value.indexOf('=');
        const call = eq < 0 ? '' : value.slice(0, eq);
        if (!CALLS.includes(call)) throw new Error(`unknown call in --fault ${value}`);
        settings.faults[call] = value.slice(eq + 1);
        break;
      }
      default: throw new Error(`unknown flag ${flag}`);
    }
  }
  return settings;
}

// What the Drive search finds. The first item shares its name with the second but lives in
// another folder, so that a client which picks by name alone picks the wrong one.
function defaultItems() {
  const item = (fileId, displayPath) => {
    const name = displayPath.slice(displayPath.lastIndexOf('/') + 1);
    return {
      file_id: fileId,
      name,
      display_path: displayPath,
      path: displayPath.replace(/^\/team-folders/, ''),
      type: 'file',
      content_type: 'document',
      size: 24576,
      modified_time: 1767225600,
      owner: { name: 'editor', uid: 1027 },
      permanent_link: crypto.createHash('md5').update(fileId).digest('hex').slice(0, 10),
      starred: false,
      shared: true,
    };
  };
  return [
    item('882614125167948390', '/team-folders/Promo Plans/Schedule.osheet'),
    item('882614125167948399', '/team-folders/Broadcast/Schedule.osheet'),
    item('882614125167948412', '/team-folders/Promo Plans/Weekly Schedule.osheet'),
    item('882614125167948433', '/mydrive/Schedule (draft).osheet'),
    item('882614125167948471', '/team-folders/Broadcast/Ünterhaltung & Sport.osheet'),
  ];
}

const settings = parseArgs(process.argv.slice(2));
const startFaults = { ...settings.faults };
const startItems = settings.items ?? defaultItems();

const state = {
  faults: { ...startFaults },
  items: structuredClone(startItems),
  requests: [],
  sessions: new Set(),
};

// Query and form values as DSM's CGI layer reads them: "+" is a space, %XX a byte, UTF-8.
function decodeComponent(text) {
  try {
    return decodeURIComponent(text.replace(/\+/g, ' '));
  } catch {
    return text;
  }
}

function parsePairs(text) {
  if (text === null || text === '') return [];
  return text.split('&').map((piece) => {
    const eq = piece.indexOf('=');
    if (eq < 0) return [decodeComponent(piece), ''];
    return [decodeComponent(piece.slice(0, eq)), decodeComponent(piece.slice(eq + 1))];
  });
}

function lookup(pairs, key) {
  const found = pairs.find(([k]) => k === key);
  return found === undefined ? undefined : found[1];
}

// Appended synchronously, so that a line written before a SIGKILL is on disk after it.
function record(event) {
  if (settings.record !== null) fs.appendFileSync(settings.record, `${JSON.stringify({ ...event, at: Date.now() })}\n`);
}

function knownAccount(account) {
  if (account === settings.account) return true;
  if (!settings.taggedAccounts || account === undefined) return false;
  return account.startsWith(`${settings.account}.`) && /^[A-Za-z0-9-]+$/.test(account.slice(settings.account.length + 1));
}

function newSid() {
  if (settings.sid !== null) return settings.sid;
  // DSM session ids are long URL-safe base64 texts.
  return crypto.randomBytes(36).toString('base64url');
}

function sendJson(res, document) {
  const body = JSON.stringify(document);
  res.writeHead(200, { 'Content-Type': 'application/json; charset="UTF-8"', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

const failure = (code) => ({ success: false, error: { code } });

// Applies the configured fault of `call`, if any. Returns true when the request was answered (or
// deliberately left unanswered) by it.
function applyFault(call, req, res) {
  const mode = state.faults[call];
  if (mode === undefined || mode === null) return false;
  const colon = mode.indexOf(':');
  const kind = colon < 0 ? mode : mode.slice(0, colon);
  const arg = colon < 0 ? '' : mode.slice(colon + 1);
  switch (kind) {
    case 'status': {
      const status = Number(arg) || 500;
      // Front-end web servers like to quote the request in their error pages.
      const body = `<html><head><title>${status}</title></head><body><h1>${status}</h1>` +
        `<p>The server could not handle ${req.method} ${req.url}</p></body></html>`;
      res.writeHead(status, { 'Content-Type': 'text/html', 'Content-Length': Buffer.byteLength(body) });
      res.end(body);
      return true;
    }
    case 'fail': sendJson(res, failure(Number(arg))); return true;
    case 'fail-bare': sendJson(res, { success: false }); return true;
    case 'malformed': {
      const body = '{"success":true,"data":{"sid":';
      res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
      res.end(body);
      return true;
    }
    case 'no-data': sendJson(res, { success: true }); return true;
    case 'data': sendJson(res, { success: true, data: JSON.parse(arg) }); return true;
    case 'body':
      res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(arg) });
      res.end(arg);
      return true;
    case 'reply': {
      const sep = arg.indexOf(':');
      const text = arg.slice(sep + 1);
      res.writeHead(Number(arg.slice(0, sep)), { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
      res.end(text);
      return true;
    }
    case 'delay':
      // The second time through the request is answered as if there were no fault.
      if (req.delayed) return false;
      req.delayed = true;
      setTimeout(() => handle(req, res, req.rawBody), Number(arg));
      return true;
    case 'stall':
      return true;
    case 'stall-body':
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': 1 << 20 });
      res.write(Buffer.alloc(1024, 0x50));
      return true;
    case 'cut-body':
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': 1 << 20 });
      res.write(Buffer.alloc(4096, 0x50), () => req.socket.end());
      return true;
    case 'reset-body':
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': 1 << 20 });
      res.write(Buffer.alloc(64 * 1024, 0x50), () => req.socket.resetAndDestroy());
      return true;
    case 'large': {
      const total = Number(arg);
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': total });
      const chunk = Buffer.alloc(1 << 20, 0x50);
      let left = total;
      const pump = () => {
        while (left > 0) {
          const piece = left >= chunk.length ? chunk : chunk.subarray(0, left);
          left -= piece.length;
          if (!res.write(piece)) return res.once('drain', pump);
        }
        res.end();
      };
      res.on('close', () => { left = 0; });
      pump();
      return true;
    }
    default:
      throw new Error(`unknown fault mode ${mode}`);
  }
}

function handleAuth(req, res, params) {
  const method = lookup(params, 'method');
  if (lookup(params, 'api') !== 'SYNO.API.Auth') return sendJson(res, failure(102));
  if (method === 'login') {
    if (applyFault('login', req, res)) return;
    if (lookup(params, 'version') !== '3') return sendJson(res, failure(104));
    const account = lookup(params, 'account');
    if (!knownAccount(account) || lookup(params, 'passwd') !== settings.password) {
      return sendJson(res, failure(400));  // DSM: no such account or incorrect password
    }
    if (lookup(params, 'session') !== 'FileStation' || lookup(params, 'format') !== 'sid') {
      return sendJson(res, failure(101));
    }
    const sid = newSid();
    state.sessions.add(sid);
    record({ event: 'login', account, sid, ok: true });
    return sendJson(res, {
      data: { did: 'ZCRbhBpIgS5I2d4vMv2ZQhxVwqOdkE_vFzX9nSm0', is_portal_port: false, sid, synotoken: 'vQ7tK2xPz9Lm' },
      success: true,
    });
  }
  if (method === 'logout') {
    if (applyFault('logout', req, res)) return;
    const sid = lookup(params, '_sid');
    if (lookup(params, 'session') !== 'FileStation') return sendJson(res, failure(101));
    if (!state.sessions.has(sid)) {
      record({ event: 'logout', sid, ok: false });
      return sendJson(res, failure(119));  // DSM: SID not found
    }
    state.sessions.delete(sid);
    record({ event: 'logout', sid, ok: true });
    return sendJson(res, { success: true });
  }
  return sendJson(res, failure(103));
}

function sessionOf(params, form) {
  const sid = lookup(form, '_sid') ?? lookup(params, '_sid');
  return state.sessions.has(sid) ? sid : null;
}

function handleInfo(req, res, params) {
  if (applyFault('info', req, res)) return;
  if (lookup(params, 'method') !== 'get') return sendJson(res, failure(103));
  if (sessionOf(params, []) === null) return sendJson(res, failure(119));
  return sendJson(res, {
    data: {
      enable_list_usergrp: false,
      enable_send_email_attachment: true,
      enable_view_google: true,
      enable_view_microsoft: true,
      hostname: settings.hostname,
      is_manager: true,
      items: [{ gid: 100 }, { gid: 101 }],
      support_file_request: true,
      support_sharing: true,
      support_vfs: true,
      support_virtual: { enable_iso_mount: true, enable_remote_mount: true },
      support_virtual_protocol: ['cifs', 'nfs', 'iso'],
      system_codepage: 'enu',
      uid: 1026,
    },
    success: true,
  });
}

function handleSearch(req, res, params, form) {
  if (applyFault('search', req, res)) return;
  if (lookup(form, 'method') !== 'search') return sendJson(res, failure(103));
  if (sessionOf(params, form) === null) return sendJson(res, failure(119));
  const keyword = (lookup(form, 'keyword') ?? '').toLowerCase();
  const items = state.items.filter((item) => typeof item.name !== 'string' || item.name.toLowerCase().includes(keyword));
  return sendJson(res, { data: { items, total: items.length }, success: true });
}

function handleExport(req, res, params, form) {
  if (applyFault('export', req, res)) return;
  if (lookup(form, 'api') !== 'SYNO.Office.Export' || lookup(form, 'method') !== 'download') {
    return sendJson(res, failure(103));
  }
  if (sessionOf(params, form) === null) return sendJson(res, failure(119));
  const target = lookup(form, 'path') ?? '';
  const known = state.items.some((item) => `id:${item.file_id}` === target);
  if (!known || settings.workbook === null) return sendJson(res, failure(1002));
  const bytes = fs.readFileSync(settings.workbook);
  res.writeHead(200, {
    'Content-Type': 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet',
    'Content-Length': bytes.length,
  });
  res.end(bytes);
}

function handleControl(req, res, body) {
  const url = req.url;
  if (req.method === 'GET' && url === '/__requests') {
    const text = JSON.stringify(state.requests);
    res.writeHead(200, { 'Content-Type': 'application/json' });
    return res.end(text);
  }
  if (req.method === 'GET' && url === '/__sessions') {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    return res.end(JSON.stringify([...state.sessions]));
  }
  if (req.method === 'POST' && url === '/__control') {
    const update = JSON.parse(body.toString('utf8') || '{}');
    for (const [call, mode] of Object.entries(update.faults ?? {})) {
      if (!CALLS.includes(call)) throw new Error(`unknown call ${call}`);
      state.faults[call] = mode;
    }
    if (update.items !== undefined) state.items = update.items;
    res.writeHead(204);
    return res.end();
  }
  if (req.method === 'POST' && url === '/__reset') {
    state.faults = { ...startFaults };
    state.items = structuredClone(startItems);
    state.requests = [];
    state.sessions.clear();
    res.writeHead(204);
    return res.end();
  }
  res.writeHead(404);
  return res.end();
}

function handle(req, res, body) {
  if (req.url.startsWith('/__')) return handleControl(req, res, body);

  const q = req.url.indexOf('?');
  const path = q < 0 ? req.url : req.url.slice(0, q);
  const query = q < 0 ? null : req.url.slice(q + 1);
  const params = parsePairs(query);
  const text = body.toString('utf8');
  const isForm = (req.headers['content-type'] ?? '').startsWith('application/x-www-form-urlencoded');
  const form = isForm ? parsePairs(text) : [];
  req.rawBody = body;
  if (!req.delayed) state.requests.push({
    method: req.method,
    target: req.url,
    path,
    query,
    params,
    headers: req.headers,
    body: text,
    form: isForm ? form : null,
  });

  if (path === '/webapi/auth.cgi' && req.method === 'GET') return handleAuth(req, res, params);
  if (path === '/webapi/entry.cgi') {
    const api = lookup(req.method === 'POST' ? form : params, 'api');
    if (req.method === 'GET' && api === 'SYNO.FileStation.Info') return handleInfo(req, res, params);
    if (req.method === 'POST' && api === 'SYNO.SynologyDrive.Files') return handleSearch(req, res, params, form);
    return sendJson(res, failure(102));
  }
  if (path.startsWith('/webapi/entry.cgi/') && req.method === 'POST') return handleExport(req, res, params, form);
  res.writeHead(404, { 'Content-Type': 'text/plain' });
  return res.end('Not Found');
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => {
    try {
      handle(req, res, Buffer.concat(chunks));
    } catch (error) {
      process.stderr.write(`fake_nas: ${error.stack}\n`);
      if (!res.headersSent) res.writeHead(400, { 'Content-Type': 'text/plain' });
      res.end(String(error.message));
    }
  });
});
// Stalled requests must stay stalled for as long as a test waits on them.
server.requestTimeout = 0;
server.headersTimeout = 0;
server.listen(settings.port, '127.0.0.1', () => {
  process.stdout.write(`PORT ${server.address().port}\n`);
});
