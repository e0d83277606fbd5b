// Shared page behaviour, loaded on every page: notices, the confirmation
// dialog, keyboard handling of dialogs, the collapsible menu and the mark on
// the current area. Pages use it through window.qv:
//   qv.notify(text, kind)      a dismissable notice ("success" or "error")
//   qv.withMessage(url, text)  `url` carrying a notice for the page it opens
//   qv.confirm(text, options)  a Promise of true/false from a styled dialog
//   qv.openDialog(el)          moves focus into a dialog; Escape closes it and
//                              focus goes back where it was
(function () {
  'use strict';

  var qv = window.qv = window.qv || {};

  // ------------------------------------------------------------ notices

  function noticeArea() {
    var area = document.querySelector('[data-notices]');
    if (!area) {
      area = document.createElement('div');
      area.className = 'notices';
      area.setAttribute('aria-live', 'polite');
      area.setAttribute('data-notices', '');
      document.body.appendChild(area);
    }
    return area;
  }

  qv.notify = function (text, kind) {
    if (!text) return null;
    kind = kind === 'error' ? 'error' : 'success';
    var notice = document.createElement('div');
    notice.className = 'notice notice-' + kind;
    notice.setAttribute('role', kind === 'error' ? 'alert' : 'status');
    var body = document.createElement('span');
    body.textContent = text;
    var close = document.createElement('button');
    close.type = 'button';
    close.className = 'notice-close';
    close.setAttribute('aria-label', 'Dismiss');
    close.textContent = '\u00d7';
    close.addEventListener('click', function () { notice.remove(); });
    notice.appendChild(body);
    notice.appendChild(close);
    noticeArea().appendChild(notice);
    // Success fades after a while; an error stays until dismissed.
    if (kind === 'success') setTimeout(function () { notice.remove(); }, 6000);
    return notice;
  };

  // `url` with `text` as its "message": the page it leads to shows the
  // notice (for scripts that go on to another page after an action).
  qv.withMessage = function (url, text) {
    if (!text) return url;
    var target = new URL(url, window.location.href);
    target.searchParams.set('message', text);
    return target.pathname + target.search + target.hash;
  };

  // "message" and "error" of a redirect's query string, shown once and taken
  // out of the address so that a reload does not repeat them.
  function noticesFromAddress() {
    var url = new URL(window.location.href);
    var shown = false;
    ['message', 'error'].forEach(function (key) {
      var text = url.searchParams.get(key);
      if (!text) return;
      qv.notify(text, key === 'error' ? 'error' : 'success');
      url.searchParams.delete(key);
      shown = true;
    });
    if (shown && window.history.replaceState) window.history.replaceState(window.history.state, '', url.toString());
  }

  // An HTMX form that followed a redirect (hx-push-url) puts the address it
  // ended on, message included, into the history before the swap; the
  // notice waits for the new content, which may replace the notice area.
  var addressChanged = false;
  ['htmx:pushedIntoHistory', 'htmx:replacedInHistory'].forEach(function (name) {
    document.addEventListener(name, function () { addressChanged = true; });
  });
  document.addEventListener('htmx:afterSettle', function () {
    if (!addressChanged) return;
    addressChanged = false;
    noticesFromAddress();
  });

  // An HTMX answer may name events in HX-Trigger: "showMessage" (a text or
  // {"message": …, "error": …}) shows a notice.
  document.addEventListener('showMessage', function (evt) {
    var d = evt.detail || {};
    var value = d.value !== undefined ? d.value : d;
    if (typeof value === 'string') return qv.notify(value, 'success');
    if (value.error) qv.notify(value.error, 'error');
    if (value.message) qv.notify(value.message, 'success');
  });

  // JSON actions answer {"success": …, "message"/"error": …}: an HTMX
  // request that gets one shows it.
  document.addEventListener('htmx:afterRequest', function (evt) {
    var xhr = evt.detail.xhr;
    if (!xhr || (xhr.getResponseHeader('Content-Type') || '').indexOf('application/json') < 0) return;
    try {
      var body = JSON.parse(xhr.responseText);
      if (body && typeof body === 'object') {
        if (typeof body.error === 'string' && body.success === false) qv.notify(body.error, 'error');
        else if (typeof body.message === 'string' && body.success !== false) qv.notify(body.message, 'success');
      }
    } catch (ignored) { /* not JSON */ }
  });

  // ------------------------------------------------------------ dialogs

  var FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]):not([type=hidden]), select:not([disabled]), ' +
    'textarea:not([disabled]), [tabindex]:not([tabindex="-1"]), [contenteditable="true"]';

  function focusables(root) {
    return Array.prototype.filter.call(root.querySelectorAll(FOCUSABLE), function (el) {
      return !el.hidden && el.offsetParent !== null;
    });
  }

  // The element that closes a dialog: a native <dialog>, else the backdrop
  // the page's modal sits in, else the modal itself.
  function dialogShell(el) { return el.closest('.modal-backdrop') || el; }

  function closeDialog(dialog) {
    if (dialog.tagName === 'DIALOG') {
      if (dialog.open) dialog.close();
      return;
    }
    dialogShell(dialog).remove();
    restoreFocus(dialog);
  }

  function restoreFocus(dialog) {
    var back = dialog.qvReturnFocus;
    dialog.qvReturnFocus = null;
    if (back && document.contains(back)) back.focus();
  }

  qv.openDialog = function (dialog) {
    if (!dialog || dialog.qvOpened) return;
    dialog.qvOpened = true;
    dialog.qvReturnFocus = document.activeElement && document.activeElement !== document.body ? document.activeElement : null;
    if (dialog.tagName === 'DIALOG') {
      if (!dialog.open) dialog.showModal();
      dialog.addEventListener('close', function () { dialog.qvOpened = false; restoreFocus(dialog); });
    }
    var first = dialog.querySelector('[autofocus]') || focusables(dialog)[0];
    if (first) first.focus();
    else {
      dialog.setAttribute('tabindex', '-1');
      dialog.focus();
    }
  };

  // Modals the pages insert (role="dialog" with aria-modal) take focus when
  // they appear; the one on top handles Escape and keeps Tab inside.
  function openModals(root) {
    var scope = root && root.querySelectorAll ? root : document;
    var found = [];
    if (scope.matches && scope.matches('[role="dialog"][aria-modal="true"]')) found.push(scope);
    Array.prototype.push.apply(found, scope.querySelectorAll('[role="dialog"][aria-modal="true"]'));
    found.forEach(function (m) { if (!m.hidden && m.offsetParent !== null) qv.openDialog(m); });
  }

  function topDialog() {
    var open = Array.prototype.filter.call(
      document.querySelectorAll('dialog[open], [role="dialog"][aria-modal="true"]'),
      function (el) { return el.tagName === 'DIALOG' ? el.open : (!el.hidden && el.offsetParent !== null); });
    return open.length ? open[open.length - 1] : null;
  }

  document.addEventListener('keydown', function (evt) {
    var dialog = topDialog();
    if (!dialog) return;
    if (evt.key === 'Escape') {
      // A native dialog closes itself on Escape.
      if (dialog.tagName !== 'DIALOG') {
        evt.preventDefault();
        closeDialog(dialog);
      }
      return;
    }
    if (evt.key !== 'Tab' || dialog.tagName === 'DIALOG') return;
    var items = focusables(dialog);
    if (!items.length) return;
    var first = items[0], last = items[items.length - 1];
    if (evt.shiftKey && (document.activeElement === first || !dialog.contains(document.activeElement))) {
      evt.preventDefault();
      last.focus();
    } else if (!evt.shiftKey && (document.activeElement === last || !dialog.contains(document.activeElement))) {
      evt.preventDefault();
      first.focus();
    }
  });

  // A modal removed by the page's own buttons gives focus back too.
  new MutationObserver(function (records) {
    records.forEach(function (r) {
      Array.prototype.forEach.call(r.removedNodes, function (node) {
        if (node.nodeType !== 1) return;
        var modal = node.matches('[role="dialog"][aria-modal="true"]') ? node : node.querySelector('[role="dialog"][aria-modal="true"]');
        if (modal && modal.qvReturnFocus) restoreFocus(modal);
      });
      Array.prototype.forEach.call(r.addedNodes, function (node) { if (node.nodeType === 1) openModals(node); });
    });
  }).observe(document.documentElement, { childList: true, subtree: true });

  // ------------------------------------------------------------ confirmation

  var confirmDialog = null;

  function buildConfirm() {
    var d = document.createElement('dialog');
    d.className = 'confirm-dialog';
    d.setAttribute('aria-labelledby', 'confirm-dialog-text');
    d.innerHTML = '<form method="dialog"><p id="confirm-dialog-text"></p>' +
      '<div class="form-actions"><button type="submit" class="button" value="cancel">Cancel</button>' +
      '<button type="submit" class="button primary" value="ok" data-confirm-ok>OK</button></div></form>';
    document.body.appendChild(d);
    return d;
  }

  qv.confirm = function (text, options) {
    options = options || {};
    confirmDialog = confirmDialog || buildConfirm();
    var d = confirmDialog;
    d.querySelector('#confirm-dialog-text').textContent = text;
    var ok = d.querySelector('[data-confirm-ok]');
    ok.textContent = options.confirmLabel || 'OK';
    ok.classList.toggle('danger', !!options.danger);
    d.returnValue = '';
    return new Promise(function (resolve) {
      d.addEventListener('close', function done() {
        d.removeEventListener('close', done);
        resolve(d.returnValue === 'ok');
      });
      d.qvOpened = false;
      qv.openDialog(d);
      ok.focus();
    });
  };

  // hx-confirm asks through the styled dialog instead of window.confirm.
  document.addEventListener('htmx:confirm', function (evt) {
    if (!evt.detail.question) return;
    evt.preventDefault();
    qv.confirm(evt.detail.question, { danger: true }).then(function (yes) { if (yes) evt.detail.issueRequest(true); });
  });

  // Forms and buttons marked data-confirm="question" ask the same way.
  document.addEventListener('submit', function (evt) {
    var form = evt.target;
    if (!form.dataset || !form.dataset.confirm || form.qvConfirmed) return;
    evt.preventDefault();
    qv.confirm(form.dataset.confirm, { danger: true }).then(function (yes) {
      if (!yes) return;
      form.qvConfirmed = true;
      if (form.requestSubmit) form.requestSubmit(); else form.submit();
      form.qvConfirmed = false;
    });
  }, true);

  // ------------------------------------------------------------ navigation

  function markCurrentArea() {
    var path = window.location.pathname;
    var best = null;
    document.querySelectorAll('.topbar nav a[href]').forEach(function (a) {
      var href = a.getAttribute('href');
      if (path === href || path.indexOf(href.replace(/\/$/, '') + '/') === 0) {
        if (!best || href.length > best.getAttribute('href').length) best = a;
      }
    });
    if (best) best.setAttribute('aria-current', 'page');
  }

  document.addEventListener('click', function (evt) {
    var toggle = evt.target.closest('[data-menu-toggle]');
    if (toggle) {
      var nav = document.getElementById(toggle.getAttribute('aria-controls'));
      var open = toggle.getAttribute('aria-expanded') !== 'true';
      toggle.setAttribute('aria-expanded', open ? 'true' : 'false');
      if (nav) nav.classList.toggle('open', open);
      return;
    }
    var back = evt.target.closest('[data-history-back]');
    if (back && window.history.length > 1 && document.referrer) {
      evt.preventDefault();
      window.history.back();
    }
  });

  document.addEventListener('DOMContentLoaded', function () {
    noticesFromAddress();
    markCurrentArea();
    openModals(document);
  });
})();
