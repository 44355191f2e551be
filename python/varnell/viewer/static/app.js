// varnell view: the page. Every text from a capture goes into the document
// through textContent or a property, never as markup.
"use strict";

(function () {
  const TOKEN = new URLSearchParams(location.search).get("token") || "";
  const RH = 22;                 // row height, px
  const PAGE = 200;              // rows a page request asks for
  const MAXH = 8000000;          // scroll height past which positions are scaled
  const CACHE = 60;              // pages kept
  const NUMERIC = new Set(["event_index", "pid", "tid", "parent_pid", "session", "process_index",
    "operation_code", "result_code", "duration"]);
  const WIDTHS = { event_index: 92, timestamp: 235, process_name: 140, pid: 64, operation: 150,
    path: 380, result: 120, detail: 380, capture: 120, computer: 110, stack: 260, event_class: 90,
    command_line: 300, image_path: 260, duration: 90 };

  const $ = (id) => document.getElementById(id);
  const state = {
    info: null, columns: [], widths: {}, chips: [], gen: 0, count: 0, status: null,
    pages: new Map(), pending: new Set(), selected: null, selectedEvent: null, pressed: null,
    highlights: [], histogram: null, procSel: null,
  };

  // ---- small helpers ------------------------------------------------------------
  function el(tag, props, children) {
    const e = document.createElement(tag);
    if (props) {
      for (const [k, v] of Object.entries(props)) {
        if (v === undefined || v === null) continue;
        if (k === "text") e.textContent = v;
        else if (k === "cls") e.className = v;
        else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
        else if (k === "title") e.title = v;
        else if (k === "dataset") Object.assign(e.dataset, v);
        else e[k] = v;
      }
    }
    for (const c of children || []) if (c !== null && c !== undefined) e.append(c);
    return e;
  }
  function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); return node; }
  const fmt = (n) => Number(n).toLocaleString("en-US");
  function quoted(text) { return '"' + String(text).replace(/\\/g, "\\\\").replace(/"/g, '\\"') + '"'; }
  function shown(v) {
    if (v === null || v === undefined) return "";
    if (Array.isArray(v)) return v.join(", ");
    if (typeof v === "object") return Object.entries(v).map(([k, x]) => k + ": " + shown(x)).join("; ");
    return String(v);
  }

  async function api(path, opts) {
    const o = Object.assign({ headers: {} }, opts || {});
    o.headers["X-Varnell-Token"] = TOKEN;
    if (o.json !== undefined) {
      o.method = o.method || "POST";
      o.headers["Content-Type"] = "application/json";
      o.body = JSON.stringify(o.json);
      delete o.json;
    }
    const r = await fetch(path, o);
    let data = null;
    try { data = await r.json(); } catch (e) { data = { error: "the server answered " + r.status }; }
    if (!r.ok) { const err = new Error(data.error || ("HTTP " + r.status)); err.data = data; throw err; }
    return data;
  }
  const sleep = (ms) => new Promise((res) => setTimeout(res, ms));

  // ---- start ----------------------------------------------------------------------
  async function start() {
    const info = await api("api/info");
    state.info = info;
    state.columns = info.default_columns.slice();
    for (const c of info.columns) state.widths[c] = WIDTHS[c] || 110;
    $("targets").textContent = info.members.map((m) => m.path).join("  ·  ");
    $("targets").title = $("targets").textContent;
    document.title = "varnell view · " + info.members.map((m) => m.name).join(", ");
    setHistory(info.history || []);
    if (info.where) state.fixed = info.where;
    if (info.rules) $("hunt-rules").value = info.rules;
    $("export-csv").href = "api/bookmarks/export?format=csv&token=" + encodeURIComponent(TOKEN);
    $("export-jsonl").href = "api/bookmarks/export?format=jsonl&token=" + encodeURIComponent(TOKEN);
    for (let i = 0; i < 8; i++) $("hl-colour").append(el("option", { value: String(i), text: "colour " + (i + 1) }));
    drawChips();
    buildHeader();
    bindUi();
    const hl = await api("api/highlights");
    state.highlights = hl.rules;
    drawHighlights();
    if (info.status) await follow(info.status.gen);
    loadProcesses();
    loadBookmarks();
  }

  // ---- filters --------------------------------------------------------------------
  function setHistory(items) {
    const list = clear($("history"));
    for (const h of items) list.append(el("option", { value: h }));
  }

  function parts(extra) {
    const out = state.chips.filter((c) => c.on).map((c) => c.text);
    if (extra !== undefined) out.push(extra);
    return out;
  }

  function drawChips() {
    const box = clear($("chips"));
    if (state.fixed) box.append(el("span", { cls: "chip fixed", title: "given with -w" }, [el("span", { cls: "text", text: "-w " + state.fixed })]));
    state.chips.forEach((chip, i) => {
      const node = el("span", {
        cls: "chip" + (chip.on ? "" : " off") + (chip.bad ? " bad" : ""), title: chip.text + "\n(click: on/off, double-click: edit)",
        onclick: () => { chip.on = !chip.on; chip.bad = false; applyParts(); },
        ondblclick: () => { $("filter").value = chip.text; state.chips.splice(i, 1); applyParts(); $("filter").focus(); },
      }, [el("span", { cls: "text", text: (chip.label ? chip.label + ": " : "") + chip.text }),
        el("button", { type: "button", text: "×", title: "remove", onclick: (ev) => { ev.stopPropagation(); state.chips.splice(i, 1); applyParts(); } })]);
      node.dataset.chip = String(i);
      box.append(node);
    });
  }

  function showError(err, text) {
    const box = $("filter-error");
    if (!err) { box.hidden = true; return; }
    box.hidden = false;
    $("filter-message").textContent = err.error || String(err);
    $("filter-pointer").textContent = (text !== undefined && err.position) ? text + "\n" + " ".repeat(Math.max(0, err.position - 1)) + "^" : "";
  }

  async function addFilter(text, label, kind) {
    text = (text || "").trim();
    if (!text) return applyParts();
    // A process or time chip takes the place of the one before, once the new
    // filter is accepted.
    const kept = kind ? state.chips.filter((c) => c.kind !== kind) : state.chips;
    const all = kept.filter((c) => c.on).map((c) => c.text).concat([text]);
    try {
      const st = await api("api/filter", { json: { parts: all, remember: label ? undefined : text } });
      state.chips = kept.concat([{ text, on: true, label, kind }]);
      if (!label) { $("filter").value = ""; rememberLocally(text); }
      showError(null);
      drawChips();
      await follow(st.gen);
    } catch (e) {
      const d = e.data || { error: e.message };
      if (d.part === all.length - 1) showError(d, text);
      else { markBad(d.part, kept); showError(d); }
    }
  }

  function rememberLocally(text) {
    const opts = Array.from($("history").options).map((o) => o.value).filter((v) => v !== text);
    setHistory([text].concat(opts).slice(0, 50));
  }

  function markBad(part, chips) {
    const on = (chips || state.chips).filter((c) => c.on);
    if (part !== null && part !== undefined && on[part]) on[part].bad = true;
    drawChips();
  }

  async function applyParts() {
    drawChips();
    try {
      const st = await api("api/filter", { json: { parts: parts() } });
      showError(null);
      await follow(st.gen);
    } catch (e) {
      const d = e.data || { error: e.message };
      markBad(d.part);
      showError(d);
    }
  }

  // Polls a filter's scan until it is answered, showing its progress.
  async function follow(gen) {
    state.following = gen;
    const count = $("count");
    count.dataset.state = "scanning";
    for (;;) {
      let st;
      try { st = await api("api/status?gen=" + gen + "&wait=0.25"); } catch (e) { return; }
      if (state.following !== gen) return;
      if (st.state === "scanning") {
        $("progress").hidden = false;
        $("progress-bar").style.width = (st.total ? (100 * st.scanned / st.total) : 0).toFixed(1) + "%";
        count.textContent = "scanning… " + fmt(st.found) + " matches so far";
        continue;
      }
      $("progress").hidden = true;
      if (st.state === "failed") {
        count.textContent = "filter failed";
        count.dataset.state = "failed";
        showError(st.error);
        state.gen = st.gen;
        state.count = 0;
        resetGrid();
        return;
      }
      if (st.state !== "ready") return;
      state.gen = st.gen;
      state.count = st.count;
      state.status = st;
      state.pages.clear();
      state.pending.clear();
      count.dataset.count = String(st.count);
      count.dataset.gen = String(st.gen);
      count.dataset.state = "ready";
      count.textContent = fmt(st.count) + " of " + fmt(state.info.events) + " events";
      state.selected = null;
      resetGrid();
      loadHistogram(gen);
      return;
    }
  }

  // ---- the grid -------------------------------------------------------------------
  const gbody = () => $("gbody");

  function totalWidth() { return 22 + state.columns.reduce((s, c) => s + state.widths[c], 0); }

  function buildHeader() {
    const head = clear($("gheadrow"));
    head.append(el("div", { cls: "hc", text: "★", title: "bookmarked" }));
    head.lastChild.style.width = "22px";
    head.lastChild.style.cursor = "default";
    state.columns.forEach((name, i) => {
      const cell = el("div", { cls: "hc" + (NUMERIC.has(name) ? " num" : ""), text: name, title: name + " (drag to move, edge to resize)", draggable: true });
      cell.style.width = state.widths[name] + "px";
      cell.dataset.col = name;
      cell.addEventListener("dragstart", (ev) => { ev.dataTransfer.setData("text/plain", name); });
      cell.addEventListener("dragover", (ev) => { ev.preventDefault(); cell.classList.add("dragover"); });
      cell.addEventListener("dragleave", () => cell.classList.remove("dragover"));
      cell.addEventListener("drop", (ev) => {
        ev.preventDefault();
        cell.classList.remove("dragover");
        const moved = ev.dataTransfer.getData("text/plain");
        const from = state.columns.indexOf(moved);
        if (from < 0 || moved === name) return;
        state.columns.splice(from, 1);
        state.columns.splice(state.columns.indexOf(name) + (from <= i ? 1 : 0), 0, moved);
        buildHeader();
        render();
      });
      const grip = el("span", { cls: "grip" });
      grip.addEventListener("mousedown", (ev) => startResize(ev, name));
      grip.addEventListener("dragstart", (ev) => ev.preventDefault());
      cell.append(grip);
      head.append(cell);
    });
    head.style.width = totalWidth() + 20 + "px";
    $("gspacer").style.width = totalWidth() + "px";
  }

  function startResize(ev, name) {
    ev.preventDefault();
    ev.stopPropagation();
    const x0 = ev.clientX, w0 = state.widths[name];
    const move = (e) => {
      state.widths[name] = Math.max(40, w0 + e.clientX - x0);
      buildHeader();
      render();
    };
    const up = () => { window.removeEventListener("mousemove", move); window.removeEventListener("mouseup", up); };
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", up);
  }

  function chooseColumns() {
    const menu = $("columns-menu");
    if (!menu.hidden) { menu.hidden = true; return; }
    clear(menu);
    for (const name of state.info.columns) {
      const box = el("input", { type: "checkbox", checked: state.columns.includes(name), disabled: name === "event_index" });
      box.addEventListener("change", () => {
        if (box.checked && !state.columns.includes(name)) state.columns.push(name);
        if (!box.checked) state.columns = state.columns.filter((c) => c !== name);
        state.pages.clear();
        buildHeader();
        render();
      });
      menu.append(el("label", null, [box, " " + name]));
    }
    menu.hidden = false;
  }

  function geometry() {
    const body = gbody();
    const full = state.count * RH;
    const height = Math.min(full, MAXH);
    const fits = Math.max(1, Math.floor(body.clientHeight / RH));
    return { body, full, height, fits, scaled: full > MAXH };
  }

  function resetGrid() {
    const g = geometry();
    $("gspacer").style.height = g.height + "px";
    g.body.scrollTop = 0;
    render();
  }

  function firstVisible() {
    const g = geometry();
    const top = g.body.scrollTop;
    if (!g.scaled) return { first: Math.floor(top / RH), shift: -(top % RH), g };
    const span = Math.max(1, g.height - g.body.clientHeight);
    const frac = Math.min(1, top / span);
    return { first: Math.round(frac * Math.max(0, state.count - g.fits)), shift: 0, g };
  }

  function scrollToPosition(p, select) {
    const g = geometry();
    p = Math.max(0, Math.min(state.count - 1, p));
    if (!g.scaled) {
      const top = g.body.scrollTop;
      if (p * RH < top || (p + 1) * RH > top + g.body.clientHeight) g.body.scrollTop = Math.max(0, p * RH - Math.floor(g.body.clientHeight / 3));
    } else {
      const span = Math.max(1, g.height - g.body.clientHeight);
      const first = Math.max(0, p - Math.floor(g.fits / 3));
      g.body.scrollTop = Math.round(span * first / Math.max(1, state.count - g.fits));
    }
    if (select) selectRow(p);
    render();
  }

  function pageOf(p) { return state.pages.get(state.gen + ":" + Math.floor(p / PAGE)); }

  async function fetchPage(k) {
    const key = state.gen + ":" + k;
    if (state.pages.has(key) || state.pending.has(key)) return;
    state.pending.add(key);
    const gen = state.gen;
    try {
      const cols = state.columns.filter((c) => c !== "event_index").join(",");
      const data = await api("api/rows?gen=" + gen + "&offset=" + k * PAGE + "&limit=" + PAGE + "&columns=" + encodeURIComponent(cols));
      if (gen !== state.gen) return;
      data.cols = cols;
      state.pages.set(key, data);
      while (state.pages.size > CACHE) state.pages.delete(state.pages.keys().next().value);
      render();
    } catch (e) {
      /* a replaced filter: nothing to show */
    } finally {
      state.pending.delete(key);
    }
  }

  function render() {
    const rows = $("grows");
    const { first, shift, g } = firstVisible();
    const n = Math.min(state.count - first, g.fits + 2);
    rows.style.transform = "translateY(" + (g.body.scrollTop + shift) + "px)";
    rows.style.width = totalWidth() + "px";
    const cols = state.columns.filter((c) => c !== "event_index").join(",");
    const out = document.createDocumentFragment();
    const want = new Set();
    for (let i = 0; i < n; i++) {
      const p = first + i;
      const page = pageOf(p);
      if (!page || page.cols !== cols) { want.add(Math.floor(p / PAGE)); out.append(placeholder(p)); continue; }
      const k = p - page.offset;
      out.append(rowNode(p, page.rows[k] || {}, page.marks[k], page.hl[k]));
    }
    clear(rows).append(out);
    for (const k of want) {
      const key = state.gen + ":" + k;
      const cached = state.pages.get(key);
      if (cached && cached.cols !== cols) state.pages.delete(key);
      fetchPage(k);
    }
    const last = Math.min(state.count, first + g.fits);
    $("gridinfo").textContent = state.count ? "rows " + fmt(first + 1) + "–" + fmt(last) + " of " + fmt(state.count) : "no events match";
    $("grid").dataset.first = String(first);
  }

  function placeholder(p) {
    const r = el("div", { cls: "r wait" }, [el("div", { cls: "c star none", text: "" })]);
    r.lastChild.style.width = "22px";
    for (const name of state.columns) {
      const c = el("div", { cls: "c", text: name === "event_index" ? "…" : "" });
      c.style.width = state.widths[name] + "px";
      r.append(c);
    }
    r.dataset.pos = String(p);
    r.addEventListener("mousedown", (ev) => { if (ev.button === 0) state.pressed = p; });
    return r;
  }

  function rowNode(p, row, mark, hl) {
    const r = el("div", { cls: "r" + (p === state.selected ? " sel" : "") + (hl >= 0 ? " hl" + hl : "") });
    r.dataset.pos = String(p);
    r.dataset.index = String(row.event_index);
    if (row.capture !== undefined) r.dataset.capture = row.capture;
    const star = el("div", { cls: "c star" + (mark ? "" : " none"), text: "★", title: mark ? "bookmarked (click to remove)" : "bookmark" });
    star.style.width = "22px";
    star.addEventListener("mousedown", (ev) => ev.stopPropagation());
    star.addEventListener("click", (ev) => { ev.stopPropagation(); toggleBookmark(rowCapture(row), row.event_index, !mark); });
    r.append(star);
    for (const name of state.columns) {
      const text = shown(row[name]);
      const c = el("div", { cls: "c" + (NUMERIC.has(name) ? " num" : ""), text, title: text.length > 30 ? text.slice(0, 2000) : undefined });
      c.style.width = state.widths[name] + "px";
      c.dataset.col = name;
      r.append(c);
    }
    // The grid's rows are drawn anew whenever a page arrives, and a browser
    // sends no click to a row replaced between press and release: the press
    // is remembered here and the release on the same row selects it (bindUi).
    r.addEventListener("mousedown", (ev) => { if (ev.button === 0) state.pressed = p; });
    r.addEventListener("contextmenu", (ev) => cellMenu(ev, p, row));
    return r;
  }

  function rowCapture(row) { return row.capture !== undefined ? row.capture : state.info.members[0].name; }

  function rowAt(p) {
    const page = pageOf(p);
    return page ? page.rows[p - page.offset] : null;
  }

  function selectRow(p) {
    state.selected = p;
    for (const r of $("grows").children) r.classList.toggle("sel", Number(r.dataset.pos) === p);
    const row = rowAt(p);
    if (row) showEvent(rowCapture(row), row.event_index);
    else {
      const k = Math.floor(p / PAGE);
      fetchPage(k).then(() => { const again = rowAt(p); if (again && state.selected === p) showEvent(rowCapture(again), again.event_index); });
    }
  }

  function moveSelection(delta) {
    if (!state.count) return;
    const p = state.selected === null ? 0 : Math.max(0, Math.min(state.count - 1, state.selected + delta));
    scrollToPosition(p, true);
  }

  // ---- the cell menu ----------------------------------------------------------------
  function closeMenu() { $("menu").hidden = true; }

  function cellMenu(ev, p, row) {
    const cell = ev.target.closest(".c");
    const col = cell && cell.dataset.col;
    if (!col) return;
    ev.preventDefault();
    // A network path shows names; conditions test its numbers.
    const value = col === "path" && row.numeric_path ? row.numeric_path : row[col];
    const menu = clear($("menu"));
    const filterable = state.info.filterable.includes(col) && value !== null && value !== undefined && typeof value !== "object";
    const cond = (op) => {
      if (typeof value === "boolean") return col + " " + op + " " + value;
      return col + " " + op + " " + quoted(value);
    };
    const item = (label, fn, name) => menu.append(el("div", { text: label, title: label, dataset: { action: name }, onclick: () => { closeMenu(); fn(); } }));
    if (filterable) {
      item("Include  " + cond("=="), () => addFilter(cond("=="), "include"), "include");
      item("Exclude  " + cond("!="), () => addFilter(cond("!="), "exclude"), "exclude");
      item("Highlight  " + cond("=="), () => addHighlight(cond("==")), "highlight");
      menu.append(el("div", { cls: "sep" }));
    }
    item("Copy value", () => copy(shown(value)), "copy");
    item(p === state.selected ? "Bookmark this event" : "Bookmark this event", () => toggleBookmark(rowCapture(row), row.event_index, true), "bookmark");
    menu.hidden = false;
    const w = menu.offsetWidth, h = menu.offsetHeight;
    menu.style.left = Math.min(ev.clientX, window.innerWidth - w - 4) + "px";
    menu.style.top = Math.min(ev.clientY, window.innerHeight - h - 4) + "px";
  }

  async function copy(text) {
    try { await navigator.clipboard.writeText(text); return; } catch (e) { /* below */ }
    const area = el("textarea", { value: text });
    document.body.append(area);
    area.select();
    try { document.execCommand("copy"); } catch (e) { /* nothing more to try */ }
    area.remove();
  }

  // ---- one event --------------------------------------------------------------------
  function kvTable(pairs) {
    const t = el("table", { cls: "kv" });
    for (const [k, v] of pairs) t.append(el("tr", null, [el("th", { text: k }), el("td", { text: shown(v) })]));
    return t;
  }

  async function showEvent(capture, index) {
    const box = $("detail");
    let data;
    try { data = await api("api/event?capture=" + encodeURIComponent(capture) + "&index=" + index); } catch (e) {
      clear(box).append(el("p", { cls: "error", text: e.message }));
      return;
    }
    state.selectedEvent = data;
    const ev = data.event;
    clear(box);
    box.append(el("h3", { text: "Event " + ev.event_index + (state.info.members.length > 1 ? " of " + data.capture : "") }));
    if (data.position === null) box.append(el("p", { cls: "muted", text: "Not among the rows the filter matches." }));
    const marked = !!data.bookmark;
    const note = el("textarea", { id: "note", placeholder: "note", value: marked ? data.bookmark.note : "" });
    box.append(el("div", { cls: "buttons" }, [
      el("button", { type: "button", id: "bookmark-btn", text: marked ? "★ Remove bookmark" : "☆ Bookmark", onclick: () => toggleBookmark(capture, index, !marked) }),
      el("button", { type: "button", id: "copy-json", text: "Copy as JSON", onclick: () => copy(JSON.stringify(Object.assign({ capture: data.capture, computer: data.computer }, ev), null, 2)) }),
      data.position !== null ? el("button", { type: "button", text: "Show in grid", onclick: () => scrollToPosition(data.position, false) }) : null,
    ]));
    box.append(note);
    box.append(el("div", { cls: "buttons" }, [el("button", { type: "button", id: "note-save", text: "Save note", onclick: () => toggleBookmark(capture, index, true, note.value) })]));
    const plain = Object.entries(ev).filter(([k]) => k !== "detail" && k !== "stack");
    box.append(el("h3", { text: "Columns" }), kvTable(plain));
    box.append(el("h3", { text: "Detail" }));
    const detail = ev.detail && typeof ev.detail === "object" ? Object.entries(ev.detail) : [];
    box.append(detail.length ? kvTable(detail) : el("p", { cls: "muted", text: "none" }));
    box.append(el("h3", { text: "Stack (" + ev.stack.length + " frames)" }));
    if (ev.stack.length) {
      const t = el("table", { cls: "list stack", id: "stack" }, [el("tr", null, [el("th", { text: "#" }), el("th", { text: "location" }), el("th", { text: "address" })])]);
      for (const f of ev.stack) t.append(el("tr", null, [el("td", { text: String(f.frame) }), el("td", { text: f.location }), el("td", { text: f.address })]));
      box.append(t);
    } else box.append(el("p", { cls: "muted", text: "none" }));
    if (data.process) {
      const pr = data.process;
      box.append(el("h3", { text: "Process" }), kvTable([["name", pr.name], ["pid", pr.pid], ["parent pid", pr.parent_pid],
        ["image", pr.image], ["command line", pr.command_line], ["user", pr.user], ["integrity", pr.integrity],
        ["session", pr.session], ["started", pr.start], ["ended", pr.end], ["company", pr.company], ["description", pr.description]]));
    }
  }

  // ---- bookmarks ----------------------------------------------------------------------
  async function toggleBookmark(capture, index, marked, note) {
    try {
      await api("api/bookmark", { json: { capture, index, marked, note } });
    } catch (e) { $("bookmark-note").textContent = e.message; return; }
    for (const page of state.pages.values()) {
      page.rows.forEach((row, k) => { if (row.event_index === index && rowCapture(row) === capture) page.marks[k] = marked ? 1 : 0; });
    }
    render();
    loadBookmarks();
    if (state.selectedEvent && state.selectedEvent.capture === capture && state.selectedEvent.event.event_index === index) showEvent(capture, index);
  }

  async function loadBookmarks() {
    const data = await api("api/bookmarks");
    const list = clear($("bookmark-list"));
    $("bookmark-note").textContent = data.bookmarks.length + " bookmarked · kept in " + data.sidecars.join(", ");
    for (const b of data.bookmarks) {
      list.append(el("div", { cls: "bm", onclick: () => jumpTo(b.capture, b.event_index) }, [
        el("div", { text: "★ " + (state.info.members.length > 1 ? b.capture + ":" : "") + b.event_index }),
        b.note ? el("div", { cls: "note", text: b.note }) : null]));
    }
  }

  async function jumpTo(capture, index) {
    try {
      const found = await api("api/event?capture=" + encodeURIComponent(capture) + "&index=" + index);
      if (found.position !== null) { scrollToPosition(found.position, true); return; }
    } catch (e) { /* shown below */ }
    showEvent(capture, index);
  }

  // ---- processes ----------------------------------------------------------------------
  async function loadProcesses() {
    const data = await api("api/processes");
    const tree = clear($("proc-tree"));
    for (const m of data) {
      if (data.length > 1) tree.append(el("div", { cls: "pcap", text: m.capture + " (" + m.computer + ")" }));
      for (const p of m.processes) {
        const node = el("div", { cls: "proc", title: p.image + "\n" + p.command_line + "\n" + p.user + " · " + p.integrity },
          [el("span", { text: (p.children ? "▾ " : "• ") + p.name + " (" + p.pid + ")" }), el("span", { cls: "cmd", text: p.command_line })]);
        node.style.paddingLeft = (4 + 14 * Math.min(p.depth, 40)) + "px";
        node.dataset.capture = m.capture;
        node.dataset.index = String(p.process_index);
        node.addEventListener("click", (ev) => pickProcess(node, m.capture, p, ev.shiftKey));
        tree.append(node);
      }
    }
  }

  async function pickProcess(node, capture, p, descendants) {
    for (const n of $("proc-tree").querySelectorAll(".proc.sel")) n.classList.remove("sel");
    node.classList.add("sel");
    await filterProcess(capture, p, descendants);
    const box = clear($("proc-detail"));
    let full;
    try { full = await api("api/process?capture=" + encodeURIComponent(capture) + "&index=" + p.process_index); } catch (e) { return; }
    box.append(el("h3", { text: full.name + " (" + full.pid + ")" }));
    box.append(el("div", { cls: "buttons" }, [
      el("button", { type: "button", id: "proc-only", text: "This process", onclick: () => filterProcess(capture, p, false) }),
      el("button", { type: "button", id: "proc-tree-btn", text: "With descendants", onclick: () => filterProcess(capture, p, true) })]));
    box.append(kvTable([["image", full.image], ["command line", full.command_line], ["user", full.user], ["integrity", full.integrity],
      ["session", full.session], ["started", full.start], ["ended", full.end || "(running at the end)"], ["64-bit", full.is_64_bit],
      ["company", full.company], ["version", full.version], ["description", full.description]]));
    box.append(el("h3", { text: "Modules (" + full.modules.length + ")" }));
    const t = el("table", { cls: "list" }, [el("tr", null, [el("th", { text: "path" }), el("th", { text: "base" }), el("th", { text: "version" })])]);
    for (const mod of full.modules) t.append(el("tr", null, [el("td", { text: mod.path, title: mod.path }), el("td", { text: mod.base }), el("td", { text: mod.version })]));
    box.append(t);
  }

  async function filterProcess(capture, p, descendants) {
    const r = await api("api/process_filter?capture=" + encodeURIComponent(capture) + "&index=" + p.process_index + "&descendants=" + (descendants ? 1 : 0));
    await addFilter(r.expression, descendants ? p.name + " and descendants" : p.name + " (" + p.pid + ")", "process");
  }

  // ---- the histogram -------------------------------------------------------------------
  const CLASS_COLOURS = ["#8e6bbf", "#3b7dd8", "#2a9d8f", "#a3a3a3", "#e07a2f"];

  async function loadHistogram(gen) {
    for (let i = 0; i < 600; i++) {
      if (state.gen !== gen) return;
      let data;
      try { data = await api("api/histogram?gen=" + gen); } catch (e) { return; }
      if (data.state === "ready") { state.histogram = data.histogram; drawHistogram(); return; }
      if (data.state === "failed" || data.state === "cancelled") return;
      await sleep(150);
    }
  }

  function drawHistogram() {
    const h = state.histogram;
    const canvas = $("histogram");
    const ratio = window.devicePixelRatio || 1;
    const w = canvas.clientWidth, ht = canvas.clientHeight;
    canvas.width = Math.max(1, Math.round(w * ratio));
    canvas.height = Math.max(1, Math.round(ht * ratio));
    const ctx = canvas.getContext("2d");
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, w, ht);
    const legend = clear($("hist-legend"));
    if (!h || !h.bins) { $("hist-first").textContent = ""; $("hist-last").textContent = ""; return; }
    const classes = h.classes;
    const totals = new Array(h.bins).fill(0);
    for (const c of Object.keys(h.counts)) h.counts[c].forEach((v, i) => { totals[i] += v; });
    const max = Math.max(1, ...totals);
    const bw = w / h.bins;
    const base = new Array(h.bins).fill(0);
    classes.forEach((c, k) => {
      const counts = h.counts[c];
      if (!counts) return;
      legend.append(el("span", { cls: "k" + k, text: c }));
      ctx.fillStyle = CLASS_COLOURS[k % CLASS_COLOURS.length];
      counts.forEach((v, i) => {
        if (!v) return;
        const y = (ht - 2) * v / max;
        ctx.fillRect(i * bw + 0.5, ht - base[i] - y, Math.max(1, bw - 1), y);
        base[i] += y;
      });
    });
    $("hist-first").textContent = h.edges[0];
    $("hist-last").textContent = h.edges[h.bins];
    state.histTotals = totals;
  }

  function bindHistogram() {
    const canvas = $("histogram");
    const sel = $("hist-sel");
    let x0 = null;
    const binAt = (x) => {
      const h = state.histogram;
      return Math.max(0, Math.min(h.bins - 1, Math.floor(x / (canvas.clientWidth / h.bins))));
    };
    canvas.addEventListener("mousedown", (ev) => {
      if (!state.histogram || !state.histogram.bins) return;
      x0 = ev.offsetX;
      sel.hidden = false;
      sel.style.left = x0 + "px";
      sel.style.width = "0px";
    });
    canvas.addEventListener("mousemove", (ev) => {
      const h = state.histogram;
      if (!h || !h.bins) return;
      const b = binAt(ev.offsetX);
      $("hist-hover").textContent = h.edges[b] + " · " + fmt((state.histTotals || [])[b] || 0) + " events";
      if (x0 === null) return;
      sel.style.left = Math.min(x0, ev.offsetX) + "px";
      sel.style.width = Math.abs(ev.offsetX - x0) + "px";
    });
    const finish = (ev) => {
      if (x0 === null) return;
      const x1 = ev.offsetX;
      const start = x0;
      x0 = null;
      sel.hidden = true;
      if (Math.abs(x1 - start) < 3) return;
      const h = state.histogram;
      const a = binAt(Math.min(start, x1)), b = binAt(Math.max(start, x1));
      addFilter("timestamp >= " + quoted(h.edges[a]) + " and timestamp < " + quoted(h.edges[b + 1]), "time", "time");
    };
    canvas.addEventListener("mouseup", finish);
    canvas.addEventListener("mouseleave", (ev) => { if (x0 !== null) finish(ev); $("hist-hover").textContent = ""; });
    window.addEventListener("resize", () => { drawHistogram(); render(); });
  }

  // ---- summaries ------------------------------------------------------------------------
  async function runSummary() {
    const kind = $("summary-kind").value;
    const field = $("summary-field").value.trim();
    const note = $("summary-note");
    note.textContent = "summarizing…";
    let data;
    try { data = await api("api/summary?kind=" + kind + (kind === "count" ? "&field=" + encodeURIComponent(field) : "")); } catch (e) {
      note.textContent = e.message;
      return;
    }
    note.textContent = data.rows.length + " rows" + (data.filter.length ? " over the filtered events" : "") + "; click a row to filter, a heading to sort";
    state.summary = data;
    state.summarySort = null;
    drawSummary();
  }

  function drawSummary() {
    const data = state.summary;
    const box = clear($("summary-table"));
    const rows = data.rows.slice();
    const s = state.summarySort;
    if (s) {
      rows.sort((a, b) => {
        const x = a[s.col], y = b[s.col];
        const r = (typeof x === "number" && typeof y === "number") ? x - y : String(x ?? "").localeCompare(String(y ?? ""));
        return s.desc ? -r : r;
      });
    }
    const head = el("tr", null, data.columns.map((c) => el("th", { text: c + (s && s.col === c ? (s.desc ? " ▾" : " ▴") : ""), onclick: () => {
      state.summarySort = { col: c, desc: s && s.col === c ? !s.desc : true };
      drawSummary();
    } })));
    const t = el("table", { cls: "list", id: "summary" }, [head]);
    for (const row of rows.slice(0, 1000)) {
      const tr = el("tr", { cls: row._filter ? "click" : "", title: row._filter || "" }, data.columns.map((c) => el("td", { text: shown(row[c]) })));
      if (row._filter) tr.addEventListener("click", () => addFilter(row._filter, data.kind));
      t.append(tr);
    }
    box.append(t);
  }

  // ---- hunts ----------------------------------------------------------------------------
  async function runHunt() {
    const note = $("hunt-note");
    const box = clear($("hunt-result"));
    try { await api("api/hunt", { json: { rules: $("hunt-rules").value } }); } catch (e) { note.textContent = e.message; return; }
    note.textContent = "hunting…";
    let data;
    for (;;) {
      await sleep(300);
      data = await api("api/hunt");
      if (data.state !== "running") break;
    }
    if (data.state === "failed") { note.textContent = data.error; return; }
    note.textContent = data.matches.length + " matches of " + data.evaluated + " rules" + (data.unsupported ? " (" + data.unsupported + " unsupported)" : "");
    const order = { critical: 0, high: 1, medium: 2, low: 3, informational: 4 };
    const byRule = new Map();
    for (const m of data.matches) {
      const key = m.rule_title;
      if (!byRule.has(key)) byRule.set(key, { level: m.rule_level, matches: [] });
      byRule.get(key).matches.push(m);
    }
    const rules = Array.from(byRule.entries()).sort((a, b) => ((order[a[1].level] ?? 5) - (order[b[1].level] ?? 5)) || b[1].matches.length - a[1].matches.length);
    for (const [title, r] of rules) {
      const list = el("div", { hidden: rules.length > 3 });
      const head = el("div", { cls: "hrule", onclick: () => { list.hidden = !list.hidden; } }, [
        el("span", { cls: "lvl-" + r.level, text: (r.level || "") + " " }), el("span", { text: title + " (" + r.matches.length + ")" })]);
      for (const m of r.matches.slice(0, 500)) {
        list.append(el("div", { cls: "hmatch", title: m.path || "", onclick: () => jumpTo(m.capture, m.event_index),
          text: (state.info.members.length > 1 ? m.capture + ":" : "") + m.event_index + "  " + (m.timestamp || "") + "  " + (m.process_name || "") + "  " + (m.operation || "") + "  " + (m.path || "") }));
      }
      box.append(head, list);
    }
  }

  // ---- highlights -------------------------------------------------------------------------
  function drawHighlights() {
    const box = clear($("hl-list"));
    state.highlights.forEach((r, i) => {
      box.append(el("div", { cls: "hl-item" }, [el("span", { cls: "sw hl" + r.colour }), el("span", { cls: "text", text: r.expression, title: r.expression }),
        el("span", { cls: "muted", text: r.state === "ready" ? "" : r.state }),
        el("button", { type: "button", text: "×", title: "remove", onclick: () => { const rules = state.highlights.slice(); rules.splice(i, 1); setHighlights(rules); } })]));
    });
  }

  async function addHighlight(text) {
    const colour = state.highlights.length % 8;
    await setHighlights(state.highlights.concat([{ expression: text, colour }]));
  }

  async function setHighlights(rules) {
    $("hl-error").textContent = "";
    try {
      const data = await api("api/highlights", { json: { rules: rules.map((r) => ({ expression: r.expression, colour: r.colour })) } });
      state.highlights = data.rules;
    } catch (e) { $("hl-error").textContent = e.message; return false; }
    drawHighlights();
    for (let i = 0; i < 400 && state.highlights.some((r) => r.state === "scanning"); i++) {
      await sleep(150);
      state.highlights = (await api("api/highlights")).rules;
    }
    drawHighlights();
    state.pages.clear();
    render();
    return true;
  }

  // ---- jumps ------------------------------------------------------------------------------
  async function jump() {
    const text = $("jump").value.trim();
    if (!text) return;
    let q;
    if (/^#\d+$/.test(text)) { scrollToPosition(Number(text.slice(1)) - 1, true); return; }
    const m = /^(.*):(\d+)$/.exec(text);
    if (/^\d+$/.test(text)) q = "index=" + text;
    else if (m && state.info.members.some((x) => x.name === m[1])) q = "capture=" + encodeURIComponent(m[1]) + "&index=" + m[2];
    else q = "time=" + encodeURIComponent(text);
    try {
      const r = await api("api/locate?" + q);
      if (r.position === null) { $("gridinfo").textContent = "nothing there among the filtered rows"; return; }
      scrollToPosition(r.position, true);
    } catch (e) { $("gridinfo").textContent = e.message; }
  }

  // ---- wiring -----------------------------------------------------------------------------
  function bindUi() {
    $("filter").addEventListener("keydown", (ev) => { if (ev.key === "Enter") addFilter($("filter").value); });
    $("filter").addEventListener("input", () => showError(null));
    $("apply").addEventListener("click", () => addFilter($("filter").value));
    gbody().addEventListener("scroll", () => { $("ghead").scrollLeft = gbody().scrollLeft; render(); });
    $("grows").addEventListener("mouseup", (ev) => {
      const r = ev.target.closest(".r");
      const p = r ? Number(r.dataset.pos) : null;
      if (ev.button === 0 && p !== null && p === state.pressed) selectRow(p);
      state.pressed = null;
    });
    $("grid").addEventListener("keydown", (ev) => {
      const g = geometry();
      const keys = { ArrowDown: 1, ArrowUp: -1, PageDown: g.fits - 1, PageUp: -(g.fits - 1) };
      if (ev.key in keys) { ev.preventDefault(); moveSelection(keys[ev.key]); }
      else if (ev.key === "Home") { ev.preventDefault(); scrollToPosition(0, true); }
      else if (ev.key === "End") { ev.preventDefault(); scrollToPosition(state.count - 1, true); }
      else if (ev.key === "b" && state.selectedEvent) {
        const se = state.selectedEvent;
        toggleBookmark(se.capture, se.event.event_index, !se.bookmark);
      }
    });
    $("columns-btn").addEventListener("click", chooseColumns);
    $("jump-go").addEventListener("click", jump);
    $("jump").addEventListener("keydown", (ev) => { if (ev.key === "Enter") jump(); });
    for (const b of document.querySelectorAll(".tabs button")) {
      b.addEventListener("click", () => {
        for (const x of document.querySelectorAll(".tabs button")) x.classList.toggle("on", x === b);
        for (const t of document.querySelectorAll(".tab")) t.hidden = t.id !== "tab-" + b.dataset.tab;
        if (b.dataset.tab === "bookmarks") loadBookmarks();
      });
    }
    $("summary-run").addEventListener("click", runSummary);
    $("hunt-run").addEventListener("click", runHunt);
    $("hl-add").addEventListener("click", async () => {
      const text = $("hl-expr").value.trim();
      if (!text) return;
      if (await setHighlights(state.highlights.concat([{ expression: text, colour: Number($("hl-colour").value) }]))) $("hl-expr").value = "";
    });
    document.addEventListener("click", (ev) => {
      if (!$("menu").contains(ev.target)) closeMenu();
      if (!$("columns-menu").contains(ev.target) && ev.target !== $("columns-btn")) $("columns-menu").hidden = true;
    });
    document.addEventListener("keydown", (ev) => { if (ev.key === "Escape") { closeMenu(); $("columns-menu").hidden = true; } });
    bindHistogram();
  }

  window.varnellView = state;   // for the curious, in the console
  start().catch((e) => { $("count").textContent = "cannot start: " + e.message; });
})();
