// The in-place sections of the person page: rich-text editors for the notes
// fields, and the error text of a refused save shown in its section (HTMX
// leaves the section as it was on an error answer).
(function () {
  'use strict';

  // The editor's content as plain HTML for storing: Quill keeps every list
  // as an <ol> whose items name their kind (data-list) and carry a marker of
  // its own UI; pages outside the editor would show a bullet list numbered.
  // Runs of bullet (or check) items become a <ul>, numbered ones an <ol>.
  function storedHtml(root) {
    var copy = root.cloneNode(true);
    copy.querySelectorAll('.ql-ui').forEach(function (n) { n.remove(); });
    copy.querySelectorAll('ol').forEach(function (list) {
      var run = null;
      Array.prototype.slice.call(list.children).forEach(function (item) {
        var tag = item.getAttribute('data-list') === 'ordered' ? 'OL' : 'UL';
        if (!run || run.tagName !== tag) {
          run = document.createElement(tag);
          list.parentNode.insertBefore(run, list);
        }
        item.removeAttribute('data-list');
        run.appendChild(item);
      });
      list.remove();
    });
    return copy.innerHTML;
  }

  // A textarea marked data-rich-text becomes a Quill editor that keeps the
  // textarea's value in step (empty text for an empty editor), so the form
  // posts it as usual. Without Quill the textarea stays.
  function richText(root) {
    if (typeof window.Quill === 'undefined') return;
    root.querySelectorAll('textarea[data-rich-text]').forEach(function (area) {
      if (area.dataset.richTextReady) return;
      area.dataset.richTextReady = '1';
      var box = document.createElement('div');
      box.className = 'rich-text-editor';
      area.insertAdjacentElement('afterend', box);
      area.hidden = true;
      var editor = new window.Quill(box, { theme: 'snow' });
      if (area.value) editor.clipboard.dangerouslyPasteHTML(area.value, 'silent');
      var sync = function () {
        area.value = editor.getText().trim() === '' ? '' : storedHtml(editor.root);
      };
      sync();
      editor.on('text-change', sync);
      editor.root.setAttribute('aria-label', area.getAttribute('aria-label') || (area.labels && area.labels[0] ? area.labels[0].textContent.trim() : 'Notes'));
    });
  }

  // The detail of an error answer: {"detail": "text"} or a list of field errors.
  function errorText(xhr) {
    try {
      var body = JSON.parse(xhr.responseText);
      if (typeof body.detail === 'string') return body.detail;
      if (Array.isArray(body.detail)) {
        return body.detail.map(function (e) {
          var field = Array.isArray(e.loc) ? e.loc[e.loc.length - 1] : '';
          return (field ? field + ': ' : '') + e.msg;
        }).join('; ');
      }
    } catch (ignored) { /* not JSON */ }
    return 'The change could not be saved (' + xhr.status + ').';
  }

  // A refused change (4xx) keeps the section as it is and shows why in it;
  // it is the user's to correct, not an error of the page. Failures of the
  // server (5xx) stay errors.
  function showRefusal(section, xhr) {
    var slot = section.querySelector('.section-error');
    if (!slot) {
      slot = document.createElement('p');
      slot.className = 'section-error';
      slot.setAttribute('role', 'alert');
      section.appendChild(slot);
    }
    slot.textContent = errorText(xhr);
    slot.hidden = false;
  }

  document.addEventListener('htmx:beforeSwap', function (evt) {
    var xhr = evt.detail.xhr;
    if (!xhr || xhr.status < 400 || xhr.status >= 500) return;
    var target = evt.detail.target;
    var section = target && target.closest('[data-section]');
    if (!section) return;
    showRefusal(section, xhr);
    evt.detail.shouldSwap = false;
    evt.detail.isError = false;
  });

  document.addEventListener('htmx:responseError', function (evt) {
    var origin = evt.detail.elt;
    var section = origin && origin.closest('[data-section]');
    if (section) showRefusal(section, evt.detail.xhr);
  });

  // A successful answer replaces the section, and with it any old error.
  document.addEventListener('DOMContentLoaded', function () {
    if (window.htmx) window.htmx.onLoad(richText);
    richText(document);
  });
})();
