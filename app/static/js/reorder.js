// Drag-to-reorder for lists whose order the server stores (SortableJS).
// A container says how its order is saved; its rows carry data-id and a
// handle (.drag-handle):
//   data-reorder-url="/api/lookups/admin/types/reorder"   where the order is posted (JSON)
//   data-reorder-key="ids"                                 the body's key: {"ids": [...]}
//   data-reorder-numeric                                   the ids are integers
//   data-reorder-group="category-id" data-reorder-param="category_id"
//        rows move only among rows of the same data-category-id, whose value
//        goes into the query string as category_id
//   data-reorder-refresh="/settings/…-list" data-reorder-target="#…-list"
//        the fragment reloaded (outerHTML) once the order is stored, or to
//        put the rows back when it could not be
// Containers arriving in HTMX swaps are set up as they come.
(function () {
  'use strict';

  function rows(container) {
    return Array.prototype.filter.call(container.children, function (el) { return el.hasAttribute('data-id'); });
  }

  function groupOf(container, row) {
    var g = container.dataset.reorderGroup;
    return g ? row.getAttribute('data-' + g) : null;
  }

  function refresh(container) {
    var url = container.dataset.reorderRefresh, target = container.dataset.reorderTarget;
    if (url && target && window.htmx) window.htmx.ajax('GET', url, { target: target, swap: 'outerHTML' });
  }

  function save(container, moved) {
    var group = groupOf(container, moved);
    var ids = rows(container)
      .filter(function (r) { return groupOf(container, r) === group; })
      .map(function (r) { return container.hasAttribute('data-reorder-numeric') ? Number(r.dataset.id) : r.dataset.id; });
    var url = container.dataset.reorderUrl;
    if (group !== null && container.dataset.reorderParam)
      url += '?' + encodeURIComponent(container.dataset.reorderParam) + '=' + encodeURIComponent(group);
    var body = {};
    body[container.dataset.reorderKey || 'ids'] = ids;
    fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })
      .then(function (res) {
        if (!res.ok) throw new Error('status ' + res.status);
        if (window.qv && window.qv.notify) window.qv.notify('Order saved', 'success');
        refresh(container);
      })
      .catch(function () {
        if (window.qv && window.qv.notify) window.qv.notify('Could not save the new order', 'error');
        refresh(container);
      });
  }

  function setUp(root) {
    if (!window.Sortable) return;
    var found = root.querySelectorAll ? root.querySelectorAll('[data-reorder-url]') : [];
    var list = Array.prototype.slice.call(found);
    if (root.matches && root.matches('[data-reorder-url]')) list.push(root);
    list.forEach(function (container) {
      if (container.qvSortable) return;
      container.qvSortable = window.Sortable.create(container, {
        handle: '.drag-handle',
        draggable: '[data-id]',
        animation: 150,
        forceFallback: true,  // pointer events: table rows and every browser alike
        onMove: function (evt) {
          return groupOf(container, evt.dragged) === groupOf(container, evt.related);
        },
        onEnd: function (evt) {
          if (evt.oldIndex !== evt.newIndex) save(container, evt.item);
        }
      });
    });
  }

  document.addEventListener('DOMContentLoaded', function () { setUp(document); });
  document.addEventListener('htmx:load', function (evt) { setUp(evt.target); });
})();
