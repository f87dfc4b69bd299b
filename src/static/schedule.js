// The schedule view: the same job list as the table, read as an operator reads the broadcast
// days. A day from today on has its own head (earlier days share one, folded), each event one
// line with a chip for each of its three clips (Base, Today, Tomorrow); a clip that is not
// finished by the time it goes on air is late. The sport, league, teams and channel come from the
// run that submitted the job (GET /api/runs/{id}); jobs no recorded run knows are grouped by
// their output name. Loaded before app.js, which creates the view with the row actions it shares.
(() => {
    'use strict';

    const VARIANTS = ['base', 'today', 'tomorrow'];
    const VARIANT_LABEL = {base: 'Base', today: 'Today', tomorrow: 'Tomorrow'};
    const VIEW_KEY = 'view';
    const VIEWS = ['jobs', 'schedule'];

    // "20261223_Hokkey_..._Today.mov": the date at the start, the variant at the end.
    const NAME_DATE = /^(\d{4})(\d{2})(\d{2})_/;
    const NAME_VARIANT = /_(Today|Tomorrow)$/;

    function withoutExtension(name) {
        return name.replace(/\.[A-Za-z0-9]{1,5}$/, '');
    }

    // The variant of a job: the journal's, else the output name's suffix.
    function variantOf(job) {
        if (VARIANTS.includes(job.variant)) return job.variant;
        const suffix = withoutExtension(String(job.outfile_name ?? '')).match(NAME_VARIANT);
        return suffix ? suffix[1].toLowerCase() : 'base';
    }

    // The output name without its extension and variant suffix: the same for a row's three clips.
    function eventName(job) {
        return withoutExtension(String(job.outfile_name ?? '')).replace(NAME_VARIANT, '');
    }

    // The air day as a local midnight: from the row's date text ("23.12.2026" or "2026-12-23"),
    // else from the date the output name starts with; null when neither gives one.
    function airDay(job) {
        const text = typeof job.air_date === 'string' ? job.air_date.trim() : '';
        let parts = text.match(/^(\d{1,2})\.(\d{1,2})\.(\d{4})/);
        if (parts) return validDay(+parts[3], +parts[2], +parts[1]);
        parts = text.match(/^(\d{4})-(\d{2})-(\d{2})/);
        if (parts) return validDay(+parts[1], +parts[2], +parts[3]);
        parts = String(job.outfile_name ?? '').match(NAME_DATE);
        if (parts) return validDay(+parts[1], +parts[2], +parts[3]);
        return null;
    }

    function validDay(year, month, day) {
        const date = new Date(year, month - 1, day);
        if (date.getFullYear() !== year || date.getMonth() !== month - 1 || date.getDate() !== day) return null;
        return date;
    }

    // The air time's minutes after midnight, or null.
    function airMinutes(job) {
        const parts = typeof job.air_time === 'string' ? job.air_time.match(/^(\d{1,2}):(\d{2})$/) : null;
        if (!parts || +parts[1] > 23 || +parts[2] > 59) return null;
        return +parts[1] * 60 + +parts[2];
    }

    // When a clip must be finished: the base and today clips by the air time on the air day, the
    // tomorrow clip (shown the day before) by the midnight that starts the air day.
    function neededBy(day, minutes, variant) {
        if (day === null) return null;
        if (variant === 'tomorrow') return new Date(day.getFullYear(), day.getMonth(), day.getDate());
        if (minutes === null) return null;
        return new Date(day.getFullYear(), day.getMonth(), day.getDate(), Math.floor(minutes / 60), minutes % 60);
    }

    function dayKey(date) {
        const pad = (n) => String(n).padStart(2, '0');
        return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
    }

    const WEEKDAY = new Intl.DateTimeFormat('en-GB', {weekday: 'short'});
    const DAY_MONTH = new Intl.DateTimeFormat('ru-RU', {day: '2-digit', month: '2-digit'});
    const CLOCK = new Intl.DateTimeFormat('ru-RU', {hour: '2-digit', minute: '2-digit'});

    // The page's clock: "?now=<time>" fixes it (for a look at a given moment, and for tests).
    function pageClock() {
        const given = new URLSearchParams(window.location.search).get('now');
        const fixed = given === null ? NaN : new Date(given).getTime();
        return Number.isNaN(fixed) ? () => Date.now() : () => fixed;
    }

    // The view's model of `jobs` at `now`: {days: [{key, date, earlier, events}], unknown: events}.
    // `details(job)` gives the journal's entry for a job ({sport, league, ...}) or undefined.
    function scheduleModel(jobs, now, details, isActive) {
        const today = new Date(now);
        const todayKey = dayKey(today);
        const events = new Map();
        const unknown = new Map();
        for (const job of jobs) {
            const known = Number.isInteger(job.run);
            const day = airDay(job);
            const minutes = known ? airMinutes(job) : null;
            const name = eventName(job);
            const key = `${day === null ? '' : dayKey(day)}|${minutes ?? ''}|${name}`;
            const into = known ? events : unknown;
            let event = into.get(key);
            if (!event) {
                event = {key, day, minutes, name, detail: undefined, clips: {}};
                into.set(key, event);
            }
            event.detail ??= details(job);
            const variant = variantOf(job);
            const held = event.clips[variant];
            // Two jobs for one clip (submitted again after a clean-up): the newer one counts.
            if (held && String(held.job.created_at ?? '') > String(job.created_at ?? '')) continue;
            const needed = known ? neededBy(day, minutes, variant) : null;
            const late = needed !== null && job.state !== 'finished' && now > needed.getTime();
            event.clips[variant] = {job, variant, late, needed};
        }
        const byTime = (a, b) => (a.day?.getTime() ?? 0) - (b.day?.getTime() ?? 0) ||
            (a.minutes ?? -1) - (b.minutes ?? -1) || a.name.localeCompare(b.name);
        const days = new Map();
        for (const event of [...events.values()].sort(byTime)) {
            const key = event.day === null ? 'earlier' : dayKey(event.day);
            const earlier = key === 'earlier' || key < todayKey;
            const dayOf = earlier ? 'earlier' : key;
            if (!days.has(dayOf)) days.set(dayOf, {key: dayOf, date: earlier ? null : event.day, earlier, events: []});
            days.get(dayOf).events.push(event);
        }
        const ordered = [...days.values()].sort((a, b) => (a.earlier ? -1 : 0) - (b.earlier ? -1 : 0) ||
            (a.date?.getTime() ?? 0) - (b.date?.getTime() ?? 0));
        return {days: ordered, unknown: [...unknown.values()].sort(byTime), isActive};
    }

    // "12 events · 33 of 36 ready · 2 rendering · 1 failed · 1 late".
    function countsText(events, isActive) {
        let clips = 0;
        let ready = 0;
        let rendering = 0;
        let failed = 0;
        let late = 0;
        for (const event of events) {
            for (const clip of Object.values(event.clips)) {
                clips += 1;
                if (clip.job.state === 'finished') ready += 1;
                if (isActive(clip.job) && clip.job.state !== 'queued') rendering += 1;
                if (clip.job.state === 'error') failed += 1;
                if (clip.late) late += 1;
            }
        }
        const parts = [['count-events', `${events.length} ${events.length === 1 ? 'event' : 'events'}`],
            ['count-ready', `${ready} of ${clips} ready`]];
        if (rendering > 0) parts.push(['count-rendering', `${rendering} rendering`]);
        if (failed > 0) parts.push(['count-failed', `${failed} failed`]);
        if (late > 0) parts.push(['count-late', `${late} late`]);
        return {parts, late};
    }

    function dayTitle(day) {
        if (day.earlier) return 'Earlier';
        return `${WEEKDAY.format(day.date)} ${DAY_MONTH.format(day.date)}`;
    }

    // Creates the view. `page` gives what the table's rows use: jobAction(action, uid),
    // openInList(uid), isActive, badgeClass, badgeLabel, progressOf, errorText, firstLine, and
    // visibleControls (a job text's direction controls shown as their codes).
    function create(page) {
        const view = document.getElementById('scheduleView');
        const table = document.querySelector('.table-container');
        const tabs = {jobs: document.getElementById('jobsTab'), schedule: document.getElementById('scheduleTab')};
        const now = pageClock();
        // The journal's entries by run id: a Map of uid to entry once fetched, null while asked.
        const runs = new Map();
        let shown = readView();
        let lastJobs = [];
        let openChip = null;  // the uid whose chip the operator opened

        function readView() {
            try {
                const saved = localStorage.getItem(VIEW_KEY);
                return VIEWS.includes(saved) ? saved : 'jobs';
            } catch {
                return 'jobs';
            }
        }

        function show(which, remember = true) {
            shown = which;
            if (remember) {
                try {
                    localStorage.setItem(VIEW_KEY, which);
                } catch {
                    // The choice still holds for this page.
                }
            }
            for (const [name, tab] of Object.entries(tabs)) {
                tab.setAttribute('aria-selected', String(name === which));
                tab.tabIndex = name === which ? 0 : -1;
            }
            table.hidden = which !== 'jobs';
            view.hidden = which !== 'schedule';
            if (which === 'schedule') draw(lastJobs);
        }

        function details(job) {
            return runs.get(job.run)?.get(String(job.uid));
        }

        // Each run id of the list asked for once; a run asked for in vain is asked again with the
        // next list.
        function fetchRuns(jobs) {
            const wanted = new Set(jobs.map((job) => job.run).filter((id) => Number.isInteger(id) && !runs.has(id)));
            for (const id of wanted) {
                runs.set(id, null);
                fetch(`/api/runs/${id}`, {cache: 'no-cache'})
                    .then((response) => {
                        // A run the journal no longer holds gives nothing, and is not asked again.
                        if (response.status === 404) return {jobs: []};
                        return response.ok ? response.json() : Promise.reject(new Error(String(response.status)));
                    })
                    .then((run) => {
                        const entries = new Map();
                        for (const entry of Array.isArray(run?.jobs) ? run.jobs : []) {
                            if (entry && typeof entry === 'object') entries.set(String(entry.uid), entry);
                        }
                        runs.set(id, entries);
                        if (shown === 'schedule') draw(lastJobs);
                    })
                    .catch(() => runs.delete(id));
            }
        }

        const text = (tag, className, content) => {
            const element = document.createElement(tag);
            if (className) element.className = className;
            if (content !== undefined) element.textContent = content;
            return element;
        };

        // Sport, league, "Home – Away" and channel from the journal; the output name without it.
        function eventParts(event) {
            const d = event.detail;
            if (!d) return [['event-name', page.visibleControls(event.name)]];
            const teams = [d.home_team, d.away_team].filter((t) => typeof t === 'string' && t !== '').join(' – ');
            return [['event-sport', d.sport], ['event-league', d.league], ['event-teams', teams], ['event-channel', d.channel]]
                .filter(([, value]) => typeof value === 'string' && value !== '')
                .map(([className, value]) => [className, page.visibleControls(value)]);
        }

        function chipTitle(clip) {
            const job = clip.job;
            const lines = [`${VARIANT_LABEL[clip.variant]}: ${page.badgeLabel(job.state)}`];
            const error = page.errorText(job);
            if (error !== '') lines.push(page.firstLine(error));
            if (typeof job.worker === 'string' && job.worker !== '') lines.push(`worker ${job.worker}`);
            if (clip.late) lines.push(`late: needed by ${CLOCK.format(clip.needed)}, ${DAY_MONTH.format(clip.needed)}`);
            return page.visibleControls(lines.join('\n'));
        }

        function chip(event, variant) {
            const clip = event.clips[variant];
            if (!clip) {
                const missing = text('span', 'chip chip-missing', VARIANT_LABEL[variant]);
                missing.title = `${VARIANT_LABEL[variant]}: no job`;
                return missing;
            }
            const job = clip.job;
            const button = text('button', `chip ${page.badgeClass(job.state)}${clip.late ? ' chip-late' : ''}`);
            button.type = 'button';
            button.dataset.uid = String(job.uid ?? '');
            button.dataset.variant = variant;
            button.setAttribute('aria-expanded', String(openChip === button.dataset.uid));
            button.title = chipTitle(clip);
            button.append(text('span', 'chip-variant', VARIANT_LABEL[variant]));
            const progress = page.progressOf(job);
            const state = page.badgeLabel(job.state) + (clip.late ? ' · late' : '');
            button.append(text('span', 'chip-state', progress === null ? state : `${state} ${progress}%`));
            if (progress !== null) {
                const bar = text('span', 'chip-progress');
                bar.style.width = `${progress}%`;
                button.append(bar);
            }
            return button;
        }

        // An opened chip: its state, worker and error's first line, and the row's actions.
        function chipDetail(clip) {
            const job = clip.job;
            const box = text('div', 'chip-detail');
            const title = text('div', 'chip-detail-title', chipTitle(clip).split('\n')[0] + ' · ');
            title.append(text('bdi', '', page.visibleControls(job.outfile_name)));
            box.append(title);
            const error = page.errorText(job);
            if (error !== '') box.append(text('div', 'chip-detail-error', page.visibleControls(page.firstLine(error))));
            if (typeof job.worker === 'string' && job.worker !== '') {
                box.append(text('div', 'chip-detail-worker', `worker ${page.visibleControls(job.worker)}`));
            }
            if (clip.late) box.append(text('div', 'chip-detail-late', `late: needed by ${CLOCK.format(clip.needed)}, ${DAY_MONTH.format(clip.needed)}`));
            const actions = text('div', 'chip-actions');
            const action = (name, icon, label, className) => {
                const button = text('button', `row-btn ${className}`);
                button.type = 'button';
                button.dataset.chipAction = name;
                button.dataset.uid = String(job.uid ?? '');
                button.append(text('i', `fa-solid ${icon}`), document.createTextNode(` ${label}`));
                actions.append(button);
            };
            if (page.isActive(job)) action('stop', 'fa-stop', 'Stop', 'row-btn-stop');
            if (job.state === 'error') action('retry', 'fa-rotate-right', 'Retry', 'row-btn-retry');
            action('open', 'fa-list', 'Open in list', 'row-btn-open');
            box.append(actions);
            return box;
        }

        // An event's time; its day too where the section holds more than one day.
        function eventLine(event, withDay) {
            const item = text('li', 'event');
            const line = text('div', 'event-line');
            const day = event.day === null ? '' : DAY_MONTH.format(event.day);
            const clock = event.minutes === null ? ''
                : `${String(Math.floor(event.minutes / 60)).padStart(2, '0')}:${String(event.minutes % 60).padStart(2, '0')}`;
            const time = (withDay || clock === '' ? [day, clock] : [clock]).filter((t) => t !== '').join(' ') || '--';
            line.append(text('span', 'event-time', time));
            const what = text('span', 'event-what');
            for (const [className, value] of eventParts(event)) {
                const part = text('bdi', className, value);
                what.append(part);
            }
            line.append(what);
            const chips = text('span', 'event-chips');
            for (const variant of VARIANTS) chips.append(chip(event, variant));
            line.append(chips);
            item.append(line);
            const opened = Object.values(event.clips).find((clip) => String(clip.job.uid) === openChip);
            if (opened) item.append(chipDetail(opened));
            if (Object.values(event.clips).some((clip) => clip.late)) item.classList.add('event-late');
            return item;
        }

        function section(className, title, events, folded) {
            const counts = countsText(events, page.isActive);
            const box = text(folded ? 'details' : 'section', `schedule-day ${className}${counts.late > 0 ? ' day-late' : ''}`);
            if (folded && events.some((event) => Object.values(event.clips).some((clip) => String(clip.job.uid) === openChip))) {
                box.open = true;
            }
            const head = text(folded ? 'summary' : 'h3', 'day-head');
            head.append(text('span', 'day-title', title));
            for (const [className, value] of counts.parts) head.append(text('span', `day-count ${className}`, ` · ${value}`));
            const list = text('ul', 'event-list');
            list.append(...events.map((event) => eventLine(event, folded || className === 'day-unknown')));
            box.append(head, list);
            return box;
        }

        // Draws `jobs` into the view at the page's clock, whether it is shown or not.
        function drawNow(jobs) {
            const model = scheduleModel(jobs, now(), details, page.isActive);
            const parts = model.days.map((day) => section(day.earlier ? 'day-earlier' : 'day-coming',
                dayTitle(day), day.events, day.earlier));
            if (model.unknown.length > 0) parts.push(section('day-unknown', 'not from a known run', model.unknown, false));
            if (parts.length === 0) {
                const empty = text('div', 'empty-state');
                empty.append(text('i', 'fa-solid fa-inbox'), text('p', '', 'No jobs found'));
                parts.push(empty);
            }
            view.replaceChildren(...parts);
            return model;
        }

        // The list as the table has it (filtered): drawn only while the view is shown.
        function draw(jobs) {
            lastJobs = jobs;
            fetchRuns(jobs);
            if (shown === 'schedule') drawNow(jobs);
        }

        function onClick(event) {
            const action = event.target.closest('button[data-chip-action]');
            if (action) {
                const uid = action.dataset.uid;
                if (action.dataset.chipAction === 'open') {
                    openChip = null;
                    show('jobs');
                    page.openInList(uid);
                } else {
                    page.jobAction(action.dataset.chipAction, uid);
                }
                return;
            }
            const chipButton = event.target.closest('button.chip[data-uid]');
            if (!chipButton) return;
            const uid = chipButton.dataset.uid;
            openChip = openChip === uid ? null : uid;
            drawNow(lastJobs);
            view.querySelector(`button.chip[data-uid="${CSS.escape(uid)}"]`)?.focus();
        }

        function onTabKey(event) {
            if (event.key !== 'ArrowLeft' && event.key !== 'ArrowRight') return;
            const next = shown === 'jobs' ? 'schedule' : 'jobs';
            show(next);
            tabs[next].focus();
        }

        view.addEventListener('click', onClick);
        tabs.jobs.addEventListener('click', () => show('jobs'));
        tabs.schedule.addEventListener('click', () => show('schedule'));
        tabs.jobs.parentElement.addEventListener('keydown', onTabKey);
        show(shown, false);
        return {draw, drawNow, show, shown: () => shown};
    }

    window.VestrelSchedule = {create, scheduleModel, variantOf, eventName, airDay, neededBy};
})();
