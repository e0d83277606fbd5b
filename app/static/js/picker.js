// Choosers that scale: a <select data-picker="persons|organizations">
// becomes a Tom Select box that asks the server's search route as the user
// types, instead of listing every record as an <option>. Persons show their
// title, company or e-mail beside the name, to tell two of one name apart.
//   qv.picker(select)  sets one up (done for every marked select on load and
//                      after each HTMX swap)
(function () {
  'use strict';

  var qv = window.qv = window.qv || {};

  function escapeHtml(text) {
    return String(text == null ? '' : text).replace(/[&<>"']/g, function (c) {
      return { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c];
    });
  }

  var SOURCES = {
    persons: {
      url: function (q) { return '/api/persons/search?limit=20&q=' + encodeURIComponent(q); },
      label: function (item) { return item.full_name; },
      details: function (item) {
        return [item.title, item.company, item.email].filter(function (x) { return x; }).join(' · ');
      }
    },
    organizations: {
      url: function (q) { return '/api/organizations/search?limit=20&q=' + encodeURIComponent(q); },
      label: function (item) { return item.name; },
      details: function () { return ''; }
    }
  };

  qv.picker = function (select) {
    if (select.tomselect || typeof window.TomSelect === 'undefined') return null;
    var source = SOURCES[select.dataset.picker];
    if (!source) return null;
    return new window.TomSelect(select, {
      valueField: 'id',
      labelField: 'label',
      searchField: ['label', 'details'],
      maxOptions: 20,
      loadThrottle: 200,
      shouldLoad: function (q) { return q.length > 0; },
      load: function (q, callback) {
        fetch(source.url(q), { headers: { Accept: 'application/json' } })
          .then(function (r) { return r.ok ? r.json() : []; })
          .then(function (items) {
            callback((Array.isArray(items) ? items : items.tags || items.items || []).map(function (item) {
              return { id: item.id, label: source.label(item), details: source.details(item) };
            }));
          })
          .catch(function () { callback(); });
      },
      render: {
        option: function (item) {
          return '<div class="picker-option"><span class="picker-label">' + escapeHtml(item.label) + '</span>' +
            (item.details ? '<span class="picker-details">' + escapeHtml(item.details) + '</span>' : '') + '</div>';
        },
        item: function (item) { return '<div>' + escapeHtml(item.label) + '</div>'; },
        no_results: function () { return '<div class="no-results">No match</div>'; }
      }
    });
  };

  function setUp(root) {
    (root.querySelectorAll ? root : document).querySelectorAll('select[data-picker]').forEach(qv.picker);
  }

  document.addEventListener('DOMContentLoaded', function () {
    setUp(document);
    if (window.htmx) window.htmx.onLoad(setUp);
  });
})();
