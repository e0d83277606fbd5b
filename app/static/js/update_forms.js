// Contact update forms: the generate-link modal of the person page, the
// review page's merge and reject buttons, and the template settings page.
(function () {
  if (window.qvUpdateForms) { window.qvUpdateForms.init(document); return; }

  function sendJson(method, url, body) {
    return fetch(url, {
      method: method,
      headers: {'Content-Type': 'application/json'},
      body: body === undefined ? undefined : JSON.stringify(body),
    }).then(function (r) {
      return r.json().catch(function () { return {}; }).then(function (j) { return {ok: r.ok, status: r.status, body: j}; });
    });
  }
  function detailText(j, fallback) {
    if (j && typeof j.detail === 'string') return j.detail;
    if (j && Array.isArray(j.detail) && j.detail.length) return j.detail[0].msg;
    if (j && typeof j.message === 'string') return j.message;
    return fallback;
  }
  function checked(form) {
    return Array.prototype.map.call(form.querySelectorAll('input[name=fields]:checked'), function (i) { return i.value; });
  }

  // The fields and message of the chosen template.
  function applyTemplate(form) {
    var select = form.querySelector('select[name=template_type]');
    var option = select && select.selectedOptions[0];
    if (!option) return;
    var fields = (option.dataset.fields || '').split(' ').filter(Boolean);
    form.querySelectorAll('input[name=fields]').forEach(function (box) { box.checked = fields.indexOf(box.value) >= 0; });
    form.querySelector('textarea[name=custom_message]').value = option.dataset.message || '';
  }

  function init(root) {
    var form = root.querySelector && root.querySelector('#generate-link-form');
    if (form && !form.dataset.ready) { form.dataset.ready = '1'; applyTemplate(form); }
  }

  document.addEventListener('change', function (e) {
    var form = e.target.closest('#generate-link-form');
    if (form && e.target.name === 'template_type') applyTemplate(form);
    var toggle = e.target.closest('[data-toggle-active]');
    if (toggle) sendJson('PUT', '/update-forms/templates/' + toggle.dataset.toggleActive, {is_active: toggle.checked});
  });

  document.addEventListener('submit', function (e) {
    var form = e.target;
    if (form.id === 'generate-link-form') {
      e.preventDefault();
      var error = form.querySelector('.generate-error');
      error.textContent = '';
      var days = parseInt(form.querySelector('input[name=expires_in_days]').value, 10);
      sendJson('POST', '/update-forms/generate', {
        person_id: form.dataset.person,
        template_type: form.querySelector('select[name=template_type]').value,
        fields_requested: checked(form),
        custom_message: form.querySelector('textarea[name=custom_message]').value,
        expires_in_days: isNaN(days) ? 30 : days,
      }).then(function (res) {
        if (!res.ok) { error.textContent = detailText(res.body, 'The link could not be made.'); return; }
        var base = form.dataset.publicBase || window.location.origin;
        form.querySelector('.generated-url').value = base + res.body.url;
        form.querySelector('.generated-link').hidden = false;
      });
    } else if (form.id === 'new-template-form') {
      e.preventDefault();
      var message = form.querySelector('.template-message');
      var text = function (name) { var v = form.elements[name].value; return v === '' ? null : v; };
      sendJson('POST', '/update-forms/templates', {
        name: form.elements.name.value, slug: form.elements.slug.value, fields: checked(form),
        description: text('description'), default_message: text('default_message'),
      }).then(function (res) {
        if (res.ok) window.location.reload();
        else message.textContent = detailText(res.body, 'The template could not be created.');
      });
    }
  });

  document.addEventListener('click', async function (e) {
    var copy = e.target.closest('.copy-link');
    if (copy) {
      var input = copy.closest('form').querySelector('.generated-url');
      input.select();
      if (navigator.clipboard) navigator.clipboard.writeText(input.value).catch(function () {});
      return;
    }
    var del = e.target.closest('[data-delete-template]');
    if (del) {
      if (!(await window.qv.confirm('Delete this template?', { danger: true }))) return;
      sendJson('DELETE', '/update-forms/templates/' + del.dataset.deleteTemplate).then(function (res) {
        if (res.ok) document.getElementById('template-' + del.dataset.deleteTemplate).remove();
      });
      return;
    }
    var action = e.target.closest('#review-form [data-action]');
    if (!action) return;
    var review = action.closest('form');
    var base = '/update-forms/review/' + review.dataset.submission + '/';
    var notes = review.querySelector('textarea[name=notes]').value || null;
    var status = review.querySelector('.review-message');
    var kind = action.dataset.action;
    var request = kind === 'merge' ? sendJson('POST', base + 'merge')
      : kind === 'merge-selected' ? sendJson('POST', base + 'merge-selected', {fields: checked(review), notes: notes})
      : sendJson('POST', base + 'reject', {notes: notes});
    request.then(function (res) {
      status.textContent = detailText(res.body, 'Something went wrong.');
      if (res.ok && res.body.success) {
        review.querySelectorAll('button, input').forEach(function (el) { el.disabled = true; });
      }
    });
  });

  document.addEventListener('htmx:afterSwap', function (e) { init(e.target); });
  window.qvUpdateForms = {init: init};
  init(document);
})();
