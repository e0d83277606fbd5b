// The duplicate pages post their forms with htmx and swap the whole page in;
// a refused post (400, 404, 409) shows its detail text above the form instead.
(function () {
  'use strict';
  window.qvDuplicates = {
    showError(event) {
      const box = document.getElementById('duplicates-error');
      if (!box) return;
      let text = 'The request failed.';
      try {
        const body = JSON.parse(event.detail.xhr.responseText);
        if (typeof body.detail === 'string') text = body.detail;
      } catch (e) {
        // not JSON: keep the general text
      }
      box.textContent = text;
      box.scrollIntoView({ block: 'nearest' });
    },
  };
}());
