// The dashboard's script, served beside the page so that the page's content policy can forbid
// every inline script and style: nothing that a job text smuggles into the markup can run.
(() => {
    'use strict';

    const REFRESH_SECONDS = 60;
    const THEMES = ['auto', 'light', 'dark'];
    const THEME_LOOK = {
        auto: {icon: 'fa-circle-half-stroke', label: 'Auto'},
        dark: {icon: 'fa-moon', label: 'Dark'},
        light: {icon: 'fa-sun', label: 'Light'},
    };
    // The render server's states as the badges show them: a worker marks a job "picked" when it
    // takes it, and newer workers report "render:<step>" for each step of the render
    // ("render:dorender" while After Effects renders). Whether a job is active (waiting for a
    // worker or being worked on) each job's "active" says, as the server decides it.
    const RENDER_STEP = 'render:';
    const STATE_RANK = {finished: 1, picked: 2, started: 2, processing: 3, queued: 4, pending: 5, error: 6};
    const BADGE_STATES = ['finished', 'started', 'processing', 'queued', 'error', 'pending'];
    // The server serves the page with data-live="off" when it keeps no watch over the render
    // server: the page then refreshes every 60 seconds and shows nothing of the watch.
    const LIVE = document.documentElement.dataset.live === 'on';
    // How often the marks that age by themselves ("no update for N min") are looked at again.
    const MARKS_SECONDS = 15;
    // The server's long actions: the button each one keeps disabled and how its progress reads.
    const LONG_ACTIONS = {
        'stop-all': {button: 'stopBtn', verb: 'Stopping'},
        'cleanup': {button: 'cleanupBtn', verb: 'Cleaning up'},
        'retry-failed': {button: 'retryFailedBtn', verb: 'Requeueing'},
    };

    let allJobs = [];
    let filteredJobs = [];
    let loading = false;
    let countdown = REFRESH_SECONDS;
    let themeChoice = 'auto';
    let sortColumn = 'state';
    let sortDirection = 'asc';
    let refreshTimer = null;
    let countdownTimer = null;
    // The failed jobs whose whole error the operator has clicked open, by uid; they stay open
    // across refreshes and sorting.
    const openErrors = new Set();
    // The jobs whose run the operator has clicked open, by uid.
    const openOrigins = new Set();
    // The runs panel: the last runs as listed, and those opened, by id, with their whole record
    // once it has come (null until then).
    const RUNS_SHOWN = 10;
    const STARTED_HOW = {once: 'once', dashboard: 'dashboard', dry_run: 'dry run'};
    let runs = [];
    const openRuns = new Map();
    // The last Generate run's end that this page knows of (as its JSON text, undefined until the
    // page has asked), and the timer that asks for the status while a run it started goes on.
    let lastRunSeen;
    let runEndTimer = null;
    // The rows on screen, by job: each with the markup it was drawn from, so that a list that
    // changed redraws only the rows that did, and the others keep their focus and selection.
    let drawnRows = new Map();
    // What the live page knows of the farm: its settings ({retries, stall_after_minutes}, null
    // until the server said), the stream of events and whether it is up.
    let farm = null;
    let events = null;
    let streamUp = false;
    let marksTimer = null;
    // The long action the server runs (a name of LONG_ACTIONS, or null), the long action whose
    // POST this page awaits, the one whose answer it showed while the action still ran, and the
    // progress text last shown.
    let runningAction = null;
    let actionPosting = null;
    let actionAnswered = null;
    let progressShown = '';
    // The schedule view (schedule.js), drawn from the same filtered list as the table.
    let schedule = null;

    const $ = (id) => document.getElementById(id);
    const darkQuery = window.matchMedia('(prefers-color-scheme: dark)');

    // Job texts come from the render server, which takes them from whoever submitted the job:
    // nothing of theirs reaches the page unescaped, attribute values included.
    function escapeHtml(value) {
        return String(value ?? '').replace(/[&<>"']/g, (c) => ({
            '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;',
        })[c]);
    }

    // The characters that open and close an embedding, override or isolate of the text's
    // direction. In a job text they would reorder what follows them (an output name with U+202E
    // reads backwards from there on), so the page shows each one as its code, "[U+202E]".
    // Right-to-left text needs none of them and shows as it is.
    const DIRECTION_CONTROLS = /[\u202A-\u202E\u2066-\u2069]/g;

    function visibleControls(value) {
        return String(value ?? '').replace(DIRECTION_CONTROLS,
            (c) => `[U+${c.codePointAt(0).toString(16).toUpperCase()}]`);
    }

    // A job text for the markup: its direction controls shown, then escaped. Where it is content,
    // it goes into a <bdi>, so that its direction neither takes from nor gives to what stands
    // around it.
    function jobText(value) {
        return escapeHtml(visibleControls(value));
    }

    // A tooltip holds at most this many bytes of UTF-8 (an error may be 64 KiB long).
    const TOOLTIP_BYTES = 4096;

    // `text` when it fits in `bytes` of UTF-8, else its longest start of whole characters that
    // fits with an ellipsis after it.
    function clipToBytes(text, bytes) {
        const ELLIPSIS = '\u2026';  // three bytes
        let used = 0;
        let fitting = 0;  // the length of the start that leaves room for the ellipsis
        for (let at = 0; at < text.length;) {
            const code = text.codePointAt(at);
            const width = code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
            used += width;
            if (used > bytes) return text.slice(0, fitting) + ELLIPSIS;
            at += code >= 0x10000 ? 2 : 1;
            if (used <= bytes - 3) fitting = at;
        }
        return text;
    }

    // ---- theme -------------------------------------------------------------------------------

    function readSavedTheme() {
        try {
            return localStorage.getItem('theme') ?? 'auto';
        } catch {
            return 'auto';  // storage disabled by the browser
        }
    }

    function applyTheme() {
        let effective = 'light';
        if (themeChoice === 'dark') effective = 'dark';
        if (themeChoice === 'auto' && darkQuery.matches) effective = 'dark';
        document.documentElement.setAttribute('data-theme', effective);

        // A saved value the page does not know looks like "light" until the next click.
        const look = THEME_LOOK[themeChoice] ?? THEME_LOOK.light;
        $('themeIcon').className = 'fa-solid ' + look.icon;
        $('themeLabel').textContent = look.label;
    }

    function cycleTheme() {
        themeChoice = THEMES[(THEMES.indexOf(themeChoice) + 1) % THEMES.length];
        try {
            localStorage.setItem('theme', themeChoice);
        } catch {
            // The choice still holds for this page.
        }
        applyTheme();
    }

    // ---- status area -------------------------------------------------------------------------

    function showStatus(kind, message) {
        const status = $('status');
        status.replaceChildren();
        const icon = document.createElement(kind === 'loading' ? 'span' : 'i');
        if (kind === 'loading') icon.className = 'spinner';
        if (kind === 'success') icon.className = 'fa-solid fa-circle-check status-icon-success';
        if (kind === 'error') icon.className = 'fa-solid fa-circle-xmark status-icon-error';
        const text = document.createElement('span');
        text.className = 'status-text';
        text.textContent = message;
        status.append(icon, text);
        status.dataset.kind = kind;
    }

    function statusShown() {
        return $('status').querySelector('.status-text')?.textContent ?? '';
    }

    // ---- job list ----------------------------------------------------------------------------

    function visibleJobs() {
        if (filteredJobs.length > 0 || $('filterInput').value !== '') return filteredJobs;
        return allJobs;
    }

    // A missing or unreadable time counts as 0, so that the comparison stays consistent.
    function timeValue(text) {
        if (!text) return 0;
        const ms = new Date(text).getTime();
        return Number.isNaN(ms) ? 0 : ms;
    }

    function isRenderStep(state) {
        return typeof state === 'string' && state.startsWith(RENDER_STEP);
    }

    function isActive(job) {
        return job.active === true;
    }

    function stateRank(state) {
        if (isRenderStep(state)) return STATE_RANK.processing;
        return Object.hasOwn(STATE_RANK, state) ? STATE_RANK[state] : 999;
    }

    // The order the default locale gives, as String.prototype.localeCompare has it, without making
    // a collator for each comparison.
    const COLLATOR = new Intl.Collator();
    const byText = (a, b) => COLLATOR.compare(a, b);

    // Each column's sort key of a job and how two keys compare in ascending order. The keys are
    // taken once per job, not once per comparison: a list of 10,000 jobs takes some 130,000.
    const ASCENDING = {
        filename: [(job) => String(job.outfile_name ?? ''), byText],
        state: [(job) => stateRank(job.state), (a, b) => a - b],
        created: [(job) => timeValue(job.created_at), (a, b) => b - a],
        updated: [(job) => timeValue(job.updated_at), (a, b) => b - a],
        uid: [(job) => String(job.uid ?? ''), byText],
    };

    // Array sort is stable, so jobs that compare equal keep the order the server listed them in.
    function sortJobs(jobs) {
        const [keyOf, compare] = ASCENDING[sortColumn];
        const sign = sortDirection === 'asc' ? 1 : -1;
        const keyed = jobs.map((job) => ({key: keyOf(job), job}));
        keyed.sort((a, b) => sign * compare(a.key, b.key));
        return keyed.map((each) => each.job);
    }

    // Made once: making a formatter costs far more than formatting with it.
    const CLOCK_FORMAT = new Intl.DateTimeFormat('ru-RU', {hour: '2-digit', minute: '2-digit'});
    const DAY_FORMAT = new Intl.DateTimeFormat('ru-RU', {day: '2-digit', month: '2-digit'});

    // A time as HH:MM in the browser's zone, or '' when it is not one.
    function formatClock(text) {
        const date = new Date(text ?? '');
        if (Number.isNaN(date.getTime())) return '';
        return CLOCK_FORMAT.format(date);
    }

    function formatDateTime(text) {
        if (text === null || text === undefined || text === '') return '-';
        try {
            const date = new Date(text);
            const time = CLOCK_FORMAT.format(date);
            const day = DAY_FORMAT.format(date);
            return time + ', ' + day;
        } catch {
            return String(text);  // not a date the browser can read
        }
    }

    // "picked" looks like "started", and every render step like "processing".
    function badgeClass(state) {
        if (state === 'picked') return 'badge-started';
        if (isRenderStep(state)) return 'badge-processing';
        return 'badge-' + (BADGE_STATES.includes(state) ? state : 'pending');
    }

    // What the badge says: "rendering" while After Effects renders, the name of any other step.
    function badgeLabel(state) {
        if (state === RENDER_STEP + 'dorender') return 'rendering';
        if (isRenderStep(state) && state.length > RENDER_STEP.length) return state.slice(RENDER_STEP.length);
        return String(state ?? '');
    }

    function errorText(job) {
        return job.state === 'error' && typeof job.error === 'string' ? job.error : '';
    }

    // A percent from 0 to 100 for a job being worked on, else null. A queued job has none to show.
    function progressOf(job) {
        if (!isActive(job) || job.state === 'queued' || typeof job.progress !== 'number') return null;
        return Math.min(100, Math.max(0, Math.floor(job.progress)));
    }

    // The attempt the job is on (from 1), as the server counts them.
    function attemptOf(job) {
        return Number.isInteger(job.attempts) && job.attempts > 1 ? job.attempts : 1;
    }

    // The earlier attempts' errors, oldest first.
    function attemptErrors(job) {
        if (!LIVE || !Array.isArray(job.attempt_errors)) return [];
        return job.attempt_errors.filter((text) => typeof text === 'string');
    }

    // An opened failed job: each earlier attempt's error (the server may keep only the latest
    // ones), then the current one.
    function errorDetail(job, error) {
        const earlier = attemptErrors(job);
        const current = `<pre class="job-error-detail"><bdi>${jobText(error)}</bdi></pre>`;
        if (earlier.length === 0) return current;
        const attempt = Math.max(attemptOf(job), earlier.length + 1);
        const first = attempt - earlier.length;
        const block = (label, text) =>
            `<div class="job-attempt-label">${escapeHtml(label)}</div><pre class="job-attempt-error"><bdi>${jobText(text)}</bdi></pre>`;
        return '<div class="job-attempt-errors">' +
            earlier.map((text, index) => block(`Attempt ${first + index}`, text)).join('') +
            '</div>' +
            `<div class="job-attempt-label">Attempt ${attempt}</div>` + current;
    }

    // A time to the second in the browser's zone ("14:03:27, 05.03"), or '-'.
    function formatSeconds(text) {
        const date = new Date(text ?? '');
        if (text === null || text === undefined || Number.isNaN(date.getTime())) return '-';
        const time = new Intl.DateTimeFormat('ru-RU', {hour: '2-digit', minute: '2-digit', second: '2-digit'}).format(date);
        const day = new Intl.DateTimeFormat('ru-RU', {day: '2-digit', month: '2-digit'}).format(date);
        return time + ', ' + day;
    }

    // The run that made the job, when the server's run journal knows it: a line under the name
    // that opens to say when the job was made, its air date and time and its variant.
    function originLines(job) {
        if (!Number.isInteger(job.run)) return '';
        const uid = String(job.uid ?? '');
        const open = openOrigins.has(uid);
        let lines = `<div class="job-run" role="button" tabindex="0" data-run-uid="${escapeHtml(uid)}" ` +
            `aria-expanded="${open}"><i class="fa-solid fa-clock-rotate-left"></i> Run ${job.run}</div>`;
        if (open) {
            const air = [job.air_date, job.air_time].filter((text) => typeof text === 'string' && text !== '').join(' ');
            lines += `<div class="job-origin">Made by run ${job.run} at ${escapeHtml(formatSeconds(job.created_at))}` +
                ` · airs <bdi>${jobText(air === '' ? '-' : air)}</bdi>` +
                ` · variant <bdi>${jobText(job.variant ?? '-')}</bdi></div>`;
        }
        return lines;
    }

    // The clip's variant, seen without a hover: the journal's, else the output name's suffix.
    function variantMark(job) {
        const variant = window.VestrelSchedule ? window.VestrelSchedule.variantOf(job) : 'base';
        const label = {base: 'Base', today: 'Today', tomorrow: 'Tomorrow'}[variant];
        return `<span class="variant-mark variant-${variant}">${label}</span>`;
    }

    function fileCell(job) {
        const name = jobText(job.outfile_name);
        let cell = `<div class="job-name">${variantMark(job)}<div class="job-filename" title="${name}"><bdi>${name}</bdi></div></div>` +
            originLines(job);
        const error = errorText(job);
        if (error !== '') {
            const firstLine = error.split('\n').find((line) => line.trim() !== '') ?? error;
            const open = openErrors.has(String(job.uid));
            const tooltip = escapeHtml(clipToBytes(visibleControls(error), TOOLTIP_BYTES));
            cell += `<div class="job-error" title="${tooltip}" role="button" tabindex="0" ` +
                `aria-expanded="${open}"><i class="fa-solid fa-triangle-exclamation"></i> ` +
                `<bdi class="job-error-line">${jobText(firstLine)}</bdi></div>`;
            if (open) cell += errorDetail(job, error);
        }
        return `<td>${cell}</td>`;
    }

    // "attempt 2 of 3" while the farm may still queue the job again on its own, "failed after 3
    // attempts" once it will not; nothing on a first attempt. Without the farm's settings (or
    // with no retries) the attempt alone.
    function attemptMark(job) {
        const attempt = attemptOf(job);
        if (!LIVE || attempt <= 1) return '';
        const retries = Number.isInteger(farm?.retries) && farm.retries > 0 ? farm.retries : 0;
        let text = `attempt ${attempt}`;
        if (retries > 0 && job.state === 'error' && attempt >= 1 + retries) {
            text = `failed after ${attempt} attempts`;
        } else if (retries > 0 && attempt <= 1 + retries) {
            text = `attempt ${attempt} of ${1 + retries}`;
        }
        return `<div class="job-attempt"><i class="fa-solid fa-rotate-right"></i> ${escapeHtml(text)}</div>`;
    }

    // A job a worker holds that has not been updated for half the time after which the farm
    // counts it as lost. A queued job waits for a worker and says nothing.
    function silenceMark(job, now) {
        const stall = farm?.stall_after_minutes;
        if (!LIVE || !isActive(job) || job.state === 'queued' || typeof stall !== 'number' || stall <= 0) return '';
        const updated = timeValue(job.updated_at);
        if (updated === 0 || now - updated < stall * 30_000) return '';
        const minutes = Math.floor((now - updated) / 60_000);
        return `<div class="job-silent" title="The farm queues it again after ${escapeHtml(stall)} min without an update">` +
            `<i class="fa-solid fa-hourglass-half"></i> no update for ${minutes} min</div>`;
    }

    function stateCell(job, now) {
        const raw = jobText(job.state);
        let cell = `<span class="badge ${badgeClass(job.state)}" title="${raw}"><bdi>${jobText(badgeLabel(job.state))}</bdi></span>`;
        const progress = progressOf(job);
        if (progress !== null) {
            cell += `<div class="job-progress"><div class="progress-track" role="progressbar" aria-valuemin="0" ` +
                `aria-valuemax="100" aria-valuenow="${progress}"><div class="progress-fill" ` +
                `data-progress="${progress}"></div></div><span class="progress-value">${progress}%</span></div>`;
        }
        if (typeof job.worker === 'string' && job.worker !== '') {
            const worker = jobText(job.worker);
            cell += `<div class="job-worker" title="${worker}"><i class="fa-solid fa-server"></i> <bdi>${worker}</bdi></div>`;
        }
        cell += attemptMark(job) + silenceMark(job, now) + tookMark(job);
        return `<td class="state-cell">${cell}</td>`;
    }

    // How long a finished job's render took, when the render server recorded when it started and
    // when it finished ("took 1:05", "took 1:02:09"); nothing otherwise.
    function tookMark(job) {
        if (job.state !== 'finished') return '';
        const started = new Date(job.started_at ?? '').getTime();
        const finished = new Date(job.finished_at ?? '').getTime();
        const took = finished - started;
        if (!Number.isFinite(took) || took < 0) return '';
        const whole = Math.round(took / 1000);
        const two = (n) => String(n).padStart(2, '0');
        const [h, m, sec] = [Math.floor(whole / 3600), Math.floor(whole / 60) % 60, whole % 60];
        const text = h > 0 ? `${h}:${two(m)}:${two(sec)}` : `${m}:${two(sec)}`;
        return `<div class="job-took" title="From started to finished"><i class="fa-solid fa-stopwatch"></i> took ${text}</div>`;
    }

    // One button per row: Stop while the job is active, Retry once it has failed.
    function actionCell(job) {
        const uid = escapeHtml(job.uid);
        if (isActive(job)) {
            return `<td class="job-actions"><button type="button" class="row-btn row-btn-stop" data-action="stop" ` +
                `data-uid="${uid}" title="Stop this job"><i class="fa-solid fa-stop"></i> Stop</button></td>`;
        }
        if (job.state === 'error') {
            return `<td class="job-actions"><button type="button" class="row-btn row-btn-retry" data-action="retry" ` +
                `data-uid="${uid}" title="Queue this job again"><i class="fa-solid fa-rotate-right"></i> Retry</button></td>`;
        }
        return '<td class="job-actions"></td>';
    }

    function jobRow(job, now) {
        const uid = String(job.uid ?? '');
        const opens = errorText(job) !== '' ? ` class="has-error" data-error-uid="${escapeHtml(uid)}"` : '';
        // An opened row (its error or its run) gives its times to the second.
        const opened = openErrors.has(uid) || openOrigins.has(uid);
        const when = opened ? formatSeconds : formatDateTime;
        return `<tr${opens}>` +
            fileCell(job) +
            stateCell(job, now) +
            `<td class="datetime">${escapeHtml(when(job.created_at))}</td>` +
            `<td class="datetime">${escapeHtml(when(job.updated_at))}</td>` +
            `<td class="uid" title="${escapeHtml(uid)}">${escapeHtml(Array.from(uid).slice(0, 10).join(''))}...</td>` +
            actionCell(job) +
            '</tr>';
    }

    // A long list draws only the rows near the viewport: the rows above and below that window
    // are stood in for by two empty rows of their height (one at the end of the head, one in the
    // foot, so that the body holds job rows only), and scrolling draws the window again. The
    // height of a row not drawn yet is the mean of those drawn so far. Up to WINDOW_FROM jobs
    // every row is drawn.
    const WINDOW_FROM = 200;
    const ROW_HEIGHT_GUESS = 56;
    // The list being shown, sorted, with each job's key and the row heights measured, by key.
    let shownJobs = [];
    let shownKeys = [];
    const rowHeights = new Map();
    let rowHeightSum = 0;
    let windowQueued = false;

    function spacerRow(parent) {
        const row = document.createElement('tr');
        row.className = 'rows-spacer';
        row.setAttribute('aria-hidden', 'true');
        row.hidden = true;
        row.append(document.createElement('td'));
        row.firstChild.colSpan = 6;
        parent.append(row);
        return row;
    }

    const spacers = {before: null, after: null};

    function setSpacer(row, height) {
        row.hidden = height <= 0;
        row.firstChild.style.height = `${Math.max(0, Math.round(height))}px`;
    }

    function guessedHeight() {
        return rowHeights.size === 0 ? ROW_HEIGHT_GUESS : rowHeightSum / rowHeights.size;
    }

    // The first and last (exclusive) index of the rows to draw, and the heights above and below.
    function windowOf(keys) {
        const table = $('jobsBody').closest('table');
        table.classList.toggle('windowed', keys.length > WINDOW_FROM);
        if (keys.length <= WINDOW_FROM) return {first: 0, last: keys.length, above: 0, below: 0};
        spacers.before ??= spacerRow(table.tHead);
        spacers.after ??= spacerRow(table.tFoot ?? table.createTFoot());
        // Where the rows start (under the header's row), in the viewport's coordinates, and a
        // viewport's height of margin on either side of what is on screen.
        const top = table.tHead.rows[0].getBoundingClientRect().bottom;
        const margin = window.innerHeight;
        const from = -top - margin;
        const to = window.innerHeight - top + margin;
        const guess = guessedHeight();
        let at = 0;
        let first = 0;
        while (first < keys.length) {
            const height = rowHeights.get(keys[first]) ?? guess;
            if (at + height > from) break;
            at += height;
            first++;
        }
        const above = at;
        let last = first;
        while (last < keys.length && at < to) {
            at += rowHeights.get(keys[last]) ?? guess;
            last++;
        }
        let below = 0;
        for (let i = last; i < keys.length; i++) below += rowHeights.get(keys[i]) ?? guess;
        return {first, last, above, below};
    }

    function renderJobs() {
        schedule?.draw(visibleJobs());
        const jobs = sortJobs(visibleJobs());
        const seen = new Map();
        shownJobs = jobs;
        shownKeys = jobs.map((job) => {
            // Keyed by uid, and by position among jobs that share one.
            const uid = String(job.uid ?? '');
            const twin = seen.get(uid) ?? 0;
            seen.set(uid, twin + 1);
            return `${twin}:${uid}`;
        });
        // The heights of jobs that left the list go once they outnumber those of the list.
        if (rowHeights.size > 2 * shownKeys.length + WINDOW_FROM) {
            const kept = new Set(shownKeys);
            for (const [key, height] of rowHeights) {
                if (kept.has(key)) continue;
                rowHeights.delete(key);
                rowHeightSum -= height;
            }
        }
        drawWindow();
    }

    function drawWindow() {
        const jobs = shownJobs;
        const body = $('jobsBody');
        if (jobs.length === 0) {
            drawnRows = new Map();
            if (spacers.before) setSpacer(spacers.before, 0);
            if (spacers.after) setSpacer(spacers.after, 0);
            body.innerHTML = '<tr><td colspan="6" class="empty-state">' +
                '<i class="fa-solid fa-inbox"></i><p>No jobs found</p></td></tr>';
            return;
        }
        const now = Date.now();
        const {first, last, above, below} = windowOf(shownKeys);
        const rows = [];
        for (let index = first; index < last; index++) {
            const key = shownKeys[index];
            const html = jobRow(jobs[index], now);
            const drawn = drawnRows.get(key);
            if (drawn && drawn.html === html) {
                rows.push([key, drawn]);
                continue;
            }
            const holder = document.createElement('tbody');
            holder.innerHTML = html;
            const row = holder.firstElementChild;
            // The content policy forbids style attributes in markup; a width set here is allowed.
            for (const fill of row.querySelectorAll('.progress-fill')) fill.style.width = `${fill.dataset.progress}%`;
            rows.push([key, {html, row}]);
        }
        drawnRows = new Map(rows);
        // In order, moving only the rows out of place; whatever is left after them goes.
        let at = body.firstChild;
        for (const [, {row}] of rows) {
            if (at === row) {
                at = at.nextSibling;
            } else {
                body.insertBefore(row, at);
            }
        }
        while (at) {
            const next = at.nextSibling;
            at.remove();
            at = next;
        }
        if (spacers.before === null) return;
        setSpacer(spacers.before, above);
        setSpacer(spacers.after, below);
        if (jobs.length <= WINDOW_FROM) return;
        // The drawn rows' heights, for the windows to come (one layout, of the window only).
        for (const [key, {row}] of rows) {
            const height = row.offsetHeight;
            rowHeightSum += height - (rowHeights.get(key) ?? 0);
            rowHeights.set(key, height);
        }
    }

    // Scrolling and resizing draw the window again, once per frame at most.
    function queueWindow() {
        if (windowQueued || shownJobs.length <= WINDOW_FROM) return;
        windowQueued = true;
        requestAnimationFrame(() => {
            windowQueued = false;
            drawWindow();
        });
    }

    function toggleError(uid) {
        if (openErrors.has(uid)) {
            openErrors.delete(uid);
        } else {
            openErrors.add(uid);
        }
        renderJobs();
    }

    function renderStats() {
        const count = (states) => allJobs.filter((job) => states.includes(job.state)).length;
        const failed = count(['error']);
        const cards = [
            ['Total Jobs', 'fa-tasks', allJobs.length],
            ['Completed', 'fa-circle-check', count(['finished'])],
            ['Active', 'fa-circle-play', allJobs.filter(isActive).length],
            ['Errors', 'fa-circle-exclamation', failed],
        ];
        $('retryCount').textContent = String(failed);
        $('stats').innerHTML = cards.map(([label, icon, value]) =>
            `<div class="stat-card"><div class="stat-icon"><i class="fa-solid ${icon}"></i></div>` +
            `<div class="stat-body"><div class="value">${value}</div><div class="label">${label}</div></div></div>`
        ).join('');
    }

    function updateSortIcons() {
        document.querySelectorAll('th[data-sort]').forEach((th) => {
            const sorted = th.dataset.sort === sortColumn;
            th.classList.toggle('sorted-asc', sorted && sortDirection === 'asc');
            th.classList.toggle('sorted-desc', sorted && sortDirection === 'desc');
            let icon = 'fa-sort';
            if (sorted) icon = sortDirection === 'asc' ? 'fa-sort-up' : 'fa-sort-down';
            th.querySelector('.sort-icon').className = 'fa-solid sort-icon ' + icon;
        });
    }

    function sortBy(column) {
        if (column === sortColumn) {
            sortDirection = sortDirection === 'asc' ? 'desc' : 'asc';
        } else {
            sortColumn = column;
            sortDirection = 'asc';
        }
        updateSortIcons();
        renderJobs();
    }

    function matchingJobs() {
        const needle = $('filterInput').value.toLowerCase();
        return allJobs.filter((job) =>
            String(job.outfile_name ?? '').toLowerCase().includes(needle) ||
            String(job.uid ?? '').toLowerCase().includes(needle));
    }

    function applyFilter() {
        filteredJobs = matchingJobs();
        renderJobs();
    }

    // A list from the stream: the filter, the sort and the opened rows stay as they are.
    function showList(jobs) {
        allJobs = jobs;
        filteredJobs = $('filterInput').value === '' ? [] : matchingJobs();
        renderJobs();
        renderStats();
    }

    async function refresh() {
        if (loading) return;
        loading = true;
        showStatus('loading', 'Loading jobs...');
        if (LIVE) refreshStatus();
        loadRuns();
        try {
            // No cached list: each load and refresh shows the render server as it is now.
            const response = await fetch('/api/jobs', {cache: 'no-cache'});
            if (LIVE && !response.ok) {
                const reason = (await response.text()).trim();
                showStatus('error', reason === '' ? 'Failed to load jobs' : 'Failed to load jobs: ' + reason);
                return;
            }
            const jobs = await response.json();
            // Anything but a list keeps the previous table, like a body that is not JSON at all.
            if (!Array.isArray(jobs)) throw new Error('job list is not an array');
            allJobs = jobs;
            filteredJobs = [];
            $('filterInput').value = '';
            renderJobs();
            renderStats();
            showStatus('success', `Loaded ${jobs.length} jobs`);
        } catch {
            showStatus('error', 'Failed to load jobs');
        } finally {
            loading = false;
        }
    }

    // ---- actions -----------------------------------------------------------------------------

    // Sends one action; the server's text on a 2xx answer, else null. Otherwise the server's
    // text (or the network failure) becomes the error status.
    async function postForText(url, loadingText) {
        showStatus('loading', loadingText);
        try {
            const response = await fetch(url, {method: 'POST'});
            const text = await response.text();
            if (response.ok) return text;
            showStatus('error', 'Error: ' + text);
        } catch (error) {
            showStatus('error', 'Error: ' + (error && error.message ? error.message : String(error)));
        }
        return null;
    }

    async function postAction(url, loadingText) {
        return (await postForText(url, loadingText)) !== null;
    }

    async function generateJobs() {
        // The end known before this run, so that this run's end is told apart from it.
        if (lastRunSeen === undefined) await fetchLastRun();
        if (!await postAction('/api/generate', 'Generating jobs...')) return;
        showStatus('success', 'Job generation started');
        watchForRunEnd();
        // The run needs a moment before its first jobs reach the render server.
        setTimeout(refresh, 5000);
    }

    // What Stop does on a farm: the render server forgets the job, but a worker that is
    // already rendering it is not told and may still deliver its clip.
    const STOP_ALL_QUESTION = LIVE
        ? 'Are you sure you want to stop all active jobs?\n\nEach one leaves the render queue. ' +
          'A worker already rendering one may still finish it and deliver its clip.'
        : 'Are you sure you want to stop all active jobs?';
    const stopQuestion = (name) => LIVE
        ? `Are you sure you want to stop ${name}?\n\nThe job leaves the render queue. ` +
          'A worker already rendering it may still finish it and deliver its clip.'
        : `Are you sure you want to stop ${name}?`;

    async function stopAllJobs() {
        if (!confirm(STOP_ALL_QUESTION)) return;
        if (!await longAction('stop-all', () => postAction('/api/jobs/stop-all', 'Stopping all jobs...'))) return;
        showStatus('success', 'All jobs stopped');
        refresh();
    }

    async function cleanupFinished() {
        if (!await longAction('cleanup', () => postAction('/api/cleanup', 'Cleaning up finished jobs...'))) return;
        showStatus('success', 'Cleanup completed');
        await refresh();
    }

    // The server says what it did ("Requeued 3 jobs"), and the list shows the outcome.
    async function retryFailed() {
        const done = await longAction('retry-failed', () => postForText('/api/jobs/retry-failed', 'Requeueing failed jobs...'));
        if (done === null) return;
        showStatus('success', done);
        await refresh();
    }

    async function jobAction(action, uid) {
        const path = '/api/jobs/' + encodeURIComponent(uid) + '/' + action;
        if (action === 'stop') {
            const job = allJobs.find((j) => String(j.uid) === uid);
            const name = visibleControls(job ? String(job.outfile_name ?? uid) : uid);
            if (!confirm(stopQuestion(name))) return;
        }
        const done = await postForText(path, action === 'stop' ? 'Stopping job...' : 'Requeueing job...');
        if (done === null) return;
        showStatus('success', done);
        await refresh();
    }

    function toggleOrigin(uid) {
        if (openOrigins.has(uid)) {
            openOrigins.delete(uid);
        } else {
            openOrigins.add(uid);
        }
        renderJobs();
    }

    function onTableClick(event) {
        const button = event.target.closest('button[data-action]');
        if (button) {
            jobAction(button.dataset.action, button.dataset.uid);
            return;
        }
        const run = event.target.closest('[data-run-uid]');
        if (run) {
            toggleOrigin(run.dataset.runUid);
            return;
        }
        // A click that ends a text selection in the error is not a toggle.
        if (String(window.getSelection()) !== '') return;
        const row = event.target.closest('tr[data-error-uid]');
        if (row) toggleError(row.dataset.errorUid);
    }

    function onTableKey(event) {
        if (event.key !== 'Enter' && event.key !== ' ') return;
        const run = event.target.closest('[data-run-uid]');
        if (run) {
            event.preventDefault();
            const uid = run.dataset.runUid;
            toggleOrigin(uid);
            [...$('jobsBody').querySelectorAll('[data-run-uid]')].find((r) => r.dataset.runUid === uid)?.focus();
            return;
        }
        const line = event.target.closest('.job-error');
        if (!line) return;
        event.preventDefault();
        const uid = line.closest('tr[data-error-uid]').dataset.errorUid;
        toggleError(uid);
        // The row was drawn again: the focus goes back to its error line.
        const row = [...$('jobsBody').querySelectorAll('tr[data-error-uid]')].find((r) => r.dataset.errorUid === uid);
        row?.querySelector('.job-error')?.focus();
    }

    // ---- runs --------------------------------------------------------------------------------

    function firstLineOf(text) {
        const line = String(text ?? '').split('\n').find((l) => l.trim() !== '') ?? '';
        return line.startsWith('Error: ') ? line.slice('Error: '.length) : line;
    }

    function runClass(run) {
        return 'run-' + (['completed', 'failed', 'stopped'].includes(run.outcome) ? run.outcome : 'going');
    }

    // One line of the panel: when, how started, outcome, submitted and skipped, teams without a
    // logo; a failed run's error's first line under it.
    function runItem(run) {
        const item = document.createElement('li');
        item.className = `run-item ${runClass(run)}`;
        item.dataset.runId = String(run.id);
        const line = document.createElement('button');
        line.type = 'button';
        line.className = 'run-line';
        line.setAttribute('aria-expanded', String(openRuns.has(run.id)));
        const part = (className, text) => {
            const span = document.createElement('span');
            span.className = className;
            span.textContent = text;
            line.append(span);
        };
        part('run-when', `#${run.id} ${formatSeconds(run.started_at)}`);
        part('run-how', STARTED_HOW[run.started_how] ?? String(run.started_how ?? ''));
        part('run-outcome', typeof run.outcome === 'string' ? run.outcome : 'running');
        const skipped = Number.isInteger(run.skipped_existing) ? `, ${run.skipped_existing} skipped` : '';
        part('run-counts', `${Number(run.submitted) || 0} submitted${skipped}`);
        if (Number.isInteger(run.teams_without_logo) && run.teams_without_logo > 0) {
            part('run-logos', `${run.teams_without_logo} without logo`);
        }
        if (run.outcome === 'failed' && typeof run.error === 'string') part('run-error', firstLineOf(run.error));
        item.append(line);
        if (openRuns.has(run.id)) item.append(runDetail(run, openRuns.get(run.id)));
        return item;
    }

    // An opened run: its whole report with the hint, and the teams without a logo by name.
    function runDetail(run, detail) {
        const box = document.createElement('div');
        box.className = 'run-detail';
        const whole = detail ?? run;
        const add = (className, text, tag = 'div') => {
            const element = document.createElement(tag);
            element.className = className;
            element.textContent = text;
            box.append(element);
        };
        const counts = [`${Number(whole.rows_read) || 0} rows read`, `${Number(whole.jobs_planned) || 0} jobs planned`,
            `${Number(whole.submitted) || 0} submitted`, `${Number(whole.skipped_existing) || 0} skipped as existing`];
        add('run-facts', `${STARTED_HOW[whole.started_how] ?? ''} on ${whole.host ?? '?'} (pid ${whole.pid ?? '?'}), ` +
            `ended ${formatSeconds(whole.ended_at)}` +
            (Number.isInteger(whole.exit_status) ? `, exit status ${whole.exit_status}` : '') + '. ' + counts.join(', '));
        if (typeof whole.error === 'string' && whole.error !== '') add('run-report', whole.error, 'pre');
        if (typeof whole.hint === 'string' && whole.hint !== '') add('run-hint', 'Hint: ' + whole.hint);
        if (Array.isArray(whole.teams_without_logo) && whole.teams_without_logo.length > 0) {
            add('run-teams', 'Teams without a logo: ' + whole.teams_without_logo.join(', '));
        }
        if (detail === null) add('run-loading', 'Loading the run...');
        return box;
    }

    function renderRuns() {
        $('runsList').replaceChildren(...runs.map(runItem));
    }

    async function loadRuns() {
        try {
            const response = await fetch(`/api/runs?limit=${RUNS_SHOWN}`, {cache: 'no-cache'});
            if (!response.ok) {
                $('runsNote').textContent = (await response.text()).trim();
                return;
            }
            const listed = await response.json();
            if (!Array.isArray(listed)) return;
            runs = listed;
            if (response.headers.get('X-Run-Journal') === 'off') {
                $('runsNote').textContent = 'The run journal is off (VESTREL_JOURNAL)';
            } else {
                $('runsNote').textContent = listed.length === 0 ? 'No runs yet' : `the last ${listed.length}`;
            }
            renderRuns();
        } catch {
            // The list's own refresh reports an unreachable server.
        }
    }

    async function toggleRun(id) {
        if (openRuns.has(id)) {
            openRuns.delete(id);
            renderRuns();
            return;
        }
        openRuns.set(id, null);
        renderRuns();
        try {
            const response = await fetch(`/api/runs/${encodeURIComponent(id)}`, {cache: 'no-cache'});
            if (response.ok && openRuns.has(id)) openRuns.set(id, await response.json());
        } catch {
            // The line stays open with what the list gave.
        }
        if (openRuns.has(id) && openRuns.get(id) === null) openRuns.set(id, undefined);
        renderRuns();
    }

    function onRunsClick(event) {
        const item = event.target.closest('.run-item');
        if (!item || !event.target.closest('.run-line')) return;
        const id = Number(item.dataset.runId);
        toggleRun(id).then(() => {
            [...$('runsList').querySelectorAll('.run-item')]
                .find((i) => i.dataset.runId === String(id))?.querySelector('.run-line')?.focus();
        });
    }

    // How a Generate run ended, as the server tells it (run_end's JSON): in the status area,
    // with the hint for a failure, and the panel read again.
    function showRunEnd(end) {
        if (end.completed) {
            showStatus('success', String(end.message ?? ''));
        } else {
            const hint = typeof end.hint === 'string' && end.hint !== '' ? ` Hint: ${end.hint}` : '';
            showStatus('error', String(end.message ?? '') + hint);
        }
        loadRuns();
    }

    // The status's last run: an end this page has not seen is shown; the first the page hears
    // of is only noted (it ended before the page looked).
    function noteLastRun(end) {
        const text = JSON.stringify(end ?? null);
        const first = lastRunSeen === undefined;
        if (text === lastRunSeen) return;
        lastRunSeen = text;
        if (first || end === null || typeof end !== 'object') return;
        clearInterval(runEndTimer);
        runEndTimer = null;
        showRunEnd(end);
    }

    async function fetchLastRun() {
        try {
            const response = await fetch('/api/status', {cache: 'no-cache'});
            if (response.ok) noteLastRun((await response.json()).last_run);
        } catch {
            // Asked again in a second.
        }
    }

    // After a Generate that started a run: the live stream's "run" event tells its end; without
    // the stream, the status is asked for every second until it does.
    function watchForRunEnd() {
        clearInterval(runEndTimer);
        let asked = 0;
        runEndTimer = setInterval(() => {
            if (++asked > 3600) {
                clearInterval(runEndTimer);
                runEndTimer = null;
                return;
            }
            if (!LIVE || !streamUp) fetchLastRun();
        }, 1000);
    }

    // ---- automatic refresh -------------------------------------------------------------------

    function showCountdown() {
        $('countdown').textContent = countdown + 's';
    }

    function stopTimers() {
        clearInterval(refreshTimer);
        clearInterval(countdownTimer);
        refreshTimer = countdownTimer = null;
    }

    function startAutoRefresh() {
        stopTimers();
        // Created first, so that on the minute the tick runs before the refresh and the refresh's
        // "60s" is what stays on screen.
        countdownTimer = setInterval(() => {
            countdown -= 1;
            showCountdown();
            if (countdown <= 0) countdown = REFRESH_SECONDS;
        }, 1000);
        refreshTimer = setInterval(() => {
            // A stream the server refused (at its limit, say) is not tried again by the
            // browser: the page tries with each refresh.
            if (LIVE && events?.readyState === EventSource.CLOSED) connectEvents();
            refresh();
            countdown = REFRESH_SECONDS;
            showCountdown();
        }, REFRESH_SECONDS * 1000);
    }

    // ---- the live page -----------------------------------------------------------------------

    async function refreshStatus() {
        try {
            const response = await fetch('/api/status');
            if (response.ok) applyStatus(await response.json());
        } catch {
            // The list's own refresh reports an unreachable server.
        }
    }

    function applyStatus(status) {
        if (status === null || typeof status !== 'object') return;
        if (status.farm && typeof status.farm === 'object') farm = status.farm;
        showHealth(status.render_server);
        if ('action' in status) applyAction(status.action);
        if ('last_run' in status) noteLastRun(status.last_run);
        renderJobs();
    }

    // A banner over the page while the render server cannot be reached.
    function showHealth(server) {
        let banner = $('healthBanner');
        const down = server && typeof server === 'object' && server.status === 'unreachable';
        if (!down) {
            if (banner) banner.hidden = true;
            return;
        }
        if (!banner) {
            banner = document.createElement('div');
            banner.id = 'healthBanner';
            banner.className = 'health-banner';
            banner.setAttribute('role', 'alert');
            const icon = document.createElement('i');
            icon.className = 'fa-solid fa-plug-circle-xmark';
            const text = document.createElement('span');
            text.className = 'health-text';
            banner.append(icon, text);
            document.querySelector('.header').after(banner);
        }
        const since = formatClock(server.since);
        const error = typeof server.error === 'string' ? server.error : '';
        let message = 'Render server unreachable' + (since === '' ? '' : ' since ' + since);
        if (error !== '') message += ': ' + error;
        banner.querySelector('.health-text').textContent = message;
        banner.hidden = false;
    }

    // A long action of the server's, asked for by this page or another: its progress in the
    // status area and its button disabled until it ends. Progress that arrives after this
    // page showed the action's answer stays out of the way of that answer; progress left on
    // screen when an action ends is replaced by a fresh list.
    function applyAction(action) {
        const look = action && typeof action === 'object' ? LONG_ACTIONS[action.name] : undefined;
        const name = look ? action.name : null;
        const ended = runningAction !== null && runningAction !== name;
        runningAction = name;
        for (const each of Object.values(LONG_ACTIONS)) $(each.button).disabled = each === look;
        if (ended) {
            actionAnswered = null;
            const idle = name === null && actionPosting === null;
            if (idle && progressShown !== '' && statusShown() === progressShown) refresh();
            progressShown = '';
        }
        if (!look || actionAnswered === name || !Number.isInteger(action.done) || !Number.isInteger(action.total)) return;
        const message = `${look.verb} ${action.done} of ${action.total}…`;
        progressShown = message;
        if (statusShown() !== message) showStatus('loading', message);
    }

    // Sends one of the long actions (`post`), keeping track of it for applyAction.
    async function longAction(name, post) {
        actionPosting = name;
        try {
            return await post();
        } finally {
            actionPosting = null;
            // Refused for another action that runs, or done while it still runs: the answer
            // stays on screen over the progress that follows.
            actionAnswered = runningAction;
        }
    }

    function applyChanges(changes) {
        if (changes === null || typeof changes !== 'object') return;
        const jobs = [...allJobs];
        const at = new Map(jobs.map((job, index) => [String(job.uid), index]));
        for (const job of [...(changes.changed ?? []), ...(changes.added ?? [])]) {
            if (job === null || typeof job !== 'object') continue;
            const index = at.get(String(job.uid));
            if (index === undefined) {
                at.set(String(job.uid), jobs.length);
                jobs.push(job);
            } else {
                jobs[index] = job;
            }
        }
        const removed = new Set((Array.isArray(changes.removed) ? changes.removed : []).map(String));
        showList(removed.size === 0 ? jobs : jobs.filter((job) => !removed.has(String(job.uid))));
    }

    // The badge beside the filter: "Live" while the stream is up, the 60-second refresh with a
    // word about the stream when it is not.
    function showRefreshMode() {
        $('refreshIcon').className = streamUp ? 'fa-solid fa-tower-broadcast' : 'fa-regular fa-clock';
        $('refreshLabel').textContent = streamUp ? 'Live' : 'Live updates lost · Auto-refresh: 60s';
        $('countdown').hidden = streamUp;
        document.querySelector('.auto-refresh-badge').dataset.mode = streamUp ? 'live' : 'lost';
    }

    function onEventsOpen() {
        streamUp = true;
        stopTimers();
        countdown = REFRESH_SECONDS;
        showCountdown();
        showRefreshMode();
    }

    // The browser tries the stream again by itself (unless the server refused it); until it
    // is back, the 60-second refresh keeps the list.
    function onEventsError() {
        streamUp = false;
        showRefreshMode();
        if (refreshTimer === null) startAutoRefresh();
    }

    function onEvent(apply) {
        return (event) => {
            let data;
            try {
                data = JSON.parse(event.data);
            } catch {
                return;  // not an event this page can read
            }
            apply(data);
        };
    }

    function connectEvents() {
        events?.close();
        events = new EventSource('/api/events');
        events.addEventListener('open', onEventsOpen);
        events.addEventListener('error', onEventsError);
        events.addEventListener('jobs', onEvent((jobs) => {
            if (Array.isArray(jobs)) showList(jobs);
        }));
        events.addEventListener('changes', onEvent(applyChanges));
        events.addEventListener('status', onEvent(applyStatus));
        events.addEventListener('action', onEvent(applyAction));
        events.addEventListener('run', onEvent(noteLastRun));
    }

    function startLive() {
        connectEvents();
        clearInterval(marksTimer);
        marksTimer = setInterval(renderJobs, MARKS_SECONDS * 1000);
    }

    function stopLive() {
        events?.close();
        events = null;
        streamUp = false;
        clearInterval(marksTimer);
        marksTimer = null;
    }

    // ---- start-up ----------------------------------------------------------------------------

    $('themeToggle').addEventListener('click', cycleTheme);
    $('generateBtn').addEventListener('click', generateJobs);
    $('stopBtn').addEventListener('click', stopAllJobs);
    $('cleanupBtn').addEventListener('click', cleanupFinished);
    $('retryFailedBtn').addEventListener('click', retryFailed);
    $('jobsBody').addEventListener('click', onTableClick);
    $('jobsBody').addEventListener('keydown', onTableKey);
    $('runsList').addEventListener('click', onRunsClick);
    $('refreshBtn').addEventListener('click', () => refresh());
    $('filterInput').addEventListener('keyup', applyFilter);
    window.addEventListener('scroll', queueWindow, {passive: true});
    window.addEventListener('resize', queueWindow);
    document.querySelectorAll('th[data-sort]').forEach((th) => {
        th.addEventListener('click', () => sortBy(th.dataset.sort));
    });
    darkQuery.addEventListener('change', () => {
        if (themeChoice === 'auto') applyTheme();
    });
    window.addEventListener('pagehide', () => {
        stopTimers();
        if (LIVE) stopLive();
    });
    // A page restored from the back-forward cache comes back without its timers or stream.
    window.addEventListener('pageshow', (event) => {
        if (!event.persisted) return;
        startAutoRefresh();
        if (LIVE) startLive();
    });

    // The logo gives way to its placeholder when it cannot be loaded, also when that was known
    // before this script ran.
    const logo = document.querySelector('.logo');
    const showLogoPlaceholder = () => {
        logo.hidden = true;
        logo.nextElementSibling.hidden = false;
    };
    if (logo.complete && logo.naturalWidth === 0) {
        showLogoPlaceholder();
    } else {
        logo.addEventListener('error', showLogoPlaceholder);
    }

    // A chip of the schedule view acts as its job's row: the same actions and questions, and
    // "open" shows the job alone in the table, its error opened.
    schedule = window.VestrelSchedule?.create({
        jobAction, isActive, badgeClass, badgeLabel, progressOf, errorText, visibleControls,
        firstLine: (text) => String(text).split('\n').find((line) => line.trim() !== '') ?? String(text),
        openInList(uid) {
            const job = allJobs.find((j) => String(j.uid) === uid);
            if (job && errorText(job) !== '') openErrors.add(uid);
            $('filterInput').value = uid;
            applyFilter();
            $('jobsBody').querySelector('tr')?.scrollIntoView({block: 'nearest'});
        },
    }) ?? null;
    // What a benchmark draws the schedule view with: the list given, at once.
    if (schedule) window.VestrelSchedule.drawList = (jobs) => schedule.drawNow(jobs);

    themeChoice = readSavedTheme();
    applyTheme();
    renderStats();
    refresh();
    startAutoRefresh();
    if (LIVE) startLive();
    updateSortIcons();
})();
