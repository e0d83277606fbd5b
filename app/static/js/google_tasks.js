// The Google Tasks panel of the task page: drag the lists into the order the
// dashboard shows them in, complete a task and move one to another list. The
// edits go to Google; a sync then brings the local copies (and the panel) in line.
(function () {
  'use strict';

  function say(text) {
    const box = document.getElementById('google-tasks-message');
    if (box) box.textContent = text || '';
  }

  async function send(path, json) {
    const init = { method: 'POST', headers: { Accept: 'application/json' } };
    if (json !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(json);
    }
    const res = await fetch(path, init);
    let payload = null;
    try { payload = await res.json(); } catch { payload = null; }
    if (!res.ok || !payload || payload.success === false) {
      const detail = payload && (payload.error || (typeof payload.detail === 'string' ? payload.detail : ''));
      throw new Error(detail || `Request failed (${res.status})`);
    }
    return payload;
  }

  function seg(id) { return encodeURIComponent(id); }

  // A fresh pull; the sync fragment reloads the panel when it is done.
  function sync() {
    const button = document.getElementById('google-tasks-sync');
    if (button) htmx.trigger(button, 'click');
  }

  function makeSortable() {
    const lists = document.getElementById('google-task-lists');
    if (!lists || lists.dataset.sortable || typeof Sortable === 'undefined') return;
    lists.dataset.sortable = '1';
    Sortable.create(lists, {
      handle: '.drag-handle',
      draggable: '.google-task-list',
      animation: 150,
      forceFallback: true,
      onEnd: async () => {
        const order = Array.from(lists.querySelectorAll('.google-task-list')).map((el) => el.dataset.listId);
        try {
          await send('/tasks/reorder-lists', { order });
          say('List order saved.');
        } catch (e) {
          say(`Could not save the order: ${e.message}`);
        }
      },
    });
  }

  document.body.addEventListener('change', async (ev) => {
    const el = ev.target;
    if (!(el instanceof HTMLElement)) return;
    if (el.dataset.action === 'toggle-google-task') {
      try {
        const r = await send(`/tasks/${seg(el.dataset.listId)}/${seg(el.dataset.taskId)}/toggle`);
        el.closest('.google-task')?.classList.toggle('done', r.completed);
        say(r.completed ? 'Task completed in Google.' : 'Task reopened in Google.');
        sync();
      } catch (e) {
        el.checked = !el.checked;
        say(`Could not change the task: ${e.message}`);
      }
    } else if (el.dataset.action === 'move-google-task' && el.value) {
      try {
        await send(`/tasks/${seg(el.dataset.listId)}/${seg(el.dataset.taskId)}/move`, { target_list_id: el.value });
        say('Task moved.');
        sync();
      } catch (e) {
        el.value = '';
        say(`Could not move the task: ${e.message}`);
      }
    }
  });

  // The copies are tasks of the task page too: its own list and counts follow a sync.
  document.body.addEventListener('google-tasks:synced', () => {
    document.body.dispatchEvent(new CustomEvent('tasks:changed'));
    document.body.dispatchEvent(new CustomEvent('tasks:lists-changed'));
  });
  document.body.addEventListener('htmx:afterSettle', makeSortable);
  document.addEventListener('DOMContentLoaded', makeSortable);
})();
