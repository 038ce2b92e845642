// The station's dashboard: state from the event stream (a snapshot first,
// then every change), records and yield re-read when a run ends. No
// polling: the one timer only moves the elapsed times on the page.
"use strict";

const token = new URLSearchParams(location.search).get("token");
const ports = new Map();  // port -> {view, element}
let stream = null;
let recordsTimer = null;

function withToken(path, params) {
  const q = new URLSearchParams(params || {});
  if (token) q.set("token", token);
  const text = q.toString();
  return text ? path + "?" + text : path;
}

// The station reads its records for a few requests at a time and asks the
// others to come back (503, Retry-After): many pages refresh together when
// a run ends, so each waits its turn, a little apart from the others.
async function getJson(path, params) {
  for (let attempt = 1; ; attempt++) {
    const response = await fetch(withToken(path, params), { cache: "no-store" });
    if (response.status === 503 && response.headers.has("Retry-After") && attempt < 6) {
      const seconds = Number(response.headers.get("Retry-After")) || 1;
      await new Promise((done) => setTimeout(done, (seconds + Math.random()) * 1000));
      continue;
    }
    if (!response.ok) throw new Error(path + ": " + response.status);
    return response.json();
  }
}

function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;  // never markup: texts come from terminals
  return e;
}

function elapsed(ms) {
  const s = Math.max(0, Math.floor(ms / 1000));
  return Math.floor(s / 60) + ":" + String(s % 60).padStart(2, "0");
}

function passed(result) {
  return result.startsWith("done") || result.startsWith("bootloader_updated");
}

// The colour: the state, and for a terminal whose run is over, its result.
function look(v) {
  if (v.state === "attached" || (v.state === "empty" && v.last_result)) {
    if (v.last_result) return passed(v.last_result) ? "passed" : "failed";
  }
  return v.state;
}

function tile(port) {
  let t = ports.get(port);
  if (t) return t;
  const e = el("div", "tile");
  e.id = "port-" + port;
  const head = el("div", "head");
  head.append(el("span", "port", "port " + port), el("span", "serial"));
  const bar = el("div", "bar");
  bar.append(el("div", "fill"));
  const line1 = el("div", "line");
  line1.append(el("span", "state"), el("span", "percent"));
  const line2 = el("div", "line");
  line2.append(el("span", "image"), el("span", "elapsed"));
  e.append(head, bar, line1, line2, el("p", "failure"));
  t = { view: null, element: e };
  ports.set(port, t);
  const box = document.getElementById("ports");
  box.querySelector(".none")?.remove();
  // In port order.
  const after = [...box.children].find((c) => Number(c.id.slice(5)) > port);
  box.insertBefore(e, after || null);
  return t;
}

function showPort(v) {
  const t = tile(v.port);
  t.view = v;
  const e = t.element;
  e.className = "tile " + look(v);
  e.dataset.state = v.state;
  e.querySelector(".serial").textContent = v.serial;
  e.querySelector(".state").textContent = v.state;
  const fill = e.querySelector(".fill");
  const percent = v.percent >= 0 ? Math.min(100, v.percent) : (v.state === "flashing" ? 0 : -1);
  fill.style.width = (percent >= 0 ? percent : (look(v) === "passed" ? 100 : 0)) + "%";
  fill.dataset.percent = String(v.percent);
  e.querySelector(".percent").textContent = v.percent >= 0 ? v.percent + "%" : "";
  e.querySelector(".image").textContent = v.image ? "image " + v.image : "";
  e.querySelector(".elapsed").textContent = v.started_ms ? elapsed(Date.now() - v.started_ms) : "";
  let failure = v.failure_text || v.reason || "";
  if (!failure && v.last_result && !passed(v.last_result) && v.state !== "flashing") failure = v.last_result;
  e.querySelector(".failure").textContent = failure;
}

// Trouble only when the line's database cannot take the runs now: the text
// is the store's own ("PostgreSQL connected, 3 runs sent"), the state word
// is what to go by.
function showRecords(text, state) {
  const e = document.getElementById("records-status");
  e.textContent = "records: " + text;
  e.className = state === "unreachable" ? "trouble" : "";
  e.dataset.state = state;
}

// Runs the station's own file has not taken yet: trouble until none waits.
function showPending(count, text) {
  const e = document.getElementById("records-pending");
  e.textContent = count > 0 ? text : "";
  e.className = count > 0 ? "trouble" : "";
  e.dataset.pending = String(count);
}

function showLink(up, text) {
  const e = document.getElementById("link");
  e.textContent = text;
  e.className = up ? "link-up" : "link-down";
}

async function refreshUnits() {
  const data = await getJson("/api/units", { since: "24h", limit: "50" });
  const body = document.querySelector("#units tbody");
  body.replaceChildren();
  for (const u of data.units.slice().reverse()) {
    const row = el("tr");
    const packages = u.packages.map((p) => p.slot + ":" + p.group + ":" + p.version).join("; ");
    row.append(el("td", "", String(u.id)), el("td", "", String(u.port)), el("td", "serial", u.serial),
               el("td", "result-" + u.result, u.result), el("td", "", u.started_at.slice(0, 19).replace("T", " ")),
               el("td", "", (u.duration_ms / 1000).toFixed(1)), el("td", "", u.failure_text || packages));
    body.append(row);
  }
}

async function refreshYield() {
  const data = await getJson("/api/yield", { by: "hour" });
  document.getElementById("yield-summary").textContent =
      "first-pass yield: " + data.passed + " of " + data.units + " terminals (" +
      data.yield.toFixed(1) + "%), " + data.runs + " runs";
  const svg = document.getElementById("yield-chart");
  const ns = "http://www.w3.org/2000/svg";
  svg.replaceChildren();
  const width = 24 * 30, height = 140, top = 10, base = 120;
  svg.setAttribute("viewBox", "0 0 " + width + " " + height);
  const byHour = new Map(data.groups.map((g) => [Number(g.key.slice(11, 13)), g]));
  const most = Math.max(1, ...data.groups.map((g) => g.units));
  for (let h = 0; h < 24; h++) {
    const x = h * 30 + 4;
    const g = byHour.get(h);
    if (g) {
      for (const [cls, n] of [["bar-units", g.units], ["bar-passed", g.passed]]) {
        const r = document.createElementNS(ns, "rect");
        const tall = (base - top) * n / most;
        r.setAttribute("class", cls);
        r.setAttribute("x", x);
        r.setAttribute("width", 22);
        r.setAttribute("y", base - tall);
        r.setAttribute("height", tall);
        r.dataset.hour = h;
        r.dataset.count = n;
        const title = document.createElementNS(ns, "title");
        title.textContent = g.key + ": " + g.passed + " of " + g.units + " passed";
        r.append(title);
        svg.append(r);
      }
    }
    const label = document.createElementNS(ns, "text");
    label.setAttribute("x", x + 4);
    label.setAttribute("y", base + 14);
    label.textContent = String(h).padStart(2, "0");
    svg.append(label);
  }
}

// Runs end in bursts: the records are read again once the burst is over.
function refreshRecords(delay) {
  clearTimeout(recordsTimer);
  recordsTimer = setTimeout(() => {
    Promise.all([refreshUnits(), refreshYield()]).catch((err) => showLink(false, String(err)));
  }, delay);
}

function onMessage(message) {
  const e = JSON.parse(message.data);
  switch (e.event) {
    case "snapshot":
      document.getElementById("caption").textContent = e.caption || "Hollowstave station";
      document.title = (e.caption || "Hollowstave") + " - station";
      // The station may have restarted: only what it says now holds.
      ports.clear();
      document.getElementById("ports").replaceChildren(el("p", "none", "No terminal seen yet."));
      for (const v of e.ports) showPort(v);
      showRecords(e.records, e.records_state);
      showPending(e.records_pending, e.records_pending_text);
      refreshRecords(0);
      break;
    case "port":
      showPort(e);
      break;
    case "records":
      // The stream also passes on the station's own "records" event (its
      // text and counts, as run --json prints it); the dashboard's carries
      // the state.
      if (e.records_state) showRecords(e.records, e.records_state);
      break;
    case "records_pending":
      showPending(e.pending, e.text);
      break;
    case "ended":
    case "recorded":
      refreshRecords(200);
      break;
    case "stopping":
      showLink(true, "stopping");
      break;
  }
}

// EventSource reconnects by itself after a lost connection; after an
// answer that is not a stream (the station restarting, 503) it gives up,
// so a new one is opened a little later.
function connect() {
  stream = new EventSource(withToken("/api/events"));
  stream.onopen = () => showLink(true, "live");
  stream.onmessage = onMessage;
  stream.onerror = () => {
    showLink(false, "reconnecting");
    if (stream.readyState === EventSource.CLOSED) setTimeout(connect, 2000);
  };
}

setInterval(() => {
  for (const { view, element } of ports.values()) {
    if (view && view.started_ms) {
      element.querySelector(".elapsed").textContent = elapsed(Date.now() - view.started_ms);
    }
  }
}, 1000);

connect();
