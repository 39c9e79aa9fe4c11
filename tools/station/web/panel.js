// The operator panel: scan a serial number, watch the unit's steps, read
// the verdict, take the next unit. Everything that came from outside (a
// serial number, an engine reply, a step name) is put on the page with
// textContent only, never parsed as HTML.
"use strict";

(function () {
  const $ = (id) => document.getElementById(id);
  const snField = $("sn");
  const startButton = $("start");
  const abortButton = $("abort");
  const message = $("message");
  const stepBody = document.querySelector("#steps tbody");
  let sequenceSteps = [];  // [{phase, index, name, values}]
  let rows = new Map();    // "phase:index" -> row parts
  let currentId = null;

  function el(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }

  function seconds(a) {
    if (a.outcome === "SKIPPED" || a.endedMs === null || a.endedMs === undefined) return "";
    return ((a.endedMs - a.startedMs) / 1000).toFixed(1);
  }

  function limitsText(v) {
    if (v.low === null && v.high === null) return "";
    return " [" + (v.low === null ? "-inf" : v.low) + ", " + (v.high === null ? "inf" : v.high) + "]";
  }

  function valueNodes(values) {
    const frag = document.createDocumentFragment();
    values.forEach((v, i) => {
      if (i > 0) frag.append("; ");
      const span = el("span", v.pass ? "" : "value-fail",
        v.name + " = " + v.value + (v.unit ? " " + v.unit : "") + limitsText(v) + (v.pass ? "" : " ✗"));
      frag.append(span);
    });
    return frag;
  }

  function outcomeBadge(outcome) {
    return el("span", "outcome o-" + outcome, outcome === "pending" ? "–" : outcome);
  }

  // One row per step of the sequence, all pending.
  function resetRows() {
    stepBody.replaceChildren();
    rows = new Map();
    for (const s of sequenceSteps) addRow(s.phase, s.index, s.name);
  }

  function addRow(phase, index, name) {
    const tr = el("tr");
    const num = el("td", "num");
    num.append(el("span", "phase", phase), String(index));
    const nameCell = el("td", "step-name", name);
    const progress = el("span", "progress");
    nameCell.append(progress);
    const result = el("td");
    result.append(outcomeBadge("pending"));
    const secs = el("td", "num");
    const values = el("td", "values");
    tr.append(num, nameCell, result, secs, values);
    stepBody.append(tr);
    const row = { tr, nameCell, progress, result, secs, values };
    rows.set(phase + ":" + index, row);
    return row;
  }

  function applyStep(a) {
    let row = rows.get(a.phase + ":" + a.index);
    if (!row) row = addRow(a.phase, a.index, a.name);
    row.result.replaceChildren(outcomeBadge(a.outcome));
    if (a.attempt > 1) row.result.append(el("span", "phase", "attempt " + a.attempt));
    row.secs.textContent = seconds(a);
    row.values.replaceChildren(valueNodes(a.values || []));
    if (a.outcome !== "RUNNING" && a.outcome !== "PASS" && a.outcome !== "SKIPPED" && !(a.values || []).some((v) => !v.pass)) {
      row.values.append(el("span", "value-fail", a.reply === null ? "no reply" : a.reply));
    }
    row.progress.textContent = "";
    row.tr.classList.toggle("running", a.outcome === "RUNNING");
    if (a.outcome === "RUNNING") row.tr.scrollIntoView({ block: "nearest" });
  }

  function applyProgress(p) {
    const row = rows.get(p.phase + ":" + p.index);
    if (row) row.progress.textContent = p.text;
  }

  function showVerdict(word, detail, cls) {
    const box = $("verdict");
    box.className = "verdict " + cls;
    $("verdict-word").textContent = word;
    $("verdict-detail").textContent = detail;
  }

  function failingReason(unit) {
    if (unit.failedReason) return unit.failedReason;
    const last = [...unit.steps].reverse().find((s) => s.name === unit.failedStep && s.outcome !== "SKIPPED");
    if (!last) return "";
    const bad = (last.values || []).find((v) => !v.pass);
    if (bad) return bad.name + " = " + bad.value + (bad.unit ? " " + bad.unit : "") + " outside" + limitsText(bad);
    return last.reply === null ? "no reply" : last.reply;
  }

  function setRunning(running) {
    startButton.disabled = running;
    abortButton.disabled = !running;
  }

  function nextUnit() {
    snField.value = "";
    snField.focus();
  }

  function applyUnit(unit) {
    if (unit.id !== currentId) {
      currentId = unit.id;
      resetRows();
    }
    $("unit-sn").textContent = unit.sn;
    for (const s of unit.steps) applyStep(s);
    if (unit.verdict === null) {
      setRunning(true);
      showVerdict("RUNNING", unit.sn, "v-RUNNING");
      return;
    }
    setRunning(false);
    let detail = unit.sn;
    if (unit.verdict === "FAIL" || unit.verdict === "ERROR") {
      detail = unit.sn + (unit.failedStep !== null ? " at \"" + unit.failedStep + "\": " : ": ") + failingReason(unit);
    }
    showVerdict(unit.verdict, detail, "v-" + unit.verdict);
    const failing = [...unit.steps].reverse().find((s) => s.name === unit.failedStep && s.outcome !== "SKIPPED");
    if (failing) {
      const row = rows.get(failing.phase + ":" + failing.index);
      if (row) row.tr.scrollIntoView({ block: "center" });
    }
    loadRecent();
    nextUnit();
  }

  async function api(method, path, body) {
    const options = { method, headers: {} };
    if (body !== undefined) {
      options.headers["Content-Type"] = "application/json";
      options.body = JSON.stringify(body);
    }
    const res = await fetch(path, options);
    let data = null;
    if (res.status !== 204) {
      try { data = await res.json(); } catch (e) { data = null; }
    }
    return { status: res.status, data };
  }

  async function start(event) {
    event.preventDefault();
    message.textContent = "";
    const sn = snField.value.trim();
    if (sn === "") { snField.focus(); return; }
    try {
      const r = await api("POST", "/api/runs", { sn });
      if (r.status !== 202) message.textContent = (r.data && r.data.error) || "refused (" + r.status + ")";
    } catch (e) {
      message.textContent = "the station does not answer";
    }
    if (message.textContent !== "") snField.select();
  }

  async function abort() {
    message.textContent = "";
    const r = await api("POST", "/api/runs/current/abort");
    if (r.status !== 202) message.textContent = (r.data && r.data.error) || "refused (" + r.status + ")";
    snField.focus();
  }

  function when(ms) {
    const d = new Date(ms);
    const two = (n) => String(n).padStart(2, "0");
    return two(d.getHours()) + ":" + two(d.getMinutes());
  }

  async function loadRecent() {
    const r = await api("GET", "/api/units?limit=20");
    if (r.status !== 200 || !Array.isArray(r.data)) return;
    const list = $("recent");
    list.replaceChildren();
    for (const u of r.data) {
      const li = el("li");
      const b = el("button");
      b.type = "button";
      b.append(outcomeBadge(u.verdict === null ? "RUNNING" : u.verdict), el("span", "sn", u.sn), el("span", "when", when(u.startedMs)));
      b.addEventListener("click", () => openTraveller(u.id));
      li.append(b);
      list.append(li);
    }
  }

  async function openTraveller(id) {
    const r = await api("GET", "/api/units/" + encodeURIComponent(id));
    if (r.status !== 200) return;
    const u = r.data;
    $("traveller-title").textContent = "Unit " + u.id + ": " + u.sn;
    $("traveller-summary").textContent = (u.verdict || "not ended") + (u.failedStep !== null ? " at \"" + u.failedStep + "\"" : "") +
      " \u2014 " + u.sequence + " " + u.sequenceVersion + ", station " + u.station + ", operator " + u.operator + ", " + new Date(u.startedMs).toLocaleString();
    const body = document.querySelector("#traveller-steps tbody");
    body.replaceChildren();
    for (const s of u.steps) {
      const tr = el("tr");
      const result = el("td");
      result.append(outcomeBadge(s.outcome));
      const values = el("td");
      values.append(valueNodes(s.values));
      tr.append(el("td", "", s.phase), el("td", "num", s.index), el("td", "", s.name), el("td", "num", s.attempt), result,
        el("td", "num", s.outcome === "SKIPPED" ? "" : seconds(s)), el("td", "", s.reply === null ? "" : s.reply), values);
      body.append(tr);
    }
    $("traveller").showModal();
  }

  function connect() {
    const events = new EventSource("/api/events");
    events.addEventListener("open", () => { $("connection").hidden = true; });
    events.addEventListener("error", () => { $("connection").hidden = false; });
    events.addEventListener("unit", (e) => applyUnit(JSON.parse(e.data)));
    events.addEventListener("step", (e) => applyStep(JSON.parse(e.data)));
    events.addEventListener("progress", (e) => applyProgress(JSON.parse(e.data)));
  }

  async function init() {
    $("start-form").addEventListener("submit", start);
    abortButton.addEventListener("click", abort);
    $("traveller").addEventListener("close", () => snField.focus());
    const r = await api("GET", "/api/sequence");
    if (r.status === 200) {
      const s = r.data;
      $("sequence-name").textContent = s.name;
      $("sequence-version").textContent = s.version;
      $("station-name").textContent = s.station;
      $("operator-name").textContent = s.operator;
      sequenceSteps = s.steps;
      resetRows();
    }
    connect();
    loadRecent();
    snField.focus();
  }

  init();
})();
