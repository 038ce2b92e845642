// The station's dashboard: state from the event stream (a snapshot first,
// then every change), records and yield re-read when a run ends. No
// polling: the one timer only moves the clocks and fades old results.
// Every text from a terminal goes in as textContent, never as markup.
"use strict";

const token = new URLSearchParams(location.search).get("token");
const ports = new Map();  // port -> {view, element}
const station = { offsetMinutes: 0, fadeMinutes: 30, refused: [], powerCycles: new Map(),
                  records: {}, pending: {}, mes: { text: "none", state: "none" }, alerts: new Map(),
                  deferred: new Map(), packageChange: null, lastLive: 0, labels: false };
let advice = [];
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

// Times as the station's clock reads them, wherever the browser is.
function stationDate(ms) {
  return new Date(ms + station.offsetMinutes * 60000);
}
function clockTime(ms, seconds) {
  return stationDate(ms).toISOString().slice(11, seconds ? 19 : 16);
}
function zoneName() {
  const m = Math.abs(station.offsetMinutes);
  return "UTC" + (station.offsetMinutes < 0 ? "-" : "+") + String(Math.floor(m / 60)).padStart(2, "0") +
         ":" + String(m % 60).padStart(2, "0");
}
// Seconds since the station's midnight: "today" for the records' since=.
function sinceMidnight() {
  const d = stationDate(Date.now());
  return (d.getUTCHours() * 3600 + d.getUTCMinutes() * 60 + d.getUTCSeconds()) + "s";
}

function passed(result) {
  return result.startsWith("done") || result.startsWith("bootloader_updated");
}

function running(v) {
  return v.state === "flashing" || v.state === "stuck";
}

// The one big word of a tile, read from across the line; the colour only
// repeats it.
function word(v) {
  switch (v.state) {
    case "flashing": return "FLASHING";
    case "stuck": return "STUCK";
    case "waiting": return "WAITING";
    case "queued": return "WAITING";
    case "no_firmware": return "NO FIRMWARE";
  }
  if (v.second_run) return "WAITING";
  if (v.last_result) return passed(v.last_result) ? "PASS" : "FAIL";
  return v.state === "present" ? "WAITING" : "EMPTY";
}

// The tile's look: its state, and for a run that is over, its result.
function look(v) {
  const w = word(v);
  if (w === "PASS") return "passed";
  if (w === "FAIL") return "failed";
  return v.second_run ? "waiting" : v.state;
}

// A line under the word: why it waits, or what the last run did.
function note(v) {
  if (v.scan_label) return "scan label";
  if (v.retry) return v.retry;
  if (v.second_run) return "boot loader updated: waiting for its second run";
  if (v.state === "waiting") return "waiting for a package change";
  if (v.state === "queued") return "waiting for the hub";
  if (v.state === "no_firmware") return v.reason || "no firmware package installed";
  return "";
}

function adviceFor(text) {
  const found = advice.find((a) => new RegExp(a.match).test(text));
  return found ? found.advice : "";
}

// The hub a port's terminal shares with others, as its tile names it: a
// simulated hub by the start of its hash.
function hubText(hub) {
  if (!hub) return "";
  return "hub " + (hub.startsWith("sim-hub-") ? "sim " + hub.slice(8, 16) : hub);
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
  const line = el("div", "line");
  line.append(el("span", "image"), el("span", "percent"), el("span", "elapsed"));
  const links = el("div", "line");
  links.append(el("a", "log"), el("span", "counters"));
  e.append(head, el("div", "hub"), el("div", "word"), el("div", "when"), el("div", "note"), el("div", "label"), bar,
           line, el("p", "failure"), el("p", "advice"), links, labelForm(port));
  t = { view: null, element: e, count: null };
  ports.set(port, t);
  const box = document.getElementById("ports");
  // In port order, as the fixture is laid out.
  const after = [...box.children].find((c) => Number(c.id.slice(5)) > port);
  box.insertBefore(e, after || null);
  return t;
}

// A handheld scanner types the label and presses Enter. The token goes in
// a header and the body is JSON: the station takes a label no other way.
function labelForm(port) {
  const form = el("form", "label-form");
  const input = el("input", "label-input");
  input.name = "label";
  input.placeholder = "scan label";
  input.autocomplete = "off";
  input.setAttribute("aria-label", "label of the unit on port " + port);
  form.append(input);
  form.hidden = !station.labels;
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const label = input.value.trim();
    if (!label) return;
    const headers = { "Content-Type": "application/json" };
    if (token) headers.Authorization = "Bearer " + token;
    try {
      const response = await fetch("/api/label", {
        method: "POST", headers, cache: "no-store", body: JSON.stringify({ port, label }) });
      const answer = await response.json().catch(() => ({}));
      if (!response.ok) throw new Error(answer.error || String(response.status));
      input.value = "";
      form.dataset.error = "";
      input.title = "";
    } catch (err) {
      form.dataset.error = "1";
      input.title = "not taken: " + err.message;
    }
  });
  return form;
}

function failureOf(v) {
  if (v.scan_label) return "";
  if (v.failure_text) return v.failure_text + (v.image ? " (image " + v.image + ")" : "");
  if (!v.last_result || passed(v.last_result) || running(v)) return v.reason || "";
  return v.last_result + (v.result_image ? " (at image " + v.result_image + ")" : "");
}

function showPort(v) {
  const t = tile(v.port);
  t.view = v;
  const e = t.element;
  e.className = "tile " + look(v);
  e.dataset.state = v.state;
  e.dataset.word = word(v);
  e.dataset.hub = v.hub || "";
  e.querySelector(".hub").textContent = hubText(v.hub);
  e.querySelector(".serial").textContent = v.serial;
  e.querySelector(".word").textContent = word(v);
  e.querySelector(".note").textContent = note(v);
  e.querySelector(".label").textContent = v.label ? "label " + v.label : "";
  e.dataset.scanLabel = v.scan_label ? "1" : "0";
  const fill = e.querySelector(".fill");
  const percent = v.percent >= 0 ? Math.min(100, v.percent) : (v.state === "flashing" ? 0 : -1);
  fill.style.width = (percent >= 0 ? percent : (look(v) === "passed" ? 100 : 0)) + "%";
  fill.dataset.percent = String(v.percent);
  e.querySelector(".percent").textContent = v.percent >= 0 ? v.percent + "%" : "";
  e.querySelector(".image").textContent = v.image ? "image " + v.image : "";
  const failure = failureOf(v);
  e.querySelector(".failure").textContent = failure;
  e.querySelector(".advice").textContent =
      failure && !running(v) && v.last_result && !passed(v.last_result) ? adviceFor(v.last_result) : "";
  const log = e.querySelector(".log");
  if (v.record > 0 && !running(v)) {
    log.href = withToken("/api/log", { run: String(v.record) });
    log.textContent = "run log";
  } else {
    log.removeAttribute("href");
    log.textContent = "";
  }
  showTimes(t, Date.now());
  showAlarms();
}

// The time of the result (or of the start), and whether it is old now.
function showTimes(t, now) {
  const v = t.view;
  const e = t.element;
  let when = "";
  if (running(v) && v.started_ms) when = "since " + clockTime(v.started_ms) + ", " + elapsed(now - v.started_ms);
  else if (v.result_ms && (v.last_result || v.second_run)) when = clockTime(v.result_ms);
  e.querySelector(".when").textContent = when;
  e.querySelector(".elapsed").textContent = "";
  const old = !running(v) && v.result_ms > 0 && now - v.result_ms > station.fadeMinutes * 60000;
  e.dataset.old = old ? "1" : "0";
}

function showCounters(groups) {
  const byPort = new Map(groups.map((g) => [Number(g.key), g]));
  for (const [port, t] of ports) {
    const g = byPort.get(port) || { units: 0, passed: 0 };
    t.count = g;
    t.element.querySelector(".counters").textContent =
        g.units + (g.units === 1 ? " unit" : " units") + ", " + (g.units - g.passed) + " failed today";
  }
}

// Trouble only when the line's database cannot take the runs now: the text
// is the store's own ("PostgreSQL connected, 3 runs sent"), the state word
// is what to go by.
function showRecords(text, state) {
  station.records = { text, state };
  const e = document.getElementById("records-status");
  e.textContent = "records: " + text;
  e.className = state === "unreachable" ? "trouble" : "";
  e.dataset.state = state;
  showAlarms();
}

// Runs the station's own file has not taken yet: trouble until none waits.
function showPending(count, text) {
  station.pending = { count, text };
  const e = document.getElementById("records-pending");
  e.textContent = count > 0 ? text : "";
  e.className = count > 0 ? "trouble" : "";
  e.dataset.pending = String(count);
  showAlarms();
}

// The MES hand-off, shown only when there is one: trouble while it is away.
function showMes(text, state) {
  station.mes = { text, state };
  const e = document.getElementById("mes-status");
  e.textContent = state === "none" ? "" : "MES: " + text;
  e.className = state === "unreachable" ? "trouble" : "";
  e.dataset.state = state;
  showAlarms();
}

// An alert raised stays until the station says it cleared.
function alertKey(a) {
  return a.rule + ":" + (a.port || 0);
}

// The alarms as they stand: each with its word, as on the tiles.
function alarms() {
  const list = [];
  for (const r of station.refused) {
    list.push(["REFUSED", "terminal " + r.id + " refused at " + clockTime(r.time) + ": " + r.reason]);
  }
  if (station.pending.count > 0) list.push(["RECORDS", station.pending.text]);
  if (station.records.state === "unreachable") {
    list.push(["DATABASE DOWN", "the line database cannot take the runs: " + station.records.text]);
  }
  if (station.mes.state === "unreachable") {
    list.push(["MES DOWN", "the MES cannot take the runs: " + station.mes.text]);
  }
  for (const a of station.alerts.values()) list.push(["ALERT", a.text]);
  for (const { view } of ports.values()) {
    if (!view) continue;
    if (view.state === "stuck") list.push(["STUCK", "port " + view.port + " (" + view.serial + ") has been silent"]);
  }
  // The last power cycle of each port (power_cycle=1), or why there was none.
  for (const [port, e] of station.powerCycles) {
    list.push(["POWER", e.cycled
      ? "port " + port + " (" + e.serial + ") " + e.cause + ": power-cycled through " + e.hub
      : "port " + port + " (" + e.serial + ") " + e.cause + ", not power-cycled: " + e.reason]);
  }
  for (const [port, reason] of station.deferred) {
    const t = ports.get(port);
    // A unit waiting for its label is a step of the line, said on its tile.
    if (t && t.view && !t.view.scan_label &&
        (t.view.state === "waiting" || t.view.state === "no_firmware")) {
      list.push(["PACKAGE", "port " + port + " waits: " + reason]);
    }
  }
  if (station.packageChange) list.push(["PACKAGE", station.packageChange]);
  return list;
}

function showAlarms() {
  const box = document.getElementById("alarm-list");
  const items = alarms().map(([kind, text]) => {
    const li = el("li", "alarm");
    li.dataset.kind = kind;
    li.append(el("span", "kind", kind), el("span", "text", text));
    return li;
  });
  box.replaceChildren(...(items.length ? items : [el("li", "none", "No alarms.")]));
}

function showLink(up, text) {
  const e = document.getElementById("link");
  e.textContent = text;
  e.className = up ? "link-up" : "link-down";
  // While the stream is lost, nothing on the page is news: greyed, and said.
  document.body.classList.toggle("stale", !up);
  const banner = document.getElementById("banner");
  banner.hidden = up;
  banner.textContent = up ? "" : "Connection to the station lost: reconnecting. What is shown is from " +
      (station.lastLive ? clockTime(station.lastLive, true) : "before") + " and may be out of date.";
}

function median(values) {
  if (!values.length) return null;
  const s = values.slice().sort((a, b) => a - b);
  const m = Math.floor(s.length / 2);
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

function showRunning() {
  let n = 0;
  for (const { view } of ports.values()) n += view && running(view) ? 1 : 0;
  document.querySelector("#n-running .value").textContent = String(n);
}

function setNumber(id, text) {
  document.querySelector("#" + id + " .value").textContent = text;
}

async function refreshUnits() {
  const data = await getJson("/api/units", { since: sinceMidnight(), limit: "1000" });
  const units = data.units;
  const cycle = median(units.map((u) => u.duration_ms));
  setNumber("n-cycle", cycle === null ? "-" : (cycle / 1000).toFixed(1) + " s");
  const hourAgo = Date.now() - 3600 * 1000;
  setNumber("n-rate", String(units.filter((u) => Date.parse(u.ended_at) >= hourAgo).length));
  station.packageChange = packageChange(units);
  showAlarms();
  const body = document.querySelector("#units tbody");
  body.replaceChildren();
  for (const u of units.slice(-50).reverse()) {
    const row = el("tr");
    row.append(el("td", "", String(u.id)), el("td", "", String(u.port)), el("td", "serial", u.serial),
               el("td", "result-" + u.result, u.result), el("td", "", clockTime(Date.parse(u.started_at), true)),
               el("td", "", (u.duration_ms / 1000).toFixed(1)), el("td", "", u.failure_text || packagesText(u)));
    body.append(row);
  }
}

// The day's latest change of a package: a slot flashed with another
// version than the run before that flashed the same slot.
function packageChange(units) {
  const versions = new Map();
  let change = null;
  for (const u of units) {
    for (const p of u.packages) {
      const before = versions.get(p.slot);
      if (before !== undefined && before !== p.version) {
        change = "package " + p.slot + " changed at " + clockTime(Date.parse(u.started_at)) + ": " +
                 before + " -> " + p.version;
      }
      versions.set(p.slot, p.version);
    }
  }
  return change;
}

function packagesText(u) {
  return u.packages.map((p) => p.slot + ":" + p.group + ":" + p.version).join("; ");
}

async function refreshYield() {
  const since = sinceMidnight();
  const [total, hours, byPort] = await Promise.all([
    getJson("/api/yield", { since }), getJson("/api/yield", { since, by: "hour" }),
    getJson("/api/yield", { since, by: "port" })]);
  setNumber("n-yield", total.units ? total.yield.toFixed(1) + "%" : "no units yet");
  setNumber("n-passed", String(total.passed));
  setNumber("n-failed", String(total.units - total.passed));
  document.getElementById("yield-summary").textContent = total.units
      ? "first-pass yield: " + total.passed + " of " + total.units + " terminals (" +
        total.yield.toFixed(1) + "%), " + total.runs + " runs"
      : "first-pass yield: no units yet";
  showCounters(byPort.groups);
  drawChart(hours.groups);
}

const SVG = "http://www.w3.org/2000/svg";
function svg(tag, attributes, text) {
  const e = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attributes)) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  return e;
}

// Units decided per hour of the station's day: passed first time below,
// the rest above, each part with its count; axes, and a legend that says
// which is which in words as well as colour and pattern.
function drawChart(groups) {
  document.getElementById("chart-title").textContent = "Units per hour today (station time, " + zoneName() + ")";
  const chart = document.getElementById("yield-chart");
  const width = 860, height = 220, left = 40, top = 30, base = 180, step = 34;
  chart.setAttribute("viewBox", "0 0 " + width + " " + height);
  chart.replaceChildren(svg("defs", {}));
  const pattern = svg("pattern", { id: "hatch", width: 6, height: 6, patternUnits: "userSpaceOnUse",
                                   patternTransform: "rotate(45)" });
  pattern.append(svg("rect", { width: 6, height: 6, fill: "#d55e00" }),
                 svg("line", { x1: 0, y1: 0, x2: 0, y2: 6, stroke: "#fff", "stroke-width": 2 }));
  chart.firstChild.append(pattern);
  const byHour = new Map();
  for (const g of groups) {
    const hour = stationDate(Date.parse(g.key.replace("Z", ":00Z"))).getUTCHours();
    const h = byHour.get(hour) || { units: 0, passed: 0 };
    byHour.set(hour, { units: h.units + g.units, passed: h.passed + g.passed });
  }
  const most = Math.max(1, ...[...byHour.values()].map((g) => g.units));
  const y = (n) => base - (base - top) * n / most;
  chart.append(svg("line", { class: "axis", x1: left, y1: top - 5, x2: left, y2: base }),
               svg("line", { class: "axis", x1: left, y1: base, x2: left + 24 * step, y2: base }),
               svg("text", { x: 4, y: top - 12, class: "axis-label" }, "units"),
               svg("text", { x: left + 24 * step - 70, y: base + 34, class: "axis-label" }, "hour"));
  for (const n of [...new Set([0, Math.ceil(most / 2), most])]) {
    chart.append(svg("text", { x: left - 6, y: y(n) + 4, class: "tick", "text-anchor": "end" }, String(n)));
  }
  for (let h = 0; h < 24; h++) {
    const x = left + h * step + 5;
    chart.append(svg("text", { x: x + 12, y: base + 16, class: "tick", "text-anchor": "middle" },
                     String(h).padStart(2, "0")));
    const g = byHour.get(h);
    if (!g) continue;
    const failed = g.units - g.passed;
    const parts = [["bar-passed", g.passed, base, "#009e73"], ["bar-failed", failed, y(g.passed), "url(#hatch)"]];
    for (const [cls, n, bottom, fill] of parts) {
      if (!n) continue;
      const tall = (base - top) * n / most;
      const r = svg("rect", { class: cls, x, width: 24, y: bottom - tall, height: tall, fill });
      r.dataset.hour = h;
      r.dataset.count = n;
      r.append(svg("title", {}, String(h).padStart(2, "0") + ":00: " + n + (cls === "bar-passed" ? " passed" : " not passed")));
      chart.append(r);
    }
    const total = svg("text", { x: x + 12, y: y(g.units) - 4, class: "count", "text-anchor": "middle" }, String(g.units));
    total.dataset.hour = h;
    chart.append(total);
  }
  const legend = svg("g", { class: "legend" });
  legend.append(svg("rect", { x: left + 10, y: 4, width: 14, height: 14, fill: "#009e73" }),
                svg("text", { x: left + 30, y: 16 }, "passed first time"),
                svg("rect", { x: left + 170, y: 4, width: 14, height: 14, fill: "url(#hatch)" }),
                svg("text", { x: left + 190, y: 16 }, "not passed first time"),
                svg("text", { x: left + 380, y: 16 }, "number on top: units decided in that hour"));
  chart.append(legend);
}

// Runs end in bursts: the records are read again once the burst is over.
function refreshRecords(delay) {
  clearTimeout(recordsTimer);
  recordsTimer = setTimeout(() => {
    // A station that went away is told by the stream (banner); one that
    // answers again reads the records anew with its snapshot.
    Promise.all([refreshUnits(), refreshYield()]).catch((err) => {
      document.getElementById("records-status").textContent = "records: not read (" + err.message + ")";
    });
  }, delay);
}

function onSnapshot(e) {
  document.getElementById("caption").textContent = e.caption || "Hollowstave station";
  document.title = (e.caption || "Hollowstave") + " - station";
  station.offsetMinutes = e.utc_offset_minutes || 0;
  station.fadeMinutes = e.fade_minutes || 30;
  station.labels = !!e.labels;
  station.refused = e.refused || [];
  station.deferred.clear();
  // The station may have restarted: only what it says now holds.
  ports.clear();
  document.getElementById("ports").replaceChildren();
  for (const v of e.ports) showPort(v);
  showRecords(e.records, e.records_state);
  showPending(e.records_pending, e.records_pending_text);
  station.alerts = new Map((e.alerts || []).map((a) => [alertKey(a), a]));
  showMes(e.mes || "none", e.mes_state || "none");
  showRunning();
  showAlarms();
  refreshRecords(0);
}

function onMessage(message) {
  const e = JSON.parse(message.data);
  station.lastLive = Date.now();
  switch (e.event) {
    case "snapshot":
      onSnapshot(e);
      break;
    case "port":
      showPort(e);
      showRunning();
      // A power cycle is news while its unit is on the port.
      if (e.state === "empty" && station.powerCycles.delete(e.port)) showAlarms();
      break;
    case "refused":
      station.refused = [e, ...station.refused.filter((r) => r.id !== e.id)].slice(0, 20);
      showAlarms();
      break;
    case "power_cycle":
      station.powerCycles.set(e.port, e);
      showAlarms();
      break;
    case "deferred":
      station.deferred.set(e.port, e.reason);
      showAlarms();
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
    case "mes":
      showMes(e.text, e.reachable ? "connected" : "unreachable");
      break;
    case "alert":
      if (e.state === "raised") station.alerts.set(alertKey(e), e);
      else station.alerts.delete(alertKey(e));
      showAlarms();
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
  const now = Date.now();
  document.getElementById("clock").textContent = clockTime(now, true) + " " + zoneName();
  for (const t of ports.values()) if (t.view) showTimes(t, now);
}, 1000);

getJson("/advice.json").then((a) => {
  advice = a.advice;
  for (const t of ports.values()) if (t.view) showPort(t.view);
}).catch(() => {});
connect();
