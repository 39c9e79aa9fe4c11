// The line dashboard: unit yield per day, the failure Pareto, an I-MR
// control chart per measured value and the values that drift, all from the
// station's JSON API. Texts from the store go on the page with textContent
// only; Chart.js draws them on canvases.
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

  function el(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }

  function pad(n) { return String(n).padStart(2, "0"); }
  function dateKey(d) { return d.getFullYear() + "-" + pad(d.getMonth() + 1) + "-" + pad(d.getDate()); }

  // The filters as query text; "To" includes its whole day.
  function filterQuery() {
    const q = new URLSearchParams();
    const sequence = $("f-sequence").value.trim();
    const station = $("f-station").value.trim();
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

  function drift(spc) {
    return spc.points.slice(-8).some((p) => p.flag !== null);
  }

  async function refresh(event) {
    if (event) event.preventDefault();
    charts.splice(0).forEach((c) => c.destroy());
    $("spc").replaceChildren();
    $("drift").replaceChildren();
    $("status").textContent = typeof Chart === "undefined" ? "Charts are not available (chart.js missing); tables only." : "";
    const q = filterQuery();
    try {
      const byDay = new URLSearchParams(q);
      byDay.set("by", "day");
      const byStep = new URLSearchParams(q);
      byStep.set("by", "step");
      const [days, pareto, sequence] = await Promise.all([
        getJson("/api/yield?" + byDay), getJson("/api/yield?" + byStep), getJson("/api/sequence")]);
      drawYield(days);
      drawPareto(pareto);
      if (days.length === 0) $("status").textContent = "No units recorded yet in this range: the charts stay empty.";
      const names = [];
      for (const s of sequence.steps) for (const v of s.values) if (!names.includes(v.name)) names.push(v.name);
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
      $("status").textContent = "The station did not answer: " + e.message;
    }
  }

  $("filters").addEventListener("submit", refresh);
  refresh();
})();
