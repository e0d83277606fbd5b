// The organization pages: the kind select that follows the chosen category.
// (The person and organization choosers are picker.js.)
(function () {
  'use strict';

  // A category select names its kind select (data-type-select) and carries
  // the active kinds of every category (data-types: {"<id>": [{id, name}]}).
  function followCategory(select) {
    if (select.dataset.followReady) return;
    select.dataset.followReady = '1';
    var types = {};
    try { types = JSON.parse(select.dataset.types || '{}'); } catch (ignored) { types = {}; }
    select.addEventListener('change', function () {
      var target = document.getElementById(select.dataset.typeSelect);
      if (!target) return;
      var chosen = target.value;
      while (target.options.length) target.remove(0);
      target.add(new Option(target.dataset.emptyLabel || 'None', ''));
      (types[select.value] || []).forEach(function (t) {
        target.add(new Option(t.name, String(t.id), false, String(t.id) === chosen));
      });
    });
  }

  function setUp(root) {
    root.querySelectorAll('select[data-type-select]').forEach(followCategory);
  }

  // Content swapped in later announces itself with a bubbling htmx:load. A
  // listener of our own: htmx is a deferred script, and htmx.onLoad called
  // from a DOMContentLoaded handler waits for a DOMContentLoaded that has
  // already gone, so it would never fire.
  document.addEventListener('htmx:load', function (evt) { setUp(evt.detail.elt); });
  document.addEventListener('DOMContentLoaded', function () { setUp(document); });
})();
