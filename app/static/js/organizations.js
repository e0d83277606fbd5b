// The organization pages: the kind select that follows the chosen category,
// and the type-ahead choosers of persons and organizations (Tom Select over
// the search routes, so no page ever lists every person or organization).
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

  var SEARCHES = {
    persons: { url: '/api/persons/search', label: 'full_name' },
    organizations: { url: '/api/organizations/search', label: 'name' },
  };

  function typeahead(select) {
    if (select.tomselect || typeof window.TomSelect === 'undefined') return;
    var search = SEARCHES[select.dataset.typeahead];
    if (!search) return;
    var current = [];
    Array.prototype.forEach.call(select.options, function (o) {
      if (o.value) current.push({ id: o.value, text: o.text });
    });
    new window.TomSelect(select, {
      valueField: 'id',
      labelField: 'text',
      searchField: ['text'],
      options: current,
      maxItems: 1,
      allowEmptyOption: true,
      loadThrottle: 250,
      shouldLoad: function (query) { return query.length > 0; },
      load: function (query, callback) {
        fetch(search.url + '?limit=20&q=' + encodeURIComponent(query), { headers: { Accept: 'application/json' } })
          .then(function (res) { return res.ok ? res.json() : []; })
          .then(function (rows) {
            callback(rows.map(function (r) { return { id: r.id, text: r[search.label] }; }));
          })
          .catch(function () { callback(); });
      },
    });
  }

  function setUp(root) {
    root.querySelectorAll('select[data-type-select]').forEach(followCategory);
    root.querySelectorAll('select[data-typeahead]').forEach(typeahead);
  }

  // Content swapped in later announces itself with a bubbling htmx:load. A
  // listener of our own: htmx is a deferred script, and htmx.onLoad called
  // from a DOMContentLoaded handler waits for a DOMContentLoaded that has
  // already gone, so it would never fire.
  document.addEventListener('htmx:load', function (evt) { setUp(evt.detail.elt); });
  document.addEventListener('DOMContentLoaded', function () { setUp(document); });
})();
