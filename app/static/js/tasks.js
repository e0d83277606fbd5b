// The task page: lists, tasks with their detail panel (subtasks, time entries,
// recurrence), the add-task form and the timer box. The server renders the
// fragments; this script sends the JSON calls of /api/v2 and asks htmx to
// reload the fragments a change touches.
(function () {
  'use strict';

  const api = '/api/v2';
  const body = document.body;

  // ---- talking to the server -------------------------------------------
  function detailText(payload, status) {
    if (payload && typeof payload.detail === 'string') return payload.detail;
    if (payload && Array.isArray(payload.detail) && payload.detail.length) {
      const first = payload.detail[0];
      const field = Array.isArray(first.loc) ? first.loc[first.loc.length - 1] : '';
      return field ? `${field}: ${first.msg}` : first.msg;
    }
    return `Request failed (${status})`;
  }

  async function call(method, path, json) {
    const init = { method, headers: { Accept: 'application/json' } };
    if (json !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(json);
    }
    const res = await fetch(api + path, init);
    const text = await res.text();
    let payload = null;
    if (text) {
      try { payload = JSON.parse(text); } catch { payload = null; }
    }
    if (!res.ok) throw new Error(detailText(payload, res.status));
    return payload;
  }

  function say(text, isError) {
    const box = document.getElementById('task-message');
    if (!box) return;
    box.textContent = text || '';
    box.className = isError ? 'task-message error' : 'task-message message';
    box.hidden = !text;
  }

  // Runs an action, shows its error, and reloads what it changed.
  async function act(fn, { tasks = true, lists = true, timer = false, message = '' } = {}) {
    try {
      const result = await fn();
      say(message, false);
      if (tasks) htmx.trigger(body, 'tasks:changed');
      if (lists) htmx.trigger(body, 'tasks:lists-changed');
      if (timer) htmx.trigger(body, 'tasks:timer-changed');
      return result;
    } catch (err) {
      say(err.message, true);
      return undefined;
    }
  }

  // ---- small DOM helpers -------------------------------------------------
  function el(tag, attrs = {}, ...children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs)) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'text') node.textContent = v;
      else if (k === 'dataset') Object.assign(node.dataset, v);
      else node.setAttribute(k, v === true ? '' : v);
    }
    for (const c of children) if (c) node.append(c);
    return node;
  }

  function formJson(form) {
    const out = {};
    for (const [k, v] of new FormData(form).entries()) {
      if (v === '') continue;
      out[k] = v;
    }
    return out;
  }

  function minutesText(m) {
    if (m === null || m === undefined) return '';
    const h = Math.floor(m / 60);
    return h ? `${h} h ${m % 60} min` : `${m} min`;
  }

  function durationText(s) {
    s = Math.max(0, Math.floor(s));
    const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60), sec = s % 60;
    const two = (n) => String(n).padStart(2, '0');
    return h > 0 ? `${two(h)}:${two(m)}:${two(sec)}` : `${two(m)}:${two(sec)}`;
  }

  // ---- lists ---------------------------------------------------------------
  function selectList(listId) {
    const form = document.getElementById('task-filters');
    form.elements.list_id.value = listId || '';
    document.querySelectorAll('.task-list-link').forEach((a) => {
      a.classList.toggle('active', (a.dataset.listId || '') === (listId || ''));
      if ((a.dataset.listId || '') === (listId || '')) a.setAttribute('aria-current', 'true');
      else a.removeAttribute('aria-current');
    });
    htmx.trigger(body, 'tasks:changed');
  }

  // ---- the detail panel of one task -----------------------------------------
  const openPanels = new Set();

  async function renderDetail(item) {
    const id = item.dataset.taskId;
    const panel = item.querySelector('.task-detail');
    let task, subtasks, entries, presets;
    try {
      [task, subtasks, entries, presets] = await Promise.all([
        call('GET', `/tasks/${id}`),
        call('GET', `/tasks/${id}/subtasks`),
        call('GET', `/tasks/${id}/time-entries`),
        call('GET', '/recurrence-presets'),
      ]);
    } catch (err) {
      panel.replaceChildren(el('p', { class: 'error', text: err.message }));
      return;
    }
    const parts = [];

    if (task.notes) parts.push(el('p', { class: 'task-notes', text: task.notes }));

    // Subtasks.
    const subList = el('ul', { class: 'subtask-items' });
    for (const s of subtasks) {
      const box = el('input', {
        type: 'checkbox', class: 'subtask-complete', checked: s.status === 'completed',
        'aria-label': `Complete ${s.title}`, dataset: { action: 'toggle-complete', taskId: s.id, status: s.status },
      });
      subList.append(el('li', { class: `subtask-item status-${s.status}`, dataset: { taskId: s.id } },
        box, el('span', { class: 'subtask-title', text: s.title })));
    }
    if (!subtasks.length) subList.append(el('li', { class: 'muted', text: 'No subtasks yet.' }));
    const subForm = el('form', { class: 'inline-form add-subtask-form', dataset: { taskId: id } },
      el('label', { class: 'visually-hidden', for: `subtask-title-${id}`, text: 'Subtask title' }),
      el('input', { id: `subtask-title-${id}`, name: 'title', placeholder: 'New subtask', required: true, maxlength: '500' }),
      el('button', { type: 'submit', class: 'button', text: 'Add subtask' }));
    parts.push(el('section', { class: 'task-subtasks' }, el('h3', { text: 'Subtasks' }), subList, subForm));

    // Time.
    const timeLine = [`Spent ${minutesText(task.total_time_spent)}`];
    if (task.estimated_minutes) timeLine.push(`of ${minutesText(task.estimated_minutes)} estimated`);
    if (task.time_remaining !== null) timeLine.push(`(${minutesText(task.time_remaining)} left)`);
    const entryList = el('ul', { class: 'time-entries' });
    for (const e of entries) {
      entryList.append(el('li', { class: 'time-entry', dataset: { entryId: e.id } },
        el('span', { class: 'time-entry-duration', text: e.is_active ? `${e.duration_formatted} (running)` : e.duration_formatted }),
        el('span', { class: 'muted', text: ` ${e.started_at.slice(0, 16).replace('T', ' ')} UTC` }),
        e.notes ? el('span', { class: 'time-entry-notes', text: ` — ${e.notes}` }) : null,
        el('button', { type: 'button', class: 'link-button danger', text: 'Remove',
          dataset: { action: 'delete-entry', entryId: e.id }, 'aria-label': 'Remove time entry' })));
    }
    if (!entries.length) entryList.append(el('li', { class: 'muted', text: 'No time recorded yet.' }));
    const entryForm = el('form', { class: 'inline-form add-entry-form', dataset: { taskId: id } },
      el('label', { for: `entry-minutes-${id}`, text: 'Minutes' }),
      el('input', { id: `entry-minutes-${id}`, name: 'duration_minutes', type: 'number', min: '0', required: true, class: 'short' }),
      el('label', { for: `entry-notes-${id}`, text: 'Note' }),
      el('input', { id: `entry-notes-${id}`, name: 'notes', placeholder: 'What you worked on' }),
      el('button', { type: 'submit', class: 'button', text: 'Add time' }));
    const timerButtons = el('div', { class: 'actions' },
      el('button', { type: 'button', class: 'button', text: 'Start timer', dataset: { action: 'start-timer', taskId: id, mode: 'standard' } }),
      el('button', { type: 'button', class: 'button', text: 'Start pomodoro', dataset: { action: 'start-timer', taskId: id, mode: 'pomodoro' } }));
    parts.push(el('section', { class: 'task-time' }, el('h3', { text: 'Time' }),
      el('p', { class: 'time-summary', text: timeLine.join(' ') }), timerButtons, entryList, entryForm));

    // Recurrence.
    const rec = el('section', { class: 'task-recurrence' }, el('h3', { text: 'Repeat' }));
    if (task.is_recurring_template) {
      const next = task.next_occurrence_date ? `, next on ${task.next_occurrence_date}` : '';
      rec.append(el('p', { class: 'recurrence-rule', text: `Repeats: ${task.recurrence_rule}${next}` }),
        el('div', { class: 'actions' },
          el('button', { type: 'button', class: 'button', text: 'Generate next', dataset: { action: 'generate-next', taskId: id } }),
          el('button', { type: 'button', class: 'button', text: 'Stop repeating', dataset: { action: 'disable-recurrence', taskId: id } })));
    } else {
      const select = el('select', { id: `recurrence-rule-${id}`, name: 'recurrence_rule' });
      for (const p of presets.presets) select.append(el('option', { value: p.rule, text: `${p.name} — ${p.description}` }));
      rec.append(el('form', { class: 'inline-form make-recurring-form', dataset: { taskId: id } },
        el('label', { for: `recurrence-rule-${id}`, text: 'Repeat' }), select,
        el('button', { type: 'submit', class: 'button', text: 'Make recurring' })));
    }
    parts.push(rec);

    parts.push(el('div', { class: 'actions task-detail-actions' },
      el('button', { type: 'button', class: 'button danger', text: 'Delete task', dataset: { action: 'delete-task', taskId: id } })));
    panel.replaceChildren(...parts);
  }

  function togglePanel(item, open) {
    const panel = item.querySelector('.task-detail');
    const button = item.querySelector('[data-action="open-detail"]');
    const show = open ?? panel.hidden;
    panel.hidden = !show;
    if (button) button.setAttribute('aria-expanded', String(show));
    if (show) {
      openPanels.add(item.dataset.taskId);
      renderDetail(item);
    } else {
      openPanels.delete(item.dataset.taskId);
    }
  }

  // After the task list is swapped, open again the panels that were open.
  body.addEventListener('htmx:afterSwap', () => {
    for (const id of openPanels) {
      const item = document.querySelector(`.task-item[data-task-id="${id}"]`);
      if (item && item.querySelector('.task-detail').hidden) togglePanel(item, true);
    }
    startTicking();
  });

  // ---- the timer box --------------------------------------------------------
  let tick = null;
  function startTicking() {
    if (tick) clearInterval(tick);
    const boxEl = document.getElementById('active-timer-box');
    if (!boxEl || boxEl.dataset.status !== 'running') return;
    const started = Date.now();
    const base = Number(boxEl.dataset.elapsed || 0);
    const work = Number(boxEl.dataset.work || 0) * 60;
    const rest = Number(boxEl.dataset.break || 0) * 60;
    const pomodoro = boxEl.dataset.mode === 'pomodoro';
    tick = setInterval(() => {
      const elapsed = base + Math.floor((Date.now() - started) / 1000);
      const e = boxEl.querySelector('.timer-elapsed');
      if (e) e.textContent = durationText(elapsed);
      if (pomodoro) {
        const onBreak = elapsed >= work;
        const left = onBreak ? Math.max(0, rest - (elapsed - work)) : work - elapsed;
        const phase = boxEl.querySelector('.timer-phase');
        const remaining = boxEl.querySelector('.timer-remaining');
        if (phase) phase.textContent = onBreak ? 'Break' : 'Work';
        if (remaining) remaining.textContent = durationText(left);
      }
    }, 1000);
  }

  // ---- clicks ----------------------------------------------------------------
  const actions = {
    'select-list': (t) => selectList(t.dataset.listId),
    'delete-list': async (t) => {
      if (!(await window.qv.confirm(`Delete the list "${t.dataset.listName}" and all its tasks?`, { danger: true }))) return;
      const form = document.getElementById('task-filters');
      if (form.elements.list_id.value === t.dataset.listId) form.elements.list_id.value = '';
      act(() => call('DELETE', `/task-lists/${t.dataset.listId}`), { message: 'List deleted.' });
    },
    'open-detail': (t) => togglePanel(t.closest('.task-item')),
    'toggle-complete': (t) => {
      const done = t.checked;
      act(() => call('POST', `/tasks/${t.dataset.taskId}/${done ? 'complete' : 'uncomplete'}`));
    },
    'start-task': (t) => act(() => call('POST', `/tasks/${t.dataset.taskId}/start`)),
    'delete-task': async (t) => {
      if (!(await window.qv.confirm('Delete this task with its subtasks and time entries?', { danger: true }))) return;
      openPanels.delete(t.dataset.taskId);
      act(() => call('DELETE', `/tasks/${t.dataset.taskId}`), { timer: true, message: 'Task deleted.' });
    },
    'generate-next': (t) => act(() => call('POST', `/tasks/${t.dataset.taskId}/generate-next`))
      .then((occ) => { if (occ) say(`Next occurrence added, due ${occ.due_date}.`, false); }),
    'disable-recurrence': (t) => act(() => call('DELETE', `/tasks/${t.dataset.taskId}/recurrence`), { message: 'No longer repeating.' }),
    'delete-entry': (t) => act(() => call('DELETE', `/time-entries/${t.dataset.entryId}`), { message: 'Time entry removed.' }),
    'start-timer': (t) => act(() => call('POST', `/tasks/${t.dataset.taskId}/timer/start`, { mode: t.dataset.mode }),
      { timer: true, lists: false }),
    'quick-timer': () => act(() => call('POST', '/timer/start-quick'), { timer: true, tasks: false, lists: false }),
    'pause-timer': () => act(() => call('POST', '/timer/pause'), { timer: true, tasks: false, lists: false }),
    'resume-timer': () => act(() => call('POST', '/timer/resume'), { timer: true, tasks: false, lists: false }),
    'stop-timer': () => act(() => call('POST', '/timer/stop'), { timer: true })
      .then((r) => { if (r) say(`Timer stopped: ${r.total_minutes} min recorded.`, false); }),
    'complete-pomodoro': () => act(() => call('POST', '/timer/complete-pomodoro'), { timer: true, tasks: false, lists: false }),
    'close-modal': () => document.getElementById('modal-slot').replaceChildren(),
  };

  body.addEventListener('click', (ev) => {
    const t = ev.target.closest('[data-action]');
    if (!t || !document.getElementById('tasks-page')?.contains(t)) return;
    const fn = actions[t.dataset.action];
    if (!fn) return;
    if (t.tagName !== 'INPUT') ev.preventDefault();
    fn(t);
  });

  // ---- forms -------------------------------------------------------------------
  body.addEventListener('submit', (ev) => {
    const form = ev.target;
    if (!document.getElementById('tasks-page')?.contains(form)) return;
    if (form.id === 'task-filters') return;  // htmx reloads the list
    ev.preventDefault();

    if (form.id === 'new-list-form') {
      act(() => call('POST', '/task-lists', formJson(form)), { message: 'List added.' })
        .then((list) => { if (list) form.reset(); });
    } else if (form.id === 'add-task-form') {
      const data = formJson(form);
      if (data.estimated_minutes !== undefined) data.estimated_minutes = Number(data.estimated_minutes);
      act(() => call('POST', '/tasks', data), { message: 'Task added.' })
        .then((task) => { if (task) document.getElementById('modal-slot').replaceChildren(); });
    } else if (form.classList.contains('add-subtask-form')) {
      act(() => call('POST', `/tasks/${form.dataset.taskId}/subtasks`, formJson(form)));
    } else if (form.classList.contains('add-entry-form')) {
      const data = formJson(form);
      data.duration_minutes = Number(data.duration_minutes);
      act(() => call('POST', `/tasks/${form.dataset.taskId}/time-entries`, data), { message: 'Time added.' });
    } else if (form.classList.contains('make-recurring-form')) {
      act(() => call('POST', `/tasks/${form.dataset.taskId}/make-recurring`, formJson(form)), { message: 'Task repeats.' });
    }
  });

  // The list links re-select after the lists fragment reloads.
  body.addEventListener('htmx:afterSwap', (ev) => {
    if (ev.target.id !== 'task-lists') return;
    const form = document.getElementById('task-filters');
    const current = form ? form.elements.list_id.value : '';
    document.querySelectorAll('.task-list-link').forEach((a) => {
      const on = (a.dataset.listId || '') === current;
      a.classList.toggle('active', on);
      if (on) a.setAttribute('aria-current', 'true');
    });
  });

  document.addEventListener('DOMContentLoaded', startTicking);
})();
