// Choosers that scale: a <select data-picker="persons|organizations|tags">
// becomes a Tom Select box that asks the server's search route as the user
// types, instead of listing every record as an <option>. The select holds
// only the current choice (its options are kept). Persons show their title,
// company or e-mail beside the name, to tell two of one name apart.
//   data-picker-kind="people|organizations"  tags of that group only
//   multiple                                 several choices, each removable
//   data-picker-action="/url/{id}"           a choice is posted there at once
//                                            (htmx, into data-picker-target)
//                                            and the box is cleared again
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

  function query(q, select) {
    var url = '?limit=20&q=' + encodeURIComponent(q);
    if (select.dataset.pickerKind) url += '&kind=' + encodeURIComponent(select.dataset.pickerKind);
    return url;
  }

  var SOURCES = {
    persons: {
      url: '/api/persons/search',
      label: function (item) { return item.full_name; },
      details: function (item) {
        return [item.title, item.company, item.email].filter(function (x) { return x; }).join(' · ');
      }
    },
    organizations: {
      url: '/api/organizations/search',
      label: function (item) { return item.name; },
      details: function () { return ''; }
    },
    tags: {
      url: '/api/tags/search',
      label: function (item) { return item.name; },
      details: function (item) { return item.subcategory || ''; }
    }
  };

  function postChoice(select, ts, value) {
    if (!value || !window.htmx) return;
    var target = select.dataset.pickerTarget;
    window.htmx.ajax('POST', select.dataset.pickerAction.replace('{id}', encodeURIComponent(value)),
      target ? { target: target, swap: 'outerHTML' } : {});
    ts.clear(true);
  }

  qv.picker = function (select) {
    if (select.tomselect || typeof window.TomSelect === 'undefined') return null;
    var source = SOURCES[select.dataset.picker];
    if (!source) return null;
    // An empty choice with a text ("No person") stays a choice; a blank one is the placeholder.
    var empty = Array.prototype.some.call(select.options, function (o) { return o.value === '' && o.text.trim(); });
    var ts = new window.TomSelect(select, {
      valueField: 'value',
      labelField: 'text',
      searchField: ['text', 'details'],
      maxItems: select.multiple ? null : 1,
      plugins: select.multiple ? ['remove_button'] : [],
      allowEmptyOption: empty,
      maxOptions: 20,
      loadThrottle: 200,
      shouldLoad: function (q) { return q.length > 0; },
      load: function (q, callback) {
        fetch(source.url + query(q, select), { headers: { Accept: 'application/json' } })
          .then(function (r) { return r.ok ? r.json() : []; })
          .then(function (items) {
            callback((Array.isArray(items) ? items : []).map(function (item) {
              return { value: item.id, text: source.label(item), details: source.details(item) };
            }));
          })
          .catch(function () { callback(); });
      },
      render: {
        option: function (item) {
          return '<div class="picker-option"><span class="picker-label">' + escapeHtml(item.text) + '</span>' +
            (item.details ? '<span class="picker-details">' + escapeHtml(item.details) + '</span>' : '') + '</div>';
        },
        item: function (item) { return '<div>' + escapeHtml(item.text) + '</div>'; },
        no_results: function () { return '<div class="no-results">No match</div>'; }
      }
    });
    if (select.dataset.pickerAction) ts.on('change', function (value) { postChoice(select, ts, value); });
    return ts;
  };

  function setUp(root) {
    if (root.matches && root.matches('select[data-picker]')) qv.picker(root);
    if (root.querySelectorAll) root.querySelectorAll('select[data-picker]').forEach(qv.picker);
  }

  // Content swapped in later announces itself with a bubbling htmx:load; a
  // listener of our own works whatever order the deferred scripts ran in.
  document.addEventListener('htmx:load', function (evt) { setUp(evt.detail.elt); });
  document.addEventListener('DOMContentLoaded', function () { setUp(document); });
})();
