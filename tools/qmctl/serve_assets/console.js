// console.js -- the KRQ console: polls the JSON API and draws the tables
// and plots.  Every name, body and log line reaches the page through
// textContent, never as markup; the page's policy forbids inline script.
"use strict";

const REFRESH_MS = 1500;
const HISTORY = 400;  // samples kept per queue: 10 minutes at REFRESH_MS
const WINDOW_MS = 600000;  // what the plot spans once the server has watched that long
// Samples further apart than this were not watched in between: the plot
// leaves a gap there rather than drawing a line through time nobody saw.
const GAP_MS = 5 * REFRESH_MS;
// The right axis reaches at least this, so a queue at rest shows flat
// lines at 0 rather than a scale of nothing.
const MIN_RATE_AXIS = 1;

const state = {
  token: sessionStorage.getItem("krq-token") || "",
  rows: new Map(),      // key -> {tr, cells}
  qmgrRows: new Map(),  // name -> {tr, cells}
  history: new Map(),   // key -> [{t, depth, put, got}]
  rates: new Map(),     // key -> {put, got}
  order: "",
  updates: 0,
  route: null,
  browsed: "",
  watchedSince: new Map(),  // key -> when the server started watching (ms), from its history
  historyLoaded: "",        // key whose server history has been merged in
};

const $ = (id) => document.getElementById(id);
const key = (qmgr, queue) => qmgr + "\u0000" + queue;
const enc = encodeURIComponent;

// A GET or POST of the API; resolves to the parsed JSON, rejects with the
// server's error object (reason, reason_name) or a network error.
async function api(path, options = {}) {
  const headers = {};
  if (state.token) headers.Authorization = "Bearer " + state.token;
  const res = await fetch(path, { ...options, headers, cache: "no-store" });
  let body = null;
  try { body = await res.json(); } catch (e) { body = null; }
  if (!res.ok) {
    const err = new Error(body && body.error ? body.error : "HTTP " + res.status);
    err.status = res.status;
    err.reason = body ? body.reason : 0;
    err.reasonName = body ? body.reason_name : "";
    throw err;
  }
  return body;
}

function describe(err) {
  return err.reason ? `${err.message} (${err.reason} ${err.reasonName})` : err.message;
}

function setStatus(text, bad) {
  const s = $("status");
  s.textContent = text;
  s.classList.toggle("bad", !!bad);
}

function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = text;
  if (cls) e.className = cls;
  return e;
}

function link(text, href) {
  const a = el("a", text);
  a.href = href;
  return a;
}

function setCell(cell, text) {
  const t = String(text);
  if (cell.textContent !== t) cell.textContent = t;
}

function fmtRate(r) { return r === undefined ? "" : r.toFixed(r < 10 ? 1 : 0); }
function fmtAge(a) { return a === null || a === undefined ? "" : a.toFixed(a < 10 ? 1 : 0); }

// A sample following `prev` (or none), with its rates worked out from the
// counts; rates stay 0 across a gap, whose average would be a guess.
function sample(prev, t, depth, putTotal, gotTotal) {
  let put = 0, got = 0;
  if (prev && t > prev.t && t - prev.t <= GAP_MS) {
    const dt = (t - prev.t) / 1000;
    put = Math.max(0, (putTotal - prev.putTotal) / dt);
    got = Math.max(0, (gotTotal - prev.gotTotal) / dt);
  }
  return { t, depth, put, got, putTotal, gotTotal, afterGap: !!prev && t - prev.t > GAP_MS };
}

// Adds the sample to the queue's history and works out its rates.
function record(qmgr, q, t) {
  const k = key(qmgr, q.name);
  let h = state.history.get(k);
  if (!h) { h = []; state.history.set(k, h); }
  const prev = h.length ? h[h.length - 1] : null;
  if (prev && t <= prev.t) return;
  const s = sample(prev, t, q.depth, q.put_total, q.got_total);
  if (prev) state.rates.set(k, { put: s.put, got: s.got });
  h.push(s);
  if (h.length > HISTORY) h.splice(0, h.length - HISTORY);
}

// Puts the server's samples of the queue ahead of those this page took
// itself, so that a page opened now plots the minutes before it.
async function loadHistory(qmgr, queue) {
  const k = key(qmgr, queue);
  let data;
  try {
    data = await api(`/api/v1/qmgrs/${enc(qmgr)}/queues/${enc(queue)}/history`);
  } catch (err) {
    return;  // the plot goes on with the page's own samples
  }
  if (!showing(k)) return;
  state.historyLoaded = k;
  if (data.watched_since_ms) state.watchedSince.set(k, data.watched_since_ms);
  const rows = data.samples.map(([t, depth, putTotal, gotTotal]) => ({ t, depth, putTotal, gotTotal }));
  for (const s of state.history.get(k) || []) rows.push(s);
  rows.sort((a, b) => a.t - b.t);
  const merged = [];
  for (const r of rows) {
    const prev = merged.length ? merged[merged.length - 1] : null;
    if (prev && r.t === prev.t) continue;
    merged.push(sample(prev, r.t, r.depth, r.putTotal, r.gotTotal));
  }
  state.history.set(k, merged.slice(-HISTORY));
}

function queueRow(qmgr, name) {
  const tr = document.createElement("tr");
  const cells = [];
  for (let i = 0; i < 11; i++) {
    const td = el("td", "", i >= 2 && i <= 8 ? "n" : undefined);
    tr.appendChild(td);
    cells.push(td);
  }
  cells[0].textContent = qmgr;
  cells[1].appendChild(link(name, `#/q/${enc(qmgr)}/${enc(name)}`));
  tr.dataset.name = (qmgr + " " + name).toLowerCase();
  return { tr, cells };
}

function qmgrRow(name) {
  const tr = document.createElement("tr");
  const cells = [];
  for (let i = 0; i < 8; i++) {
    const td = el("td", "", i >= 3 && i <= 6 ? "n" : undefined);
    tr.appendChild(td);
    cells.push(td);
  }
  cells[0].textContent = name;
  cells[7].appendChild(link("errors", `#/errors/${enc(name)}`));
  cells[7].appendChild(document.createTextNode(" "));
  cells[7].appendChild(link("connections", `#/connections/${enc(name)}`));
  return { tr, cells };
}

function applyFilter() {
  const f = $("filter").value.trim().toLowerCase();
  let shown = 0;
  for (const { tr } of state.rows.values()) {
    const hide = f !== "" && !tr.dataset.name.includes(f);
    if (tr.hidden !== hide) tr.hidden = hide;
    if (!hide) shown++;
  }
  $("shown").textContent = `${shown} of ${state.rows.size} queues`;
}

// Brings both tables in line with one answer of /api/v1/queues, touching
// only the cells whose text changed.
function renderOverview(data) {
  const seen = new Set();
  const seenQmgrs = new Set();
  const order = [];
  for (const qm of data.qmgrs) {
    seenQmgrs.add(qm.name);
    let r = state.qmgrRows.get(qm.name);
    if (!r) {
      r = qmgrRow(qm.name);
      state.qmgrRows.set(qm.name, r);
      $("qmgrs").tBodies[0].appendChild(r.tr);
    }
    r.tr.classList.toggle("down", !qm.up);
    setCell(r.cells[1], qm.up ? qm.state : "unavailable: " + describe(
        Object.assign(new Error(qm.error.error), { reason: qm.error.reason, reasonName: qm.error.reason_name })));
    setCell(r.cells[2], qm.store || "");
    setCell(r.cells[3], qm.up ? qm.connections : "");
    setCell(r.cells[4], qm.up ? qm.queues.length : "");
    setCell(r.cells[5], qm.up && qm.set_aside >= 0 ? qm.set_aside : "");
    setCell(r.cells[6], qm.up ? qm.error_log_entries : "");
    for (const q of qm.queues) {
      const k = key(qm.name, q.name);
      seen.add(k);
      order.push(k);
      record(qm.name, q, qm.at_ms);
      let row = state.rows.get(k);
      if (!row) {
        row = queueRow(qm.name, q.name);
        state.rows.set(k, row);
      }
      const rate = state.rates.get(k) || {};
      const c = row.cells;
      setCell(c[2], q.depth);
      setCell(c[3], q.uncommitted);
      setCell(c[4], fmtRate(rate.put));
      setCell(c[5], fmtRate(rate.got));
      setCell(c[6], fmtAge(q.oldest_age_seconds));
      setCell(c[7], q.open_input);
      setCell(c[8], q.open_output);
      setCell(c[9], q.put);
      setCell(c[10], q.get);
    }
  }
  for (const [name, r] of state.qmgrRows) {
    if (!seenQmgrs.has(name)) { r.tr.remove(); state.qmgrRows.delete(name); }
  }
  for (const [k, r] of state.rows) {
    if (!seen.has(k)) { r.tr.remove(); state.rows.delete(k); state.history.delete(k); }
  }
  const joined = order.join("\u0001");
  if (joined !== state.order) {
    // Only when queues came or went: the rows are put in order once.
    const frag = document.createDocumentFragment();
    for (const k of order) frag.appendChild(state.rows.get(k).tr);
    $("queues").tBodies[0].appendChild(frag);
    state.order = joined;
  }
  applyFilter();
}

// Depth (left scale) and put/got rates (right scale) of one queue.
function drawPlot(k) {
  const canvas = $("plot");
  const ctx = canvas.getContext("2d");
  // The right margin is wider: it holds the rate scale with its unit.
  const w = canvas.width, h = canvas.height, pad = 40, padR = 70;
  ctx.clearRect(0, 0, w, h);
  const hist = state.history.get(k) || [];
  ctx.strokeStyle = "#c9ced4";
  ctx.strokeRect(pad, 10, w - pad - padR, h - 40);
  ctx.fillStyle = "#5b6570";
  ctx.font = "11px sans-serif";
  if (hist.length === 0) {
    ctx.fillText("no samples yet", pad + 10, 30);
    canvas.dataset.points = "0";
    $("plot-span").textContent = "";
    return;
  }
  const t1 = hist[hist.length - 1].t;
  const start = hist.find((s) => s.t >= t1 - WINDOW_MS) || hist[hist.length - 1];
  const shown = hist.filter((s) => s.t >= start.t);
  const t0 = Math.min(start.t, t1 - 60000);
  const maxDepth = Math.max(1, ...shown.map((s) => s.depth));
  const peakRate = Math.max(0, ...shown.map((s) => Math.max(s.put, s.got)));
  const maxRate = Math.max(MIN_RATE_AXIS, peakRate);
  const x = (t) => pad + ((t - t0) / (t1 - t0 || 1)) * (w - pad - padR);
  const line = (value, max, color) => {
    ctx.strokeStyle = color;
    ctx.lineWidth = 2;
    ctx.beginPath();
    shown.forEach((s, i) => {
      const y = 10 + (h - 40) * (1 - value(s) / max);
      if (i === 0 || s.afterGap) ctx.moveTo(x(s.t), y); else ctx.lineTo(x(s.t), y);
    });
    ctx.stroke();
  };
  line((s) => s.depth, maxDepth, "#2b6cb0");
  line((s) => s.put, maxRate, "#2f855a");
  line((s) => s.got, maxRate, "#c05621");
  ctx.fillStyle = "#5b6570";
  ctx.fillText(String(maxDepth), 2, 18);
  ctx.fillText("0", 2, h - 30);
  ctx.textAlign = "right";
  ctx.textAlign = "left";
  ctx.fillText(fmtAxisRate(maxRate) + " msg/s", w - padR + 4, 18);
  ctx.fillText("0 msg/s", w - padR + 4, h - 30);
  const span = Math.round((t1 - t0) / 1000);
  ctx.fillText(span >= 120 ? `${Math.round(span / 60)} min ago` : `${span} s ago`, pad, h - 12);
  ctx.textAlign = "right";
  ctx.fillText("now", w - padR, h - 12);
  ctx.textAlign = "left";
  canvas.dataset.points = String(shown.length);
  // Says what the plot covers: the server keeps samples only while it is
  // asked, so a short history means it has not been watched for long.
  const since = state.watchedSince.get(k);
  const covered = t1 - start.t;
  let text;
  if (covered >= WINDOW_MS - 2 * REFRESH_MS) text = "over the last 10 minutes";
  else if (since && since <= start.t + REFRESH_MS)
    text = `over the last ${fmtSpan(covered)}, since the server started watching`;
  else text = `over the last ${fmtSpan(covered)}, sampled in this page`;
  if (shown.some((s) => s.afterGap)) text += "; gaps where nobody watched";
  if (peakRate === 0) text += "; no puts or gets in this time";
  $("plot-span").textContent = text;
}

function fmtAxisRate(r) { return r < 10 ? r.toFixed(1) : String(Math.round(r)); }
function fmtSpan(ms) {
  const s = Math.round(ms / 1000);
  return s >= 120 ? `${Math.round(s / 60)} minutes` : `${s} s`;
}

// A body as text when it is printable UTF-8, else as a hex dump.
function bodyText(base64) {
  const raw = atob(base64);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  try {
    const text = new TextDecoder("utf-8", { fatal: true }).decode(bytes);
    if (!/[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f]/.test(text)) return { text, hex: false };
  } catch (e) { /* not UTF-8: hex below */ }
  const lines = [];
  for (let off = 0; off < bytes.length; off += 16) {
    const chunk = bytes.slice(off, off + 16);
    const hex = Array.from(chunk, (b) => b.toString(16).padStart(2, "0")).join(" ");
    const ascii = Array.from(chunk, (b) => (b >= 32 && b < 127 ? String.fromCharCode(b) : ".")).join("");
    lines.push(off.toString(16).padStart(8, "0") + "  " + hex.padEnd(48) + "  " + ascii);
  }
  return { text: lines.join("\n"), hex: true };
}

async function browse(qmgr, queue) {
  const box = $("messages");
  try {
    const data = await api(`/api/v1/qmgrs/${enc(qmgr)}/queues/${enc(queue)}/messages?limit=20`);
    box.replaceChildren();
    if (data.messages.length === 0) box.appendChild(el("p", "The queue is empty.", "note"));
    data.messages.forEach((m, i) => {
      const div = el("div", undefined, "message");
      const b = bodyText(m.Data);
      const head = `#${i + 1}  ${m.PutDate} ${m.PutTime}  format ${m.Format || "(none)"}  ` +
        `priority ${m.Priority}  ${m.DataLength} bytes${m.Truncated ? " (first " + data.body_limit + " shown)" : ""}` +
        `${b.hex ? "  hex" : ""}  msgid ${m.MsgId}  from ${m.PutApplName}`;
      div.appendChild(el("div", head));
      div.appendChild(el("pre", b.text, "body"));
      box.appendChild(div);
    });
  } catch (err) {
    box.replaceChildren(el("p", "Cannot browse: " + describe(err), "error"));
  }
}

// What the queue page calls each key of the queue's details; a key not
// here (one a newer server adds) is shown as it is.
const ATTRIBUTE_LABELS = {
  depth: "Depth",
  uncommitted: "Uncommitted messages",
  max_depth: "Max depth",
  put_total: "Messages put (total)",
  got_total: "Messages got (total)",
  oldest_age_seconds: "Oldest message age (s)",
  open_input: "Open for input (handles)",
  open_output: "Open for output (handles)",
  put: "Puts",
  get: "Gets",
  max_msg_length: "Max message length (bytes)",
  share: "Shared input",
  default_priority: "Default priority",
  default_persistence: "Default persistence",
  trigger: "Triggering",
  trigger_type: "Trigger type",
  initq: "Initiation queue",
  process: "Process",
  trigger_data: "Trigger data",
  trigger_problem: "Trigger problem",
};

// Whether the page still shows queue `k`: an answer that arrives after
// the operator moved to another queue must not be drawn over it.
function showing(k) {
  const r = state.route;
  return r.page === "queue" && key(r.qmgr, r.queue) === k;
}

async function refreshQueuePage(qmgr, queue) {
  const k = key(qmgr, queue);
  if (state.historyLoaded !== k) await loadHistory(qmgr, queue);
  if (!showing(k)) return;
  try {
    const q = await api(`/api/v1/qmgrs/${enc(qmgr)}/queues/${enc(queue)}`);
    if (!showing(k)) return;
    $("queue-error").textContent = "";
    const body = $("attributes").tBodies[0];
    body.replaceChildren();
    for (const [name, value] of Object.entries(q)) {
      if (name === "qmgr" || name === "name" || name === "at_ms") continue;
      const tr = document.createElement("tr");
      const th = el("th", ATTRIBUTE_LABELS[name] || name);
      th.title = name;  // the API's key, for whoever scripts against it
      tr.appendChild(th);
      const text = value === null ? "" : value === true ? "yes" : value === false ? "no" : String(value);
      tr.appendChild(el("td", text));
      body.appendChild(tr);
    }
  } catch (err) {
    if (!showing(k)) return;
    $("queue-error").textContent = describe(err);
  }
  drawPlot(k);
}

async function refreshErrors(qmgr) {
  try {
    const data = await api(`/api/v1/qmgrs/${enc(qmgr)}/errors?lines=200`);
    $("errors-error").textContent = "";
    $("error-lines").textContent = data.lines.length ? data.lines.join("\n") : "(the log is empty)";
  } catch (err) {
    $("errors-error").textContent = describe(err);
  }
}

async function refreshConnections(qmgr) {
  try {
    const data = await api(`/api/v1/qmgrs/${enc(qmgr)}/connections`);
    $("connections-error").textContent = "";
    $("connection-count").textContent = `${data.connections} live MQI connections`;
    const list = $("connection-list").tBodies[0];
    list.replaceChildren();
    for (const c of data.list) {
      const tr = document.createElement("tr");
      tr.appendChild(el("td", String(c.pid), "n"));
      tr.appendChild(el("td", c.program));
      tr.appendChild(el("td", c.host));
      tr.appendChild(el("td", new Date(c.since_ms).toLocaleString()));
      const opens = c.queues.map((q) =>
        `${q.name} (${[q.input ? "input" : "", q.output ? "output" : ""].filter(Boolean).join(", ")})`);
      tr.appendChild(el("td", opens.join("; ")));
      list.appendChild(tr);
    }
    const body = $("open-queues").tBodies[0];
    body.replaceChildren();
    for (const q of data.open_queues) {
      const tr = document.createElement("tr");
      tr.appendChild(el("td", q.name));
      tr.appendChild(el("td", String(q.open_input), "n"));
      tr.appendChild(el("td", String(q.open_output), "n"));
      body.appendChild(tr);
    }
  } catch (err) {
    $("connections-error").textContent = describe(err);
  }
}

function parseRoute() {
  const parts = location.hash.replace(/^#\/?/, "").split("/").map(decodeURIComponent);
  if (parts[0] === "q" && parts.length === 3) return { page: "queue", qmgr: parts[1], queue: parts[2] };
  if (parts[0] === "errors" && parts.length === 2) return { page: "errors", qmgr: parts[1] };
  if (parts[0] === "connections" && parts.length === 2) return { page: "connections", qmgr: parts[1] };
  return { page: "overview" };
}

function show(route) {
  state.route = route;
  $("overview").hidden = route.page !== "overview";
  $("queue-page").hidden = route.page !== "queue";
  $("errors-page").hidden = route.page !== "errors";
  $("connections-page").hidden = route.page !== "connections";
  if (route.page === "queue") {
    $("queue-title").textContent = `Queue ${route.queue} on ${route.qmgr}`;
    const k = key(route.qmgr, route.queue);
    if (state.browsed !== k) {
      state.browsed = k;
      state.historyLoaded = "";
      // Nothing of the queue shown before stays under this one's title.
      $("attributes").tBodies[0].replaceChildren();
      $("messages").replaceChildren();
      browse(route.qmgr, route.queue);
    }
  } else {
    state.browsed = "";
  }
  if (route.page === "errors") $("errors-title").textContent = `Error log of ${route.qmgr}`;
  if (route.page === "connections") $("connections-title").textContent = `Connections of ${route.qmgr}`;
}

async function tick() {
  try {
    const data = await api("/api/v1/queues");
    renderOverview(data);
    const r = state.route;
    if (r.page === "queue") await refreshQueuePage(r.qmgr, r.queue);
    if (r.page === "errors") await refreshErrors(r.qmgr);
    if (r.page === "connections") await refreshConnections(r.qmgr);
    state.updates++;
    document.body.dataset.updates = String(state.updates);
    setStatus("updated " + new Date().toLocaleTimeString(), false);
  } catch (err) {
    setStatus(describe(err), true);
    if (err.status === 401) $("token-form").hidden = false;
  }
  setTimeout(tick, REFRESH_MS);
}

async function start() {
  try {
    const server = await api("/api/v1/server");
    if (server.token_required && !state.token) $("token-form").hidden = false;
  } catch (err) {
    setStatus(describe(err), true);
  }
  $("token-form").addEventListener("submit", (e) => {
    e.preventDefault();
    state.token = $("token").value.trim();
    sessionStorage.setItem("krq-token", state.token);
    $("token-form").hidden = true;
  });
  $("filter").addEventListener("input", applyFilter);
  $("browse-again").addEventListener("click", () => {
    if (state.route.page === "queue") browse(state.route.qmgr, state.route.queue);
  });
  window.addEventListener("hashchange", () => { show(parseRoute()); });
  show(parseRoute());
  tick();
}

start();
