// console.js -- the KRQ console: polls the JSON API and draws the tables
// and plots.  Every name, body and log line reaches the page through
// textContent, never as markup; the page's policy forbids inline script.
"use strict";

const REFRESH_MS = 1500;
const HISTORY = 400;  // samples kept per queue: 10 minutes at REFRESH_MS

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

// Adds the sample to the queue's history and works out its rates.
function record(qmgr, q, t) {
  const k = key(qmgr, q.name);
  let h = state.history.get(k);
  if (!h) { h = []; state.history.set(k, h); }
  const prev = h.length ? h[h.length - 1] : null;
  if (prev && prev.t === t) return;
  let put = 0, got = 0;
  if (prev && t > prev.t) {
    const dt = (t - prev.t) / 1000;
    put = Math.max(0, (q.put_total - prev.putTotal) / dt);
    got = Math.max(0, (q.got_total - prev.gotTotal) / dt);
    state.rates.set(k, { put, got });
  }
  h.push({ t, depth: q.depth, put, got, putTotal: q.put_total, gotTotal: q.got_total });
  if (h.length > HISTORY) h.splice(0, h.length - HISTORY);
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
  const w = canvas.width, h = canvas.height, pad = 40;
  ctx.clearRect(0, 0, w, h);
  const hist = state.history.get(k) || [];
  ctx.strokeStyle = "#c9ced4";
  ctx.strokeRect(pad, 10, w - 2 * pad, h - 40);
  ctx.fillStyle = "#5b6570";
  ctx.font = "11px sans-serif";
  if (hist.length === 0) {
    ctx.fillText("no samples yet", pad + 10, 30);
    canvas.dataset.points = "0";
    return;
  }
  const t1 = hist[hist.length - 1].t, t0 = Math.min(hist[0].t, t1 - 60000);
  const maxDepth = Math.max(1, ...hist.map((s) => s.depth));
  const maxRate = Math.max(1, ...hist.map((s) => Math.max(s.put, s.got)));
  const x = (t) => pad + ((t - t0) / (t1 - t0 || 1)) * (w - 2 * pad);
  const line = (value, max, color) => {
    ctx.strokeStyle = color;
    ctx.lineWidth = 2;
    ctx.beginPath();
    hist.forEach((s, i) => {
      const y = 10 + (h - 40) * (1 - value(s) / max);
      if (i === 0) ctx.moveTo(x(s.t), y); else ctx.lineTo(x(s.t), y);
    });
    ctx.stroke();
  };
  line((s) => s.depth, maxDepth, "#2b6cb0");
  line((s) => s.put, maxRate, "#2f855a");
  line((s) => s.got, maxRate, "#c05621");
  ctx.fillStyle = "#5b6570";
  ctx.fillText(String(maxDepth), 2, 18);
  ctx.fillText("0", 2, h - 30);
  ctx.fillText(maxRate.toFixed(1) + "/s", w - pad + 2, 18);
  ctx.fillText(`${Math.round((t1 - t0) / 1000)} s`, pad, h - 12);
  ctx.fillText("now", w - pad - 20, h - 12);
  canvas.dataset.points = String(hist.length);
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

async function refreshQueuePage(qmgr, queue) {
  try {
    const q = await api(`/api/v1/qmgrs/${enc(qmgr)}/queues/${enc(queue)}`);
    $("queue-error").textContent = "";
    const body = $("attributes").tBodies[0];
    body.replaceChildren();
    for (const [name, value] of Object.entries(q)) {
      if (name === "qmgr" || name === "name" || name === "at_ms") continue;
      const tr = document.createElement("tr");
      tr.appendChild(el("th", name));
      tr.appendChild(el("td", value === null ? "" : String(value)));
      body.appendChild(tr);
    }
  } catch (err) {
    $("queue-error").textContent = describe(err);
  }
  drawPlot(key(qmgr, queue));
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
