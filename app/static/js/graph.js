// Draws /graph/data with vis-network. Names, titles and notes come from
// outside sources (imports, Google, forms), so tooltips are built as text
// nodes, never parsed as HTML; labels are drawn on the canvas as text.
(function () {
  'use strict';
  const container = document.getElementById('graph-network');
  if (!container) return;
  const stats = document.getElementById('graph-stats');
  const empty = document.getElementById('graph-empty');
  const errorBox = document.getElementById('graph-error');
  const limitSelect = document.getElementById('graph-limit');

  const params = new URLSearchParams(window.location.search);
  if (limitSelect && params.get('limit')) limitSelect.value = params.get('limit');

  const query = new URLSearchParams();
  const wanted = {
    relationship_type: container.dataset.relationshipType,
    focus_person: container.dataset.focusPerson,
    focus_org: container.dataset.focusOrg,
    limit: limitSelect ? limitSelect.value : '',
  };
  for (const [key, value] of Object.entries(wanted)) if (value) query.set(key, value);

  // A tooltip element holding the text as typed, one line per line break.
  function textTitle(text) {
    const el = document.createElement('div');
    el.className = 'graph-tooltip';
    el.textContent = text == null ? '' : String(text);
    return el;
  }

  // Only our own person and organization pages are opened.
  function safeUrl(url) {
    return typeof url === 'string' && /^\/(people|organizations)\/[0-9a-f-]{36}$/.test(url) ? url : null;
  }

  function plural(n, one, many) {
    return `${n} ${n === 1 ? one : many}`;
  }

  fetch(`/graph/data?${query}`, { headers: { Accept: 'application/json' } })
    .then((res) => {
      if (!res.ok) throw new Error(`The graph could not be loaded (${res.status}).`);
      return res.json();
    })
    .then((doc) => {
      const s = doc.stats || {};
      stats.textContent = `${plural(s.person_count || 0, 'person', 'people')}, ` +
        `${plural(s.org_count || 0, 'organization', 'organizations')}, ${plural(s.edge_count || 0, 'link', 'links')}`;
      if (!doc.nodes.length) {
        empty.hidden = false;
        container.hidden = true;
        return;
      }
      const nodes = doc.nodes.map((n) => ({ ...n, title: textTitle(n.title) }));
      const edges = doc.edges.map((e) => ({ ...e, title: textTitle(e.title) }));
      const network = new vis.Network(container, {
        nodes: new vis.DataSet(nodes),
        edges: new vis.DataSet(edges),
      }, {
        physics: { stabilization: { iterations: 200 }, barnesHut: { gravitationalConstant: -8000, springLength: 140 } },
        interaction: { hover: true, tooltipDelay: 150, navigationButtons: false, keyboard: true },
        edges: { font: { size: 10, align: 'middle' } },
        nodes: { font: { size: 13 } },
      });
      const urls = new Map(doc.nodes.map((n) => [n.id, safeUrl(n.url)]));
      network.on('click', (event) => {
        if (event.nodes.length !== 1) return;
        const url = urls.get(event.nodes[0]);
        if (url) window.location.href = url;
      });
      network.once('stabilizationIterationsDone', () => {
        container.dataset.ready = 'true';
        network.setOptions({ physics: { enabled: false } });
      });
      container.dataset.nodeCount = String(nodes.length);
      // For scripted checks (the browser tests): the drawn network.
      window.qvGraph = { network };
    })
    .catch((err) => {
      stats.textContent = '';
      errorBox.textContent = err.message;
      errorBox.hidden = false;
    });
}());
