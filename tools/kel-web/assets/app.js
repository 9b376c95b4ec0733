"use strict";
// The live table: a snapshot from the event stream on connect, then one event
// per run with the entries that changed. Every text from the services is put
// into the page with textContent, never as markup.

(function () {
  const NUMBER = /^\s*-?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?\s*$/;
  const WINDOW_MS = 5 * 60 * 1000; // the charts show the last five minutes
  const CHART_W = 120;
  const CHART_H = 28;
  const SVG = "http://www.w3.org/2000/svg";

  const body = document.getElementById("entries");
  const connection = document.getElementById("connection");
  const runText = document.getElementById("run");
  const title = document.getElementById("title");

  let rows = [];
  let maxPoints = 150;

  function numberOf(entry) {
    if (entry.value === null || entry.value === undefined) return null;
    if (!NUMBER.test(entry.value)) return null;
    // "1e400" is no number the gateway charts or exports either.
    const number = Number(entry.value);
    return Number.isFinite(number) ? number : null;
  }

  function formatAge(seconds) {
    if (seconds === null || seconds === undefined) return "–";
    if (seconds < 1) return "now";
    if (seconds < 90) return Math.round(seconds) + " s";
    if (seconds < 5400) return Math.round(seconds / 60) + " min";
    if (seconds < 129600) return Math.round(seconds / 3600) + " h";
    return Math.round(seconds / 86400) + " d";
  }

  function cell(row, className) {
    const td = document.createElement("td");
    td.className = className;
    row.appendChild(td);
    return td;
  }

  function makeRow(index) {
    const tr = document.createElement("tr");
    tr.dataset.index = String(index);
    const label = cell(tr, "label");
    const value = cell(tr, "value");
    const statusCell = cell(tr, "status-cell");
    const status = document.createElement("span");
    statusCell.appendChild(status);
    const reason = document.createElement("span");
    reason.className = "reason";
    statusCell.appendChild(reason);
    const age = cell(tr, "age");
    const chart = cell(tr, "chart");
    const svg = document.createElementNS(SVG, "svg");
    svg.setAttribute("width", String(CHART_W));
    svg.setAttribute("height", String(CHART_H));
    svg.setAttribute("viewBox", "0 0 " + CHART_W + " " + CHART_H);
    const line = document.createElementNS(SVG, "polyline");
    svg.appendChild(line);
    chart.appendChild(svg);
    body.appendChild(tr);
    return { tr, label, value, status, reason, age, svg, line, entry: null, ageBase: null,
             ageAt: 0, points: [] };
  }

  // Shows entry in row; flash when its value changed in this run.
  function show(row, entry, flash) {
    row.entry = entry;
    row.label.textContent = entry.label;
    row.label.title = entry.query;
    row.value.textContent = entry.value === null ? "–" : entry.value;
    row.value.title = entry.error ? entry.error : "";
    row.status.textContent = entry.status;
    row.status.className = "status status-" + entry.status;
    row.status.title = entry.error ? entry.error : "";
    row.reason.textContent = entry.error ? entry.error : "";
    row.tr.dataset.status = entry.status;
    row.tr.classList.toggle("stale", entry.stale === true);
    row.ageBase = entry.age === undefined ? null : entry.age;
    row.ageAt = Date.now();
    if (flash) {
      row.tr.classList.remove("changed");
      void row.tr.offsetWidth; // restarts the animation
      row.tr.classList.add("changed");
    }
  }

  function addPoint(row, time, value) {
    row.points.push([time, value]);
    while (row.points.length > maxPoints) row.points.shift();
  }

  function drawChart(row, now) {
    const points = row.points.filter((p) => p[0] >= now - WINDOW_MS);
    row.svg.style.visibility = points.length > 1 ? "visible" : "hidden";
    if (points.length < 2) {
      row.line.setAttribute("points", "");
      return;
    }
    let lo = Infinity;
    let hi = -Infinity;
    for (const p of points) {
      lo = Math.min(lo, p[1]);
      hi = Math.max(hi, p[1]);
    }
    const t0 = points[0][0];
    const span = Math.max(points[points.length - 1][0] - t0, 1);
    const range = hi - lo || 1;
    const coords = points.map((p) => {
      const x = ((p[0] - t0) / span) * (CHART_W - 2) + 1;
      const y = hi === lo ? CHART_H / 2 : CHART_H - 2 - ((p[1] - lo) / range) * (CHART_H - 4);
      return x.toFixed(1) + "," + y.toFixed(1);
    });
    row.line.setAttribute("points", coords.join(" "));
  }

  function showAges() {
    const now = Date.now();
    for (const row of rows) {
      if (row.ageBase === null) {
        row.age.textContent = "–";
      } else {
        row.age.textContent = formatAge(row.ageBase + (now - row.ageAt) / 1000);
      }
    }
  }

  function showRun(number, time, ok, failed) {
    runText.textContent = "run " + number + " at " + time + " · " + ok + " ok, " + failed +
      " not ok";
  }

  // Shows a whole run: the object of api/table, or the stream's snapshot,
  // which adds the table's name and the charts' history.
  function showAll(data) {
    if (data.table !== undefined) {
      title.textContent = data.table;
      document.title = "kel-web: " + data.table;
    }
    maxPoints = data.history_points || maxPoints;
    body.textContent = "";
    rows = [];
    if (data.run === 0) {
      runText.textContent = "waiting for the first run";
      return;
    }
    data.entries.forEach((entry, i) => {
      const row = makeRow(i);
      show(row, entry, false);
      // The history holds the run times once and, per entry, a value or
      // null for each of them (null for the whole entry without a chart).
      const values = data.history ? data.history.values[i] : null;
      if (values) {
        values.forEach((v, k) => {
          if (v !== null) addPoint(row, data.history.times[k], v);
        });
      }
      rows.push(row);
    });
    const last = Date.parse(data.time) || Date.now();
    for (const row of rows) drawChart(row, last);
    showRun(data.run, data.time, data.ok, data.failed);
    showAges();
  }

  function onSnapshot(event) {
    showAll(JSON.parse(event.data));
  }

  function onRun(event) {
    const data = JSON.parse(event.data);
    const changed = new Set();
    for (const entry of data.entries) {
      const row = rows[entry.index];
      if (!row) continue;
      changed.add(entry.index);
      show(row, entry, entry.changed === true);
    }
    rows.forEach((row, i) => {
      // An entry that did not change but is still "ok" was asked again in
      // this run: its value is fresh.
      if (!changed.has(i) && row.entry && row.entry.status === "ok") {
        row.ageBase = 0;
        row.ageAt = Date.now();
      }
      if (row.entry && row.entry.status === "ok") {
        const number = numberOf(row.entry);
        if (number === null) row.points = [];
        else addPoint(row, data.time_ms, number);
      }
      drawChart(row, data.time_ms);
    });
    showRun(data.run, data.time, data.ok, data.failed);
    showAges();
  }

  // The last run, fetched before the page has loaded (a synchronous request
  // holds the load event back): a copy of the document taken at load, as a
  // crawler or "chromium --dump-dom" takes it, has the table. The stream's
  // snapshot replaces it a moment later, with the charts.
  try {
    const first = new XMLHttpRequest();
    first.open("GET", "api/table", false);
    first.send();
    if (first.status === 200) showAll(JSON.parse(first.responseText));
  } catch (error) {
    // The stream fills the table all the same.
  }

  function connect() {
    const source = new EventSource("events");
    source.addEventListener("snapshot", onSnapshot);
    source.addEventListener("run", onRun);
    source.addEventListener("open", () => {
      connection.textContent = "live";
      connection.className = "connection live";
    });
    source.addEventListener("error", () => {
      connection.textContent = "reconnecting…";
      connection.className = "connection lost";
      if (source.readyState !== EventSource.CLOSED) return; // the browser retries
      // The stream was refused (a gateway restarted with a token no longer
      // knows this page's session, or was shutting down): the browser does
      // not retry that. Sign in again when the session is gone, else retry.
      source.close();
      setTimeout(() => {
        fetch("api/table", { cache: "no-store" })
          .then((reply) => {
            if (reply.status === 401) window.location.href = "login";
            else connect();
          })
          .catch(connect);
      }, 2000);
    });
  }
  connect();
  setInterval(showAges, 1000);
})();
