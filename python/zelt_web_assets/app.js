// The page of zelt web: builds the register map, command buttons, waveforms and
// statistics from the layout the server sends over the WebSocket, then applies
// every refresh and frame as it arrives. Writes and commands are POST requests;
// the server answers with the library's error text when it refuses one.
"use strict";

const HISTORY_POINTS = 600;
const CHANGED_MS = 2000;  // how long a changed value stays marked
const changedAt = {};     // register id -> when its value last changed
const rows = {};          // register id -> its row's cells
const registers = {};     // register id -> its layout
const waveforms = {};     // stream id -> Chart
let historyChart = null;
let readOnly = false;

function element(tag, attributes, text) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attributes || {})) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  return e;
}

function hex(n, digits) { return "0x" + n.toString(16).padStart(digits, "0"); }

function bitsText(r) {
  return r.bits === 1 ? String(r.lsBit) : (r.lsBit + r.bits - 1) + ":" + r.lsBit;
}

function offsetText(r) {
  const text = hex(r.offset, 4);
  return r.nelms > 1 ? text + " [" + r.nelms + " × " + r.stride + "]" : text;
}

async function post(url, body) {
  const response = await fetch(url, {method: "POST", headers: {"Content-Type": "application/json"},
                                     body: JSON.stringify(body), credentials: "same-origin"});
  let answer = {};
  try { answer = await response.json(); } catch (e) { answer = {error: response.statusText}; }
  if (!response.ok && !answer.error) answer.error = response.status + " " + response.statusText;
  return answer;
}

function writeControl(r) {
  const cell = element("td", {class: "write"});
  if (r.mode === "RO") return cell;
  let input;
  if (r.enum.length && r.nelms === 1) {
    input = element("select", {class: "value", "data-id": r.id});
    for (const [name, number] of r.enum) input.appendChild(element("option", {value: name}, name + " (" + number + ")"));
  } else {
    input = element("input", {class: "value", "data-id": r.id, placeholder: r.signed ? "-5, 0x1f" : "5, 0x1f",
                              list: r.enum.length ? "enum-" + r.id : ""});
    if (r.enum.length) {
      const list = element("datalist", {id: "enum-" + r.id});
      for (const [name] of r.enum) list.appendChild(element("option", {value: name}));
      cell.appendChild(list);
    }
  }
  const button = element("button", {class: "write-button", "data-id": r.id}, "write");
  const error = element("span", {class: "write-error", "data-id": r.id});
  const send = async () => {
    error.textContent = "";
    const answer = await post("api/write", {id: r.id, value: input.value});
    if (answer.error) error.textContent = answer.error;
  };
  button.addEventListener("click", send);
  input.addEventListener("keydown", (e) => { if (e.key === "Enter") send(); });
  if (readOnly) { input.disabled = true; button.disabled = true; }
  cell.append(input, button, error);
  return cell;
}

function buildMap(board) {
  const body = document.querySelector("#map tbody");
  body.textContent = "";
  const select = document.getElementById("history-register");
  for (const r of board.registers) {
    registers[r.id] = r;
    const row = element("tr", {"data-path": r.path, "data-id": r.id});
    const cells = {
      hex: element("td", {class: "hex"}), dec: element("td", {class: "dec"}), name: element("td", {class: "name"}),
    };
    row.append(element("td", {class: "path"}, r.path), element("td", {class: "num"}, offsetText(r)),
               element("td", {class: "num"}, bitsText(r)), element("td", {}, r.mode),
               cells.hex, cells.dec, cells.name, writeControl(r), element("td", {}, r.description));
    if (r.mode === "WO") cells.hex.textContent = "write-only";
    body.appendChild(row);
    rows[r.id] = {row, cells};
    if (r.mode !== "WO") select.appendChild(element("option", {value: r.id}, r.path));
  }
}

function buildCommands(board) {
  const box = document.getElementById("commands");
  if (!board.commands.length) box.textContent = "none";
  for (const c of board.commands) {
    const line = element("div", {class: "command"});
    const button = element("button", {class: "command-button", "data-path": c.path, title: c.description}, c.path);
    const error = element("span", {class: "command-error"});
    button.addEventListener("click", async () => {
      error.textContent = "";
      const answer = await post("api/execute", {id: c.id});
      error.textContent = answer.error || "done";
    });
    if (readOnly) button.disabled = true;
    line.append(button, error);
    box.appendChild(line);
  }
}

function lineChart(canvas, label) {
  return new Chart(canvas, {
    type: "line",
    data: {labels: [], datasets: [{label, data: [], borderColor: "#2962a8", borderWidth: 1, pointRadius: 0}]},
    options: {animation: false, responsive: true, maintainAspectRatio: false, parsing: false, normalized: true,
              scales: {x: {type: "linear"}}, plugins: {legend: {display: false}}},
  });
}

function buildStreams(board) {
  const box = document.getElementById("streams");
  if (!board.streams.length) box.textContent = "none";
  for (const s of board.streams) {
    const div = element("div", {class: "stream"});
    const title = element("div", {class: "stream-title"}, s.path + " (" + s.sampleType + ")");
    const info = element("div", {class: "stream-info", "data-id": s.id}, "no frame yet");
    const holder = element("div", {class: "chart"});
    const canvas = element("canvas", {class: "waveform", "data-path": s.path});
    holder.appendChild(canvas);
    div.append(title, holder, info);
    box.appendChild(div);
    waveforms[s.id] = {chart: lineChart(canvas, s.path), info};
  }
}

function showValues(message) {
  const now = Date.now();
  for (const id of message.changed) changedAt[id] = now;
  for (const [id, v] of Object.entries(message.values)) {
    const entry = rows[id];
    if (!entry) continue;
    const {row, cells} = entry;
    row.classList.toggle("changed", now - (changedAt[id] || -CHANGED_MS) < CHANGED_MS);
    if (v.error) {
      cells.hex.textContent = v.error; cells.hex.className = "hex error";
      cells.dec.textContent = ""; cells.name.textContent = "";
      continue;
    }
    cells.hex.className = "hex";
    cells.hex.textContent = v.hex.join(" ");   // arrays wrap between elements
    cells.dec.textContent = v.dec.join(" ");
    cells.name.textContent = v.names.join(" ").trim();
  }
  document.getElementById("updated").textContent = "updated " + new Date(message.time * 1000).toLocaleTimeString();
  addHistory(message);
  showStats(message.stats);
}

function addHistory(message) {
  const id = document.getElementById("history-register").value;
  const v = message.values[id];
  if (!historyChart || !v || v.error) return;
  const data = historyChart.data.datasets[0].data;
  data.push({x: message.time - startTime, y: Number(v.dec[0])});
  if (data.length > HISTORY_POINTS) data.shift();
  historyChart.update("none");
}

function showStats(stats) {
  const box = document.getElementById("stats");
  box.textContent = "";
  for (const client of stats) {
    const block = element("div", {class: "stats-table", "data-path": client.path});
    block.appendChild(element("div", {class: "stats-title"}, client.path + " (" + client.kind + ")"));
    const figures = element("div", {class: "figures"});
    for (const [name, value] of Object.entries(client.figures))
      figures.append(element("span", {}, name), element("span", {}, String(value)));
    block.appendChild(figures);
    box.appendChild(block);
  }
}

function showFrame(message) {
  const w = waveforms[message.id];
  if (!w) return;
  w.chart.data.datasets[0].data = message.samples.map((y, x) => ({x, y}));
  w.chart.update("none");
  w.info.textContent = "frame " + message.count + ", " + message.samples.length + " samples shown" +
                       (message.error ? "; " + message.error : "");
}

const startTime = Date.now() / 1000;

function connect() {
  const state = document.getElementById("connection");
  const url = new URL("ws", location.href);
  url.protocol = location.protocol === "https:" ? "wss:" : "ws:";
  url.search = location.search;
  const ws = new WebSocket(url);
  ws.onopen = () => { state.textContent = "live"; state.className = "state live"; };
  ws.onclose = () => {
    state.textContent = "disconnected"; state.className = "state";
    setTimeout(connect, 2000);
  };
  ws.onmessage = (event) => {
    const message = JSON.parse(event.data);
    if (message.type === "layout") {
      if (Object.keys(rows).length) return;   // a reconnection: the page is built
      readOnly = message.readOnly;
      document.getElementById("title").textContent = "zelt web: " + message.board.top;
      document.getElementById("subtitle").textContent =
          message.board.description + (readOnly ? " (read-only)" : "");
      buildMap(message.board);
      buildCommands(message.board);
      buildStreams(message.board);
      historyChart = lineChart(document.getElementById("history"), "history");
      document.getElementById("history-register").addEventListener("change", () => {
        historyChart.data.datasets[0].data = [];
        historyChart.update("none");
      });
    } else if (message.type === "values") {
      showValues(message);
    } else if (message.type === "frame") {
      showFrame(message);
    }
  };
}

connect();
