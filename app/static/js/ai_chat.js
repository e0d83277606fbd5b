// The chat box of the AI pages and of the person page: sends the message as
// JSON, shows progress while the model works (an answer may take a minute),
// adds the question as plain text and the answer as the server's safe
// rendering of its Markdown, refreshes the page
// sections the assistant's tools changed, lists the record's pending
// suggestions with accept and reject, and starts a background research whose
// result it polls.
(function () {
  // Where each section the tools report is shown on the person page.
  const SECTIONS = {
    employment: ['employment-section', (id) => `/api/people/${id}/sections/employment/view`],
    education: ['education-section', (id) => `/api/people/${id}/sections/education/view`],
    relationships: ['relationships-section', (id) => `/api/people/${id}/sections/relationships/view`],
    contact: ['contact-section', (id) => `/api/people/${id}/sections/contact/view`],
    social: ['social-section', (id) => `/api/people/${id}/sections/social/view`],
    tags: ['tag-manage', (id) => `/people/${id}/tags/manage`],
    header: ['header-section', (id) => `/api/people/${id}/sections/header/view`],
  };

  function refresh(section, id) {
    const known = SECTIONS[section];
    if (!known || !id || !window.htmx || !document.getElementById(known[0])) return;
    window.htmx.ajax('GET', known[1](id), { target: '#' + known[0], swap: 'outerHTML' });
  }

  function start(box) {
    const list = box.querySelector('[data-ai-messages]');
    const form = box.querySelector('[data-ai-form]');
    const progress = box.querySelector('[data-ai-progress]');
    const suggestions = box.querySelector('[data-ai-suggestions]');
    let conversation = box.dataset.conversationId || null;

    // A turn as plain text, or (an answer) as the server's safe rendering of its Markdown.
    function add(role, text, html) {
      const p = document.createElement('div');
      p.className = 'ai-message ai-' + role;
      if (html) p.innerHTML = html; else p.textContent = text;
      list.appendChild(p);
    }

    async function loadSuggestions() {
      if (!suggestions) return;
      const r = await fetch(box.dataset.suggestions);
      if (!r.ok) return;
      suggestions.replaceChildren();
      for (const s of await r.json()) {
        const li = document.createElement('li');
        li.className = 'ai-suggestion';
        li.textContent = `${s.field_name}: ${s.suggested_value} `;
        for (const [label, action] of [['Accept', 'accept'], ['Reject', 'reject']]) {
          const b = document.createElement('button');
          b.type = 'button';
          b.textContent = label;
          b.addEventListener('click', async () => {
            await fetch(`/ai-chat/suggestions/${s.id}/${action}`, { method: 'POST' });
            await loadSuggestions();
            if (action === 'accept') Object.keys(SECTIONS).forEach((k) => refresh(k, box.dataset.entityId));
          });
          li.appendChild(b);
        }
        suggestions.appendChild(li);
      }
    }

    form.addEventListener('submit', async function (event) {
      event.preventDefault();
      const field = form.querySelector('[name=message]');
      const text = field.value.trim();
      if (!text) return;
      add('user', text);
      field.value = '';
      const body = { message: text, entity_type: box.dataset.entityType };
      if (box.dataset.entityName) body.entity_name = box.dataset.entityName;
      if (box.dataset.entityId) body.entity_id = box.dataset.entityId;
      if (conversation) body.conversation_id = conversation;
      progress.hidden = false;
      form.querySelector('button').disabled = true;
      try {
        const r = await fetch(box.dataset.endpoint, {
          method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
        const answer = await r.json();
        if (!r.ok) { add('error', typeof answer.detail === 'string' ? answer.detail : 'The message failed.'); return; }
        conversation = answer.conversation_id;
        add('assistant', answer.response, answer.response_html);
        for (const section of answer.modified_sections || []) refresh(section, box.dataset.entityId);
        await loadSuggestions();
      } catch (e) {
        add('error', 'The message could not be sent.');
      } finally {
        progress.hidden = true;
        form.querySelector('button').disabled = false;
      }
    });

    const research = box.querySelector('[data-ai-research]');
    const status = box.querySelector('[data-ai-research-status]');
    if (research) {
      research.addEventListener('click', async () => {
        status.textContent = 'Research started…';
        const r = await fetch(box.dataset.research, { method: 'POST' });
        const started = await r.json();
        if (!r.ok) { status.textContent = 'Research could not start.'; return; }
        const url = '/ai/research/result/' + encodeURIComponent(started.result_id);
        for (;;) {
          await new Promise((done) => setTimeout(done, 500));
          const result = await (await fetch(url)).json();
          if (result.status === 'pending' || result.status === 'in_progress') continue;
          status.replaceChildren();
          const a = document.createElement('a');
          a.href = url;
          a.textContent = `Research ${result.status}: open the result`;
          a.className = 'ai-research-result';
          status.appendChild(a);
          break;
        }
      });
    }
    loadSuggestions();
  }
  document.querySelectorAll('[data-ai-chat]').forEach(start);
})();
