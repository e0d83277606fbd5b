// The calendar page: the new-event form and the delete button of an event's detail.
(function () {
  "use strict";

  function show(text, isError) {
    var out = document.getElementById("event-form-result");
    if (!out) return;
    out.textContent = text;
    out.className = isError ? "error" : "message";
  }

  function reloadView() {
    var view = document.getElementById("calendar-view");
    if (view && window.htmx) window.htmx.ajax("GET", "/calendar/today", { target: "#calendar-view" });
  }

  document.addEventListener("submit", function (ev) {
    var form = ev.target;
    if (!form || form.id !== "event-form") return;
    ev.preventDefault();
    var data = new FormData(form);
    var body = {
      title: data.get("title"),
      date: data.get("date"),
      start_time: data.get("start_time"),
      add_video_conferencing: data.get("add_video_conferencing") === "on"
    };
    ["end_time", "location", "description", "recurrence", "color", "account_id"].forEach(function (k) {
      var v = data.get(k);
      if (v) body[k] = v;
    });
    var guests = (data.get("guests") || "").split(",").map(function (s) { return s.trim(); }).filter(Boolean);
    if (guests.length) body.guests = guests;
    var minutes = data.get("notification_minutes");
    if (minutes !== null && minutes !== "") body.notification_minutes = parseInt(minutes, 10);
    fetch("/calendar/create", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body)
    })
      .then(function (r) { return r.json(); })
      .then(function (j) {
        if (j.success) {
          show(j.message, false);
          form.reset();
          reloadView();
        } else {
          show(j.error || "Failed to create event", true);
        }
      })
      .catch(function (e) { show(String(e), true); });
  });

  // Logging a meeting answers JSON: show it as a sentence.
  document.addEventListener("htmx:beforeSwap", function (ev) {
    var target = ev.detail.target;
    if (!target || !target.classList || !target.classList.contains("log-result")) return;
    var text = "Could not log the meeting.";
    try {
      var j = JSON.parse(ev.detail.xhr.responseText);
      if (j.success) {
        var n = j.interactions_created;
        text = n === 0 ? "Already logged for every known attendee." :
          "Logged " + n + " interaction" + (n === 1 ? "" : "s") + ".";
      } else if (j.detail) {
        text = String(j.detail);
      }
    } catch (e) { /* keep the general text */ }
    ev.detail.shouldSwap = false;
    target.textContent = text;
  });

  document.addEventListener("click", async function (ev) {
    var button = ev.target.closest ? ev.target.closest(".delete-button") : null;
    if (!button) return;
    ev.preventDefault();
    if (!(await window.qv.confirm("Delete this event from Google Calendar?", { danger: true }))) return;
    var url = "/calendar/event/" + encodeURIComponent(button.dataset.googleEventId) +
      "?account_id=" + encodeURIComponent(button.dataset.accountId);
    fetch(url, { method: "DELETE" })
      .then(function (r) { return r.json(); })
      .then(function (j) {
        var detail = document.getElementById("event-detail");
        if (j.success) {
          if (detail) detail.innerHTML = "<p class=\"message\">Event deleted.</p>";
          reloadView();
        } else if (detail) {
          detail.insertAdjacentHTML("beforeend", "<p class=\"error\"></p>");
          detail.lastElementChild.textContent = j.error || "Failed to delete event";
        }
      });
  });
})();
