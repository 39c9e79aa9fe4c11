// The line dashboard: unit yield per day, the failure Pareto, an I-MR
// control chart per measured value and the values that drift, all from the
// station's JSON API. Served as the line's view (serve --fleet), it reads
// the central database's copy instead, says how fresh that copy is, and
// compares the stations value by value. The filters live in the URL, so a
// link shows the same view. Texts from the store go on the page with
// textContent only; Chart.js draws them on canvases.
"use strict";

(function () {
  const $ = (id) => document.getElementById(id);
  const colours = {
    firstPass: "#00694d",
    final: "#56b4e9",
    fail: "#e8451c",
    point: "#1d2733",
    beyond: "#e8451c",
    run: "#e69f00",
    centre: "#00694d",
    control: "#6b2c91",
    limit: "#e8451c",
  };
  const charts = [];
  // The line's view: the latest /api/fleet state; null on a station.
  let fleet = null;
  // The copy the page was drawn from (units and latest id), so a refresh
  // that brings new units redraws it.
  let drawnFrom = "";
  // Asked for by the URL before the lists that hold them are loaded.
  let wantedStation = "";
  let wantedValue = "";
  let busy = false;
  let again = false;
  const lowCpk = 1.33;

  function el(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }

  function option(value, label) {
    const o = el("option", "", label);
    o.value = value;
    return o;
  }

  function pad(n) { return String(n).padStart(2, "0"); }
  function dateKey(d) { return d.getFullYear() + "-" + pad(d.getMonth() + 1) + "-" + pad(d.getDate()); }

  const urlFields = [["sequence", "f-sequence"], ["station", "f-station"], ["since", "f-since"], ["until", "f-until"]];

  function readUrl() {
    const q = new URLSearchParams(location.search);
    for (const [key, id] of urlFields) if (key !== "station") $(id).value = q.get(key) || "";
    wantedStation = q.get("station") || "";
    wantedValue = q.get("value") || "";
  }

  function writeUrl() {
    const q = new URLSearchParams();
    for (const [key, id] of urlFields) if ($(id).value) q.set(key, $(id).value);
    if (fleet && $("compare-value").value) q.set("value", $("compare-value").value);
    const search = q.toString();
    history.replaceState(null, "", search ? "?" + search : location.pathname);
  }

  // The filters as query text; "To" includes its whole day.
  function filterQuery() {
    const q = new URLSearchParams();
    const sequence = $("f-sequence").value.trim();
    const station = $("f-station").value;
    if (sequence) q.set("sequence", sequence);
    if (station) q.set("station", station);
    if ($("f-since").value) q.set("since", $("f-since").value);
    if ($("f-until").value) {
      const [y, m, d] = $("f-until").value.split("-").map(Number);
      q.set("until", dateKey(new Date(y, m - 1, d + 1)));
    }
    return q;
  }

  async function getJson(path) {
    const res = await fetch(path);
    const data = await res.json();
    if (!res.ok) throw new Error((data && data.error) || "HTTP " + res.status);
    return data;
  }

  function percent(part, whole) { return whole > 0 ? Math.round((1000 * part) / whole) / 10 : 0; }

  function chart(canvas, config) {
    if (typeof Chart === "undefined") return null;
    config.options = Object.assign({ responsive: true, maintainAspectRatio: false, animation: false }, config.options || {});
    const c = new Chart(canvas, config);
    charts.push(c);
    return c;
  }

  function drawYield(rows) {
    $("yield-empty").hidden = rows.length > 0;
    const body = document.querySelector("#yield-table tbody");
    body.replaceChildren();
    for (const r of rows) {
      const tr = el("tr");
      tr.append(el("td", "", r.key), el("td", "num", r.units), el("td", "num", percent(r.firstPass, r.units) + "% (" + r.firstPass + ")"),
        el("td", "num", percent(r.final, r.units) + "% (" + r.final + ")"));
      body.append(tr);
    }
    chart($("yield-chart"), {
      type: "bar",
      data: {
        labels: rows.map((r) => r.key),
        datasets: [
          { label: "First pass %", data: rows.map((r) => percent(r.firstPass, r.units)), backgroundColor: colours.firstPass, maxBarThickness: 48 },
          { label: "Final %", data: rows.map((r) => percent(r.final, r.units)), backgroundColor: colours.final, maxBarThickness: 48 },
        ],
      },
      options: { scales: { y: { min: 0, max: 100 } } },
    });
  }

  function drawPareto(rows) {
    $("pareto-empty").hidden = rows.length > 0;
    chart($("pareto-chart"), {
      type: "bar",
      data: { labels: rows.map((r) => r.key), datasets: [{ label: "Runs failed first here", data: rows.map((r) => r.failures), backgroundColor: colours.fail, maxBarThickness: 48 }] },
      options: { indexAxis: "y", scales: { x: { beginAtZero: true, ticks: { precision: 0 } } } },
    });
  }

  function fixed(x) { return x === null ? "–" : Number(x.toPrecision(6)).toString(); }

  function line(label, value, n, colour, dash) {
    return { label, data: new Array(n).fill(value), borderColor: colour, borderDash: dash, borderWidth: 2, pointRadius: 0, fill: false };
  }

  function drawSpc(spc) {
    const card = el("section", "card");
    card.append(el("h3", "", spc.value + (spc.unit ? " (" + spc.unit + ")" : "")));
    const box = el("div", "chart");
    const canvas = el("canvas");
    canvas.setAttribute("role", "img");
    canvas.setAttribute("aria-label", "Control chart of " + spc.value);
    box.append(canvas);
    card.append(box);
    const stats = el("p", "stats", "n " + spc.n + " · mean " + fixed(spc.mean) + " · σ " + fixed(spc.sigma) + " · UCL " + fixed(spc.ucl) +
      " · LCL " + fixed(spc.lcl) + " · Cpk " + fixed(spc.cpk));
    card.append(stats);
    if (spc.n === 0) card.append(el("p", "empty", "No measurements of this value in this range."));
    $("spc").append(card);
    const n = spc.points.length;
    const datasets = [{
      label: spc.value,
      data: spc.points.map((p) => p.value),
      borderColor: colours.point,
      borderWidth: 1,
      pointRadius: spc.points.map((p) => (p.flag ? 5 : 3)),
      pointStyle: spc.points.map((p) => (p.flag === "beyond" ? "triangle" : p.flag === "run" ? "rectRot" : "circle")),
      pointBackgroundColor: spc.points.map((p) => (p.flag === "beyond" ? colours.beyond : p.flag === "run" ? colours.run : colours.point)),
      fill: false,
    }];
    if (spc.mean !== null) datasets.push(line("mean", spc.mean, n, colours.centre, []));
    if (spc.ucl !== null) datasets.push(line("UCL", spc.ucl, n, colours.control, [6, 4]));
    if (spc.lcl !== null) datasets.push(line("LCL", spc.lcl, n, colours.control, [6, 4]));
    if (spc.high !== null) datasets.push(line("high limit", spc.high, n, colours.limit, [2, 3]));
    if (spc.low !== null) datasets.push(line("low limit", spc.low, n, colours.limit, [2, 3]));
    chart(canvas, {
      type: "line",
      data: { labels: spc.points.map((p, i) => i + 1), datasets },
      options: {
        plugins: {
          tooltip: {
            callbacks: {
              title: (items) => {
                const p = spc.points[items[0].dataIndex];
                return p ? p.sn + " · " + new Date(p.t).toLocaleString() : "";
              },
            },
          },
        },
      },
    });
  }

  // The stations present; a station named by a link stays selectable even
  // when it has no units in the range.
  async function loadStations() {
    const stations = await getJson("/api/stations");
    const select = $("f-station");
    const keep = select.value || wantedStation;
    wantedStation = "";
    const names = stations.map((s) => s.station);
    if (keep && !names.includes(keep)) names.push(keep);
    select.replaceChildren(option("", "All stations"), ...names.map((n) => option(n, n)));
    select.value = keep;
  }

  // The values to chart: the served sequence's on a station, those the
  // line measured in the range on the line's view.
  async function valueNames(q) {
    if (fleet) return getJson("/api/values?" + q);
    const sequence = await getJson("/api/sequence");
    const names = [];
    for (const s of sequence.steps) for (const v of s.values) if (!names.includes(v.name)) names.push(v.name);
    return names;
  }

  function compareNotes(s) {
    const notes = [];
    if (s.cpk !== null && s.cpk < lowCpk) notes.push("Cpk below " + lowCpk);
    if (s.mean !== null && ((s.low !== null && s.mean < s.low) || (s.high !== null && s.mean > s.high))) notes.push("mean outside the limits");
    return notes;
  }

  function compareRow(name, s, className) {
    const tr = el("tr", className);
    const notes = compareNotes(s);
    if (notes.length > 0) tr.classList.add("flagged");
    const th = el("th", "", name);
    th.scope = "row";
    tr.append(th, el("td", "num", s.n), el("td", "num", fixed(s.mean)), el("td", "num", fixed(s.sigma)), el("td", "num", fixed(s.cpk)),
      el("td", "num", fixed(s.low)), el("td", "num", fixed(s.high)), el("td", "note", notes.join("; ")));
    return tr;
  }

  async function drawCompare(names, q) {
    if (!fleet) return;
    $("compare-card").hidden = false;
    const select = $("compare-value");
    const keep = select.value || wantedValue;
    wantedValue = "";
    select.replaceChildren(...names.map((n) => option(n, n)));
    if (names.includes(keep)) select.value = keep;
    const body = document.querySelector("#compare-table tbody");
    body.replaceChildren();
    $("compare-empty").hidden = names.length > 0;
    if (names.length === 0) return;
    const cq = new URLSearchParams(q);
    cq.set("value", select.value);
    const cmp = await getJson("/api/compare?" + cq);
    $("compare-title").textContent = "Stations compared: " + cmp.value + (cmp.unit ? " (" + cmp.unit + ")" : "");
    for (const s of cmp.stations) body.append(compareRow(s.station, s, ""));
    if (cmp.stations.length > 1) body.append(compareRow("All stations", cmp.line, "line"));
    const labels = cmp.stations.map((s) => s.station);
    const datasets = [{
      label: "mean", data: cmp.stations.map((s) => s.mean), maxBarThickness: 48,
      backgroundColor: cmp.stations.map((s) => (compareNotes(s).length > 0 ? colours.fail : colours.firstPass)),
    }];
    const limit = (label, key) => {
      const value = cmp.stations.length > 0 ? cmp.stations[cmp.stations.length - 1][key] : null;
      if (value !== null) datasets.push(Object.assign(line(label, value, labels.length, colours.limit, [2, 3]), { type: "line" }));
    };
    limit("high limit", "high");
    limit("low limit", "low");
    chart($("compare-chart"), { type: "bar", data: { labels, datasets } });
  }

  function drift(spc) {
    return spc.points.slice(-8).some((p) => p.flag !== null);
  }

  async function refresh(event) {
    if (event) event.preventDefault();
    // One drawing at a time; a request meanwhile draws once more after it.
    if (busy) {
      again = true;
      return;
    }
    busy = true;
    try {
      await draw();
    } finally {
      busy = false;
    }
    if (again) {
      again = false;
      refresh();
    }
  }

  async function draw() {
    if (fleet) drawnFrom = fleet.units + "/" + fleet.lastUnitId;
    charts.splice(0).forEach((c) => c.destroy());
    $("spc").replaceChildren();
    $("drift").replaceChildren();
    $("status").textContent = typeof Chart === "undefined" ? "Charts are not available (chart.js missing); tables only." : "";
    try {
      await loadStations();
      const q = filterQuery();
      const byDay = new URLSearchParams(q);
      byDay.set("by", "day");
      const byStep = new URLSearchParams(q);
      byStep.set("by", "step");
      const [days, pareto, names] = await Promise.all([
        getJson("/api/yield?" + byDay), getJson("/api/yield?" + byStep), valueNames(q)]);
      drawYield(days);
      drawPareto(pareto);
      if (days.length === 0) $("status").textContent = "No units recorded yet in this range: the charts stay empty.";
      await drawCompare(names, q);
      writeUrl();
      const drifting = [];
      for (const name of names) {
        const sq = new URLSearchParams(q);
        sq.set("value", name);
        const spc = await getJson("/api/spc?" + sq);
        drawSpc(spc);
        if (drift(spc)) drifting.push(spc);
      }
      if (drifting.length === 0) $("drift").append(el("li", "", "No value drifts."));
      for (const spc of drifting) {
        const flags = spc.points.slice(-8).filter((p) => p.flag !== null);
        $("drift").append(el("li", "", spc.value + ": " + flags.length + " of its latest 8 points flagged (" +
          [...new Set(flags.map((p) => p.flag))].join(", ") + ")"));
      }
    } catch (e) {
      $("status").textContent = (fleet ? "The line's view has nothing to show: " : "The station did not answer: ") + e.message;
    }
  }

  function time(ms) { return new Date(ms).toLocaleString(); }

  function showFleet() {
    const box = $("fleet-state");
    box.hidden = false;
    box.classList.toggle("down", !fleet.reachable);
    const copy = fleet.copiedAt !== null ? "the copy of " + time(fleet.copiedAt) : null;
    if (fleet.reachable) {
      box.textContent = "Whole line, from the central database: " + copy + ", read again every " + fleet.refreshMs / 1000 + " s.";
    } else {
      box.textContent = "Central database unreachable since " + time(fleet.downSince) + " (" + fleet.error + "). " +
        (copy ? "Showing " + copy + "." : "Nothing read from it yet.");
    }
  }

  // The line's view says how fresh its copy is and redraws when a refresh
  // brought new units.
  async function watchFleet() {
    try {
      fleet = await getJson("/api/fleet");
    } catch (e) {
      $("fleet-state").classList.add("down");
      $("fleet-state").textContent = "The line's view does not answer: " + e.message;
      return;
    }
    showFleet();
    if (fleet.units + "/" + fleet.lastUnitId !== drawnFrom) refresh();
  }

  async function start() {
    readUrl();
    // 200 on the line's view; a station answers 204.
    const res = await fetch("/api/fleet");
    if (res.status === 200) {
      fleet = await res.json();
      document.title = "quorin line dashboard: whole line";
      $("title").textContent = "Line dashboard: whole line";
      $("nav").hidden = true;  // no operator panel here
      showFleet();
      setInterval(watchFleet, Math.max(1000, fleet.refreshMs));
    } else {
      // One station has nothing to compare with: no empty chart either.
      $("compare-card").remove();
    }
    $("filters").addEventListener("submit", refresh);
    $("f-station").addEventListener("change", refresh);
    if (fleet) $("compare-value").addEventListener("change", refresh);
    refresh();
  }

  start();
})();
