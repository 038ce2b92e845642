// The line view: every station of the line, live. Every text of the
// database (captions, hosts, failure texts, serials) is set as text, never
// as markup.
"use strict";

const token = new URLSearchParams(location.search).get("token");

function withToken(path) {
  return token ? path + "?token=" + encodeURIComponent(token) : path;
}

function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = String(text);
  return e;
}

function row(cells) {
  const tr = document.createElement("tr");
  for (const c of cells) tr.appendChild(el("td", "", c));
  return tr;
}

function percent(t) {
  return t.units ? t.yield.toFixed(1) + "%" : "-";
}

function short(digest) {
  return digest ? digest.slice(0, 12) : "(none)";
}

function setNumber(id, text) {
  document.querySelector("#" + id + " .value").textContent = text;
}

function stateWord(s) {
  if (s.state === "flashing") return "FLASHING " + s.busy_ports + " of " + s.ports;
  if (s.state === "offline") return "OFFLINE since " + new Date(s.last_seen).toLocaleTimeString();
  if (s.state === "unknown") return "NO HEARTBEAT";
  return "ONLINE";
}

function stationTile(s) {
  const tile = el("article", "station " + s.state);
  tile.dataset.station = s.station;
  tile.dataset.host = s.host;
  tile.dataset.state = s.state;
  tile.appendChild(el("div", "name", s.station + " @ " + s.host));
  tile.appendChild(el("div", "state", stateWord(s)));
  const y = el("div", "yield", percent(s.yield));
  y.title = "first-pass yield today";
  tile.appendChild(y);
  tile.appendChild(el("div", "meta", s.yield.passed + " of " + s.yield.units +
                      " units passed first today, " + s.runs + " runs; version " + s.version +
                      "; records pending " + s.pending_records));
  const set = el("div", "set", s.set_matches
    ? "package set " + short(s.set_digest) + " (the published one)"
    : "package set " + short(s.set_digest) + ", published: " + short(s.published_digest));
  set.dataset.matches = s.set_matches ? "1" : "0";
  tile.appendChild(set);
  if (s.rollout) tile.appendChild(el("div", "rollout", "last rollout: " + s.rollout));
  if (s.recent.length) {
    const table = el("table", "recent");
    const head = document.createElement("thead");
    head.appendChild(row(["port", "serial", "result", "started"]));
    table.appendChild(head);
    const body = document.createElement("tbody");
    for (const r of s.recent) {
      const tr = row([r.port, r.serial, r.result + (r.failure_text ? ": " + r.failure_text : ""),
                      new Date(r.started_at).toLocaleTimeString()]);
      tr.className = "result-" + r.result;
      body.appendChild(tr);
    }
    table.appendChild(body);
    tile.appendChild(table);
  }
  return tile;
}

function fill(tbody, rows) {
  tbody.replaceChildren(...rows);
}

function show(state) {
  const banner = document.getElementById("banner");
  banner.textContent = state.trouble || "";
  banner.hidden = !state.trouble;
  const f = state.figures;
  if (!f) return;
  document.getElementById("read-at").textContent =
    "read " + new Date(f.time).toLocaleTimeString();
  setNumber("n-yield", percent(f.line));
  setNumber("n-units", f.line.units);
  // The latest hour with units, when it is the one under way.
  const hour = f.hours.length ? f.hours[f.hours.length - 1] : null;
  const current = hour && Date.parse(f.time) - Date.parse(hour.hour) < 3600 * 1000;
  setNumber("n-hour", current ? hour.units : 0);
  setNumber("n-online", f.stations.filter((s) => s.state === "online" || s.state === "flashing").length +
            " of " + f.stations.length);
  setNumber("n-mismatch", f.stations.filter((s) => !s.set_matches).length);
  document.getElementById("stations").replaceChildren(...f.stations.map(stationTile));
  fill(document.querySelector("#hours tbody"),
       f.hours.map((h) => row([h.hour, h.units, h.passed, percent(h)])));
  fill(document.querySelector("#failures tbody"),
       f.failures.map((x) => row([x.count, x.text])));
  fill(document.querySelector("#set tbody"),
       f.package_set.map((p) => row([p.slot, p.stations, p.name, short(p.sha256),
                                     p.signer ? p.signer + ": " + p.trusted_comment : "not signed"])));
}

function tick() {
  document.getElementById("clock").textContent = new Date().toLocaleTimeString();
}

let stream = null;
function connect() {
  const link = document.getElementById("link");
  stream = new EventSource(withToken("/api/events"));
  stream.onopen = () => { link.textContent = "live"; link.className = "link-up"; };
  stream.onerror = () => {
    link.textContent = "reconnecting";
    link.className = "link-down";
    document.body.classList.add("stale");
    // EventSource reconnects by itself; after a refusal it gives up.
    if (stream.readyState === EventSource.CLOSED) setTimeout(connect, 2000);
  };
  stream.onmessage = (m) => {
    document.body.classList.remove("stale");
    show(JSON.parse(m.data));
  };
}

tick();
setInterval(tick, 1000);
connect();
