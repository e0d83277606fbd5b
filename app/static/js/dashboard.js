// The dashboard page: section order (kept by this script, saved on the
// server), the calendar view switch, the event, quick-add and task dialogs,
// the pull of the Google tasks, and the people and guest typeaheads.
(function () {
  "use strict";

  var sections = document.getElementById("dashboard-sections");
  var modal = document.getElementById("dashboard-modal");

  function sectionIds() {
    return Array.prototype.map.call(sections.querySelectorAll(":scope > .dash-section"), function (s) {
      return s.getAttribute("data-section-id");
    });
  }

  function restoreOrder() {
    var saved;
    try {
      saved = JSON.parse(document.getElementById("dashboard").getAttribute("data-section-order") || "[]");
    } catch (e) {
      saved = [];
    }
    if (!Array.isArray(saved)) return;
    saved.forEach(function (id) {
      var s = sections.querySelector(':scope > .dash-section[data-section-id="' + CSS.escape(String(id)) + '"]');
      if (s) sections.appendChild(s);
    });
    // Sections the saved order does not know stay after the known ones, in page order.
    Array.prototype.forEach.call(sections.querySelectorAll(":scope > .dash-section"), function (s) {
      if (saved.indexOf(s.getAttribute("data-section-id")) < 0) sections.appendChild(s);
    });
  }

  function saveOrder() {
    fetch("/dashboard/save-layout", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ section_order: sectionIds() })
    });
  }

  if (sections) {
    restoreOrder();
    if (window.Sortable) {
      window.Sortable.create(sections, { handle: ".section-handle", animation: 150, forceFallback: true, onEnd: saveOrder });
    }
  }

  function refresh(id, url) {
    var el = document.getElementById(id);
    // Each request from its own element: htmx keeps one request per element in flight.
    if (el && window.htmx) window.htmx.ajax("GET", url, { source: el, target: el });
  }

  function refreshEvents() {
    refresh("today-widget", "/dashboard/today-widget");
    var schedule = document.querySelector("#schedule-widget .schedule-widget");
    refresh("schedule-widget", "/dashboard/schedule-widget" +
      (schedule ? "?selected_date=" + encodeURIComponent(schedule.getAttribute("data-date")) : ""));
    var view = document.querySelector("#calendar-view-content .cal-view");
    if (view) {
      refresh("calendar-view-content", "/dashboard/calendar-view/" + view.getAttribute("data-view") +
        "?date=" + encodeURIComponent(view.getAttribute("data-date")));
    }
  }

  function closeModal() {
    if (modal) modal.innerHTML = "";
  }

  function notify(text, kind) {
    if (window.qv && window.qv.notify) window.qv.notify(text, kind);
  }

  function formResult(scope, text) {
    var out = scope.querySelector(".task-form-result");
    if (!out) return;
    out.textContent = text;
    out.className = "task-form-result error";
  }

  // A dialog fragment into the modal slot (the dialog helpers give it focus).
  function showModal(url, source) {
    if (window.htmx) window.htmx.ajax("GET", url, { source: source, target: "#dashboard-modal" });
  }

  function refreshTasks() {
    refresh("tasks-widget-content", "/dashboard/tasks-widget");
    refresh("tasks-panel-content", "/dashboard/tasks-panel?view=today");
    refresh("tasks-kanban-content", "/dashboard/tasks-widget-expanded");
  }

  // Pulls the Google tasks into the local copies the widgets show.
  function syncTasks() {
    var button = document.getElementById("dashboard-sync-tasks");
    var out = document.getElementById("dashboard-sync-result");
    if (!button || !out) return;
    button.disabled = true;
    out.textContent = "Syncing\u2026";
    fetch("/dashboard/sync-tasks", { method: "POST" })
      .then(function (r) { return r.json(); })
      .then(function (j) {
        var text = j.message || "";
        (j.failed_accounts || []).forEach(function (f) {
          text += " \u2014 could not sync " + f.email + ": " + f.error;
        });
        out.textContent = text;
        refreshTasks();
      })
      .catch(function () { out.textContent = "Sync failed"; })
      .finally(function () { button.disabled = false; });
  }

  document.addEventListener("click", async function (ev) {
    var t = ev.target;
    if (!(t instanceof Element)) return;
    var switchButton = t.closest(".view-switch button");
    if (switchButton) {
      Array.prototype.forEach.call(switchButton.parentNode.querySelectorAll("button"), function (b) {
        b.classList.toggle("active", b === switchButton);
      });
    }
    if (t.closest(".modal-close") || t.classList.contains("dash-modal")) {
      closeModal();
      return;
    }
    var del = t.closest("[data-delete-event]");
    if (del) {
      if (!(await window.qv.confirm("Delete this event from Google Calendar?", { danger: true }))) return;
      fetch("/dashboard/event/" + encodeURIComponent(del.getAttribute("data-delete-event")) +
        "?account_id=" + encodeURIComponent(del.getAttribute("data-account-id")), { method: "DELETE" })
        .then(function (r) { return r.json(); })
        .then(function (j) {
          if (j.success) {
            closeModal();
            refreshEvents();
          } else {
            window.alert(j.error || "The event could not be deleted.");
          }
        });
      return;
    }
    if (t.id === "dashboard-sync-tasks") {
      syncTasks();
      return;
    }
    var open = t.closest(".task-open");
    if (open) {
      showModal("/dashboard/task-detail/" + encodeURIComponent(open.getAttribute("data-list-id")) + "/" +
        encodeURIComponent(open.getAttribute("data-task-id")), open);
      return;
    }
    var detail = t.closest(".task-detail-modal");
    if (detail && t.closest("[data-add-subtask]")) {
      showModal("/dashboard/add-task-modal?list_id=" + encodeURIComponent(detail.getAttribute("data-list-id")) +
        "&parent_task_id=" + encodeURIComponent(detail.getAttribute("data-task-id")), t);
      return;
    }
    if (detail && t.closest("[data-toggle-task]")) {
      t.disabled = true;
      fetch("/tasks/" + encodeURIComponent(detail.getAttribute("data-list-id")) + "/" +
        encodeURIComponent(detail.getAttribute("data-task-id")) + "/toggle", { method: "POST" })
        .then(function (r) { return r.json(); })
        .then(function (j) {
          if (j.success) {
            closeModal();
            notify(j.completed ? "Task completed" : "Task reopened", "success");
            syncTasks();
          } else {
            formResult(detail, j.error || "The task could not be changed.");
          }
        })
        .catch(function () { formResult(detail, "The task could not be changed."); })
        .finally(function () { t.disabled = false; });
      return;
    }
    var pick = t.closest("[data-guest-email]");
    if (pick) {
      var form = pick.closest("form");
      var input = form.querySelector("[data-guest-search]");
      var parts = input.value.split(",").map(function (s) { return s.trim(); }).filter(Boolean);
      parts.pop();
      parts.push(pick.getAttribute("data-guest-email"));
      input.value = parts.join(", ") + ", ";
      var list = form.querySelector(".guest-suggestions");
      list.hidden = true;
      input.focus();
    }
  });

  // A day or week grid opens at the working day (or the current hour).
  document.addEventListener("htmx:afterSwap", function (ev) {
    var grid = ev.detail.target && ev.detail.target.querySelector && ev.detail.target.querySelector(".hour-grid");
    if (!grid) return;
    var now = grid.querySelector(".now-line");
    grid.scrollTop = now ? Math.max(0, now.offsetTop - 96) : 7 * 48;
  });

  // A dialog that could not be loaded (its answer an error snippet) still
  // opens, holding the snippet, so the user sees why.
  document.addEventListener("htmx:beforeSwap", function (ev) {
    var target = ev.detail.target;
    if (!target || target.id !== "dashboard-modal" || ev.detail.xhr.status < 400) return;
    ev.detail.shouldSwap = true;
    ev.detail.isError = false;
    ev.detail.serverResponse = '<div class="dash-modal" role="dialog" aria-modal="true" aria-label="Error">' +
      '<div class="dash-modal-body"><header><h3>Not available</h3>' +
      '<button type="button" class="modal-close" aria-label="Close">&times;</button></header>' +
      ev.detail.serverResponse + "</div></div>";
  });

  document.addEventListener("keydown", function (ev) {
    if (ev.key === "Escape") closeModal();
  });

  document.addEventListener("submit", function (ev) {
    var form = ev.target;
    if (!(form instanceof HTMLFormElement)) return;
    if (form.hasAttribute("data-quick-add")) {
      ev.preventDefault();
      var result = form.querySelector(".quick-add-result");
      fetch("/dashboard/quick-add-person", { method: "POST", body: new URLSearchParams(new FormData(form)) })
        .then(function (r) { return r.json(); })
        .then(function (j) {
          result.textContent = j.success ? j.message : (j.error || "Could not add the person.");
          result.className = "quick-add-result " + (j.success ? "message" : "error");
          if (j.success) form.querySelector("button[type=submit]").disabled = true;
        });
      return;
    }
    if (form.id === "dashboard-task-form") {
      ev.preventDefault();
      var fields = new FormData(form);
      var task = { title: fields.get("title") };
      ["notes", "due_date", "due_time", "parent_task_id"].forEach(function (k) {
        var v = fields.get(k);
        if (v) task[k] = v;
      });
      var submit = form.querySelector("button[type=submit]");
      submit.disabled = true;
      fetch("/tasks/" + encodeURIComponent(fields.get("list_id") || ""), {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(task)
      })
        .then(function (r) { return r.json(); })
        .then(function (j) {
          if (j.success) {
            closeModal();
            notify("Task added", "success");
            syncTasks();
          } else {
            formResult(form, j.error || j.detail || "The task could not be added.");
          }
        })
        .catch(function () { formResult(form, "The task could not be added."); })
        .finally(function () { submit.disabled = false; });
      return;
    }
    if (form.id === "dashboard-event-form") {
      ev.preventDefault();
      var data = new FormData(form);
      var body = { title: data.get("title"), date: data.get("date"), start_time: data.get("start_time"),
        add_video_conferencing: data.get("add_video_conferencing") === "on" };
      ["end_time", "location", "description", "recurrence", "timezone", "account_id"].forEach(function (k) {
        var v = data.get(k);
        if (v) body[k] = v;
      });
      body.guests = (data.get("guests") || "").split(",").map(function (s) { return s.trim(); }).filter(Boolean);
      var editId = form.getAttribute("data-edit");
      var out = form.querySelector(".event-form-result");
      fetch(editId ? "/calendar/update/" + encodeURIComponent(editId) : "/calendar/create", {
        method: editId ? "PUT" : "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body)
      })
        .then(function (r) { return r.json(); })
        .then(function (j) {
          if (j.success) {
            closeModal();
            refreshEvents();
          } else {
            out.textContent = j.error || "The event could not be saved.";
            out.className = "event-form-result error";
          }
        });
    }
  });

  function searchPeople(q, render) {
    if (q.length < 2) {
      render([]);
      return;
    }
    fetch("/dashboard/people-search?q=" + encodeURIComponent(q))
      .then(function (r) { return r.json(); })
      .then(function (j) { render(j.results || []); });
  }

  function item(text) {
    var li = document.createElement("li");
    li.textContent = text;
    return li;
  }

  document.addEventListener("input", function (ev) {
    var t = ev.target;
    if (!(t instanceof HTMLInputElement)) return;
    if (t.id === "dashboard-people-search") {
      var list = document.getElementById("dashboard-people-results");
      searchPeople(t.value.trim(), function (results) {
        list.innerHTML = "";
        results.forEach(function (p) {
          var li = document.createElement("li");
          var a = document.createElement("a");
          a.href = "/people/" + encodeURIComponent(p.id);
          a.textContent = p.name;
          li.appendChild(a);
          var span = document.createElement("span");
          span.className = "muted";
          span.textContent = " " + p.emails.map(function (e) { return e.email; }).join(", ");
          li.appendChild(span);
          list.appendChild(li);
        });
        if (!results.length && t.value.trim().length >= 2) list.appendChild(item("No people with an address match."));
      });
      return;
    }
    if (t.hasAttribute("data-guest-search")) {
      var suggestions = t.closest("form").querySelector(".guest-suggestions");
      var last = t.value.split(",").pop().trim();
      searchPeople(last, function (results) {
        suggestions.innerHTML = "";
        results.forEach(function (p) {
          p.emails.forEach(function (e) {
            var li = item(p.name + " <" + e.email + ">");
            li.setAttribute("data-guest-email", e.email);
            li.tabIndex = 0;
            suggestions.appendChild(li);
          });
        });
        suggestions.hidden = !suggestions.children.length;
      });
    }
  });
})();
