// The chat box of the AI pages: sends the message as JSON, shows progress
// while the model works (an answer may take a minute) and adds both turns as
// plain text (never as markup).
(function () {
  function start(box) {
    const list = box.querySelector('[data-ai-messages]');
    const form = box.querySelector('[data-ai-form]');
    const progress = box.querySelector('[data-ai-progress]');
    let conversation = box.dataset.conversationId || null;
    function add(role, text) {
      const p = document.createElement('div');
      p.className = 'ai-message ai-' + role;
      p.textContent = text;
      list.appendChild(p);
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
        add('assistant', answer.response);
        for (const section of answer.modified_sections || []) {
          document.dispatchEvent(new CustomEvent('ai:section-changed', { detail: section }));
        }
      } catch (e) {
        add('error', 'The message could not be sent.');
      } finally {
        progress.hidden = true;
        form.querySelector('button').disabled = false;
      }
    });
  }
  document.querySelectorAll('[data-ai-chat]').forEach(start);
})();
