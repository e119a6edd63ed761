// The operator console: one page over the dashboard's JSON API.
//
// Everything that comes from a repository or a log (paths, lines, log chunks,
// tool results) reaches the document only as text nodes: no string is ever
// parsed as markup. Requests go to this origin only; POSTs carry JSON.
"use strict";

(function () {
  const app = document.getElementById("app");
  const facts = document.getElementById("facts");
  const POLL_MS = 1500;
  // The header is asked again this often whatever the view, so that a page
  // left open shows a stopped dashboard as stopped.
  const FACTS_MS = 5000;

  // Each view run gets a generation number; a timer or answer from an older
  // view sees that it was left and stops.
  let generation = 0;
  let timer = null;

  // ---- small helpers ------------------------------------------------------

  function el(tag, attrs, ...children) {
    const node = tag === "svg" || SVG_TAGS.has(tag)
      ? document.createElementNS("http://www.w3.org/2000/svg", tag)
      : document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v === null || v === undefined || v === false) continue;
      if (k === "onclick" || k === "onsubmit" || k === "onchange") node.addEventListener(k.slice(2), v);
      else if (k === "text") node.textContent = String(v);
      else node.setAttribute(k, v === true ? "" : String(v));
    }
    append(node, children);
    return node;
  }
  const SVG_TAGS = new Set(["g", "line", "rect", "text", "title", "defs", "marker", "path", "circle"]);

  function append(node, children) {
    for (const c of children.flat(Infinity)) {
      if (c === null || c === undefined || c === false) continue;
      node.appendChild(typeof c === "object" ? c : document.createTextNode(String(c)));
    }
    return node;
  }

  function clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
    return node;
  }

  function humanBytes(n) {
    if (typeof n !== "number" || !isFinite(n)) return "—";
    const units = ["B", "KiB", "MiB", "GiB", "TiB"];
    let i = 0;
    while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
    return (i === 0 ? String(n) : n.toFixed(n < 10 ? 1 : 0)) + " " + units[i];
  }

  function when(text) {
    if (!text) return "never";
    const d = new Date(text);
    return isNaN(d) ? String(text) : d.toLocaleString();
  }

  function show(v) {
    return v === null || v === undefined ? "—" : String(v);
  }

  // A same-origin JSON request. Resolves to {status, body}; a network failure
  // or a body that is not JSON becomes status 0 with an error text.
  async function api(method, path, body) {
    const init = { method, credentials: "same-origin", headers: { "Accept": "application/json" } };
    if (method === "POST") {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body || {});
    }
    let res;
    try {
      res = await fetch(path, init);
    } catch (e) {
      return { status: 0, unreachable: true, body: { error: "the dashboard cannot be reached: " + e.message } };
    }
    try {
      return { status: res.status, body: await res.json() };
    } catch (e) {
      return { status: res.status, body: { error: "answer is not JSON (HTTP " + res.status + ")" } };
    }
  }

  function errorText(r) {
    const e = r.body && r.body.error;
    return (r.status ? r.status + ": " : "") + (typeof e === "string" ? e : JSON.stringify(r.body));
  }

  function notice(kind, text) {
    return el("p", { class: "notice " + kind, role: kind === "error" ? "alert" : "status" }, text);
  }

  function q(path, params) {
    const u = new URLSearchParams();
    for (const [k, v] of Object.entries(params)) if (v !== null && v !== undefined && v !== "") u.set(k, v);
    const s = u.toString();
    return s ? path + "?" + s : path;
  }

  function enc(slug) {
    return encodeURIComponent(slug);
  }

  function isRunning(card) {
    const j = card && card.indexing;
    return !!j && (j.state === "running" || j.state === "starting");
  }

  function schedule(gen, fn, ms) {
    if (timer) clearTimeout(timer);
    timer = setTimeout(() => { timer = null; if (gen === generation) fn(); }, ms || POLL_MS);
  }

  // ---- header -------------------------------------------------------------

  // Only the newest answer is drawn: an older one may arrive after it.
  let factsAsked = 0;

  async function refreshFacts() {
    const asked = ++factsAsked;
    const r = await api("GET", "/api/overview");
    if (asked !== factsAsked) return;
    clear(facts);
    if (r.unreachable) {
      append(facts, [el("dt", {}, "dashboard"), el("dd", { class: "bad", id: "unreachable" }, "cannot be reached")]);
      return;
    }
    if (r.status !== 200) {
      append(facts, [el("dt", {}, "overview"), el("dd", { class: "bad" }, errorText(r))]);
      return;
    }
    const o = r.body;
    const pairs = [
      ["version", o.version],
      ["data", o.dataDir],
      ["lexical search", o.zoektRunning ? "running" : "stopped"],
      ["repositories", o.repos],
      ["disk", humanBytes(o.diskBytes)],
    ];
    for (const [k, v] of pairs) {
      append(facts, [el("dt", {}, k), el("dd", { class: k === "lexical search" ? (o.zoektRunning ? "good" : "muted") : null }, show(v))]);
    }
  }

  // ---- overview -----------------------------------------------------------

  // Slugs and paths whose job this page started and whose card has not yet
  // shown the end of it: the list keeps polling while any is pending.
  const started = new Set();

  function viewOverview(gen) {
    const msg = el("div", { id: "index-msg" });
    const path = el("input", { id: "index-path", name: "path", type: "text", required: true, placeholder: "/path/to/a/git/repository", size: 48 });
    const semantic = el("input", { id: "index-semantic", type: "checkbox" });
    const scip = el("select", { id: "index-scip" },
      el("option", { value: "" }, "as configured"), el("option", { value: "on" }, "on"), el("option", { value: "off" }, "off"));
    const form = el("form", { id: "index-form", class: "index-form", onsubmit: async (ev) => {
      ev.preventDefault();
      const body = { path: path.value.trim(), semantic: semantic.checked };
      if (scip.value) body.scip = scip.value === "on";
      const r = await api("POST", "/api/repos/index", body);
      clear(msg).appendChild(actionNotice(r, "indexing started"));
      if (r.status === 202 || r.status === 409) {
        started.add(r.body.slug);
        load();
      }
    } },
      el("label", {}, "Index a repository ", path),
      el("label", {}, semantic, " semantic"),
      el("label", {}, "SCIP ", scip),
      el("button", { type: "submit" }, "Index"));
    const list = el("div", { id: "cards", class: "cards" });
    clear(app);
    append(app, [el("h2", {}, "Repositories"), form, msg, list]);

    async function load() {
      const r = await api("GET", "/api/repos");
      if (gen !== generation) return;
      refreshFacts();
      clear(list);
      if (r.status !== 200) {
        list.appendChild(notice("error", errorText(r)));
        return;
      }
      const cards = r.body.repos || [];
      if (cards.length === 0) list.appendChild(el("p", { class: "muted" }, "No repository is registered yet."));
      let busy = false;
      for (const c of cards) {
        list.appendChild(card(c, load, msg));
        if (isRunning(c)) busy = true;
        else if (started.has(c.slug)) started.delete(c.slug);
      }
      // A job started here may not have registered its repository yet.
      const pending = [...started].some((s) => !cards.some((c) => c.slug === s));
      if (busy || pending) schedule(gen, load);
    }
    load();
  }

  function actionNotice(r, okText) {
    if (r.status === 202) return notice("ok", okText + ": " + r.body.slug + " (pid " + show(r.body.pid) + ")");
    if (r.status === 409) return notice("warn", "already running: " + r.body.slug + " (" + show(r.body.state) + ")");
    if (r.status === 200) return notice("ok", r.body.message || "done");
    return notice("error", errorText(r));
  }

  function storageLine(s) {
    if (!s) return "—";
    return "SCIP " + humanBytes(s.scip) + " · Zoekt " + humanBytes(s.zoekt) + " · vectors " + humanBytes(s.lance) + " · total " + humanBytes(s.total);
  }

  function semanticText(c) {
    if (c.semanticIndexedAt) return "indexed " + when(c.semanticIndexedAt);
    return c.semanticDeclined ? "declined" : "none";
  }

  // Ids (the commit, the generation) are kept whole: the line breaks
  // between its parts, inside one only when it is longer than a line.
  function freshnessText(f) {
    if (!f) return "unknown";
    return el("span", {}, show(f.freshness),
      f.commit ? [" @ ", el("span", { class: "id", title: String(f.commit) }, String(f.commit).slice(0, 12))] : null,
      f.generation ? [" (", el("span", { class: "id generation", title: String(f.generation) }, String(f.generation)), ")"] : null);
  }

  // The repository has a vector table: a reindex keeps it up to date.
  function hasVectors(c) {
    return !!(c.storageBytes && c.storageBytes.lance > 0);
  }

  function jobText(j) {
    if (!j) return "none";
    let t = j.state;
    if (j.pid !== null && j.pid !== undefined) t += " (pid " + j.pid + ")";
    if (j.exitCode !== null && j.exitCode !== undefined) t += ", exit " + j.exitCode;
    return t;
  }

  function card(c, reload, msg) {
    const status = el("span", { class: "status s-" + String(c.status).replace(/[^a-z_-]/gi, "") }, show(c.status));
    const rows = [
      ["path", c.path],
      ["language", c.language],
      ["SCIP", (c.scipState || "none") + (c.scipEnabled ? "" : " (off)")],
      ["semantic", semanticText(c)],
      ["last indexed", when(c.lastIndexed)],
      ["freshness", freshnessText(c.freshness)],
      ["job", jobText(c.indexing)],
      ["storage", storageLine(c.storageBytes)],
    ];
    const confirmBox = el("div", { class: "confirm", hidden: true });
    const actions = el("div", { class: "actions" },
      el("button", { type: "button", class: "reindex", onclick: async () => {
        const r = await api("POST", "/api/repos/" + enc(c.slug) + "/reindex", { semantic: hasVectors(c) });
        clear(msg).appendChild(actionNotice(r, "reindex started"));
        if (r.status === 202 || r.status === 409) started.add(c.slug);
        reload();
      } }, "Reindex"),
      el("button", { type: "button", class: "forget danger", onclick: () => { confirmBox.hidden = !confirmBox.hidden; } }, "Forget…"));
    const typed = el("input", { type: "text", class: "confirm-slug", "aria-label": "type the slug to confirm", autocomplete: "off" });
    append(confirmBox, [
      el("span", {}, "Type ", el("code", {}, c.slug), " to remove its indexes: "),
      typed,
      el("button", { type: "button", class: "danger confirm-forget", onclick: async () => {
        const r = await api("POST", "/api/repos/" + enc(c.slug) + "/forget", { confirm: typed.value });
        clear(msg).appendChild(actionNotice(r, "forgotten"));
        if (r.status === 200 && r.body.warning) msg.appendChild(notice("warn", r.body.warning));
        if (r.status === 200 && location.hash.startsWith("#/repo/")) location.hash = "#/";
        else if (r.status === 200) reload();
      } }, "Forget")]);
    return el("article", { class: "card", "data-slug": c.slug },
      el("h3", {}, el("a", { href: "#/repo/" + enc(c.slug) }, c.slug), " ", status,
        isRunning(c) ? el("span", { class: "spinner", title: "indexing" }, " indexing…") : null),
      c.failure ? el("p", { class: "failure" }, c.failure) : null,
      c.recovery ? el("p", { class: "recovery" }, c.recovery) : null,
      el("dl", { class: "kv" }, rows.map(([k, v]) => [el("dt", {}, k), el("dd", {}, v instanceof Node ? v : show(v))])),
      actions, confirmBox);
  }

  // ---- repository detail --------------------------------------------------

  function viewDetail(gen, slug) {
    clear(app);
    const head = el("div", { id: "detail" });
    const logBox = el("pre", { id: "log", class: "log" });
    const logState = el("p", { class: "muted", id: "log-state" });
    append(app, [el("p", {}, el("a", { href: "#/" }, "← repositories")), head,
      el("h3", {}, "Index log"), logState, logBox]);
    let offset = 0;
    let running = false;

    async function loadDetail() {
      const r = await api("GET", "/api/repos/" + enc(slug));
      if (gen !== generation) return false;
      clear(head);
      if (r.status !== 200) {
        head.appendChild(notice("error", errorText(r)));
        return false;
      }
      const d = r.body;
      running = isRunning(d);
      const cardMsg = el("div", {});
      append(head, [el("h2", {}, d.slug), cardMsg, card(d, () => { if (!timer) tick(); }, cardMsg)]);
      const snaps = el("table", { class: "snapshots" },
        el("thead", {}, el("tr", {}, el("th", {}, "snapshot"), el("th", {}, "size"), el("th", {}, "written"), el("th", {}, "live"))),
        el("tbody", {}, (d.snapshots || []).map((s) => el("tr", { class: s.current ? "current" : null },
          el("td", {}, s.name), el("td", {}, humanBytes(s.bytes)),
          el("td", {}, new Date(s.mtime * 1000).toLocaleString()), el("td", {}, s.current ? "● live" : "")))));
      const g = d.graph || { dependsOn: [], dependedOnBy: [] };
      const list = (items) => items.length ? el("ul", {}, items.map((x) => el("li", {}, packageText(x)))) : el("p", { class: "muted" }, "none");
      append(head, [
        d.failureLog ? [el("h3", {}, "Failure"), el("pre", { class: "log failure-log", id: "failure-log" }, d.failureLog)] : null,
        el("h3", {}, "Snapshots"), (d.snapshots || []).length ? snaps : el("p", { class: "muted" }, "no snapshot"),
        el("h3", {}, "Capabilities"), el("pre", { class: "json" }, JSON.stringify(d.capabilities, null, 2)),
        el("div", { class: "two" },
          el("section", {}, el("h3", {}, "Depends on"), list(g.dependsOn || [])),
          el("section", {}, el("h3", {}, "Depended on by"), list(g.dependedOnBy || []))),
      ]);
      return true;
    }

    // Reads the log from where the last read ended. The card is read first,
    // so a job seen ended has written all its output before this read.
    async function readLog() {
      for (;;) {
        const r = await api("GET", q("/api/repos/" + enc(slug) + "/log", { offset }));
        if (gen !== generation) return;
        if (r.status !== 200) {
          logState.textContent = errorText(r);
          return;
        }
        if (r.body.size < offset) {  // a new run started the log afresh
          clear(logBox);
          offset = 0;
          continue;
        }
        if (r.body.chunk) logBox.appendChild(document.createTextNode(r.body.chunk));
        offset = r.body.nextOffset;
        if (!r.body.chunk || offset >= r.body.size) break;
      }
      logBox.scrollTop = logBox.scrollHeight;
    }

    async function tick() {
      await loadDetail();
      await readLog();
      if (gen !== generation) return;
      logState.textContent = running ? "following the running job…" : (offset ? "" : "the log is empty");
      if (running) schedule(gen, tick);
    }
    tick();
  }

  // ---- dependency graph ---------------------------------------------------

  // A package's label: "repo:name", or the name alone for a package no
  // indexed repository owns (a third-party dependency, stored with no repo).
  function packageLabel(repo, name) {
    return repo === "" || repo === null || repo === undefined ? show(name) : show(repo) + ":" + show(name);
  }

  // The detail's neighbour labels are "repo:name" texts; an external one
  // arrives as ":name".
  function packageText(label) {
    const t = String(label);
    return t.startsWith(":") ? t.slice(1) : t;
  }

  async function viewGraph(gen) {
    clear(app);
    app.appendChild(el("h2", {}, "Dependency graph"));
    const r = await api("GET", "/api/graph");
    if (gen !== generation) return;
    if (r.status !== 200) {
      app.appendChild(notice("error", errorText(r)));
      return;
    }
    const nodes = r.body.nodes || [];
    const edges = r.body.edges || [];
    if (!nodes.length && !edges.length) {
      app.appendChild(el("p", { class: "muted" }, "No package is known yet: index a repository that declares packages."));
      return;
    }
    app.appendChild(drawGraph(nodes, edges));
  }

  // Layers by longest path from the roots (cycles cut where they are found),
  // one column per layer, so arrows mostly run left to right.
  function drawGraph(nodes, edges) {
    const key = (id) => JSON.stringify(id);
    const byKey = new Map();
    for (const n of nodes) byKey.set(key(n.id), { id: n.id, label: packageLabel(n.repo, n.name), known: true, external: n.repo === "" });
    for (const e of edges) {
      for (const end of [e.from, e.to]) {
        if (!byKey.has(key(end))) byKey.set(key(end), { id: end, label: "#" + show(end), known: false });
      }
    }
    const out = new Map([...byKey.keys()].map((k) => [k, []]));
    for (const e of edges) out.get(key(e.from)).push(key(e.to));
    const layer = new Map();
    const visiting = new Set();
    function depth(k) {
      if (layer.has(k)) return layer.get(k);
      if (visiting.has(k)) return 0;
      visiting.add(k);
      let d = 0;
      for (const t of out.get(k)) d = Math.max(d, depth(t) + 1);
      visiting.delete(k);
      layer.set(k, d);
      return d;
    }
    for (const k of byKey.keys()) depth(k);
    // Dependencies on the right: a package sits left of what it depends on.
    const maxLayer = Math.max(0, ...layer.values());
    const columns = [];
    for (const [k, d] of layer) (columns[maxLayer - d] = columns[maxLayer - d] || []).push(k);
    const W = 210, H = 34, GX = 70, GY = 14, PAD = 20;
    const pos = new Map();
    let rowsMax = 0;
    columns.forEach((col, ci) => {
      (col || []).sort((a, b) => byKey.get(a).label.localeCompare(byKey.get(b).label));
      (col || []).forEach((k, ri) => pos.set(k, { x: PAD + ci * (W + GX), y: PAD + ri * (H + GY) }));
      rowsMax = Math.max(rowsMax, (col || []).length);
    });
    const width = PAD * 2 + columns.length * (W + GX) - GX;
    const height = PAD * 2 + rowsMax * (H + GY) - GY;
    const svg = el("svg", { id: "graph", class: "graph", width, height, viewBox: "0 0 " + width + " " + height, role: "img", "aria-label": "package dependency graph" },
      el("defs", {}, el("marker", { id: "arrow", viewBox: "0 0 10 10", refX: 10, refY: 5, markerWidth: 8, markerHeight: 8, orient: "auto-start-reverse" },
        el("path", { d: "M 0 0 L 10 5 L 0 10 z", class: "arrowhead" }))));
    for (const e of edges) {
      const a = pos.get(key(e.from)), b = pos.get(key(e.to));
      const back = b.x <= a.x;
      const x1 = back ? a.x : a.x + W, x2 = back ? b.x + W : b.x;
      svg.appendChild(el("line", { x1, y1: a.y + H / 2, x2, y2: b.y + H / 2, class: "edge", "marker-end": "url(#arrow)" },
        el("title", {}, byKey.get(key(e.from)).label + " → " + byKey.get(key(e.to)).label)));
    }
    for (const [k, n] of byKey) {
      const p = pos.get(k);
      const label = n.label.length > 30 ? n.label.slice(0, 29) + "…" : n.label;
      svg.appendChild(el("g", { class: n.known ? (n.external ? "node external" : "node") : "node unknown" },
        el("title", {}, n.known ? n.label + (n.external ? " (external package)" : "") : "unknown package id " + show(n.id)),
        el("rect", { x: p.x, y: p.y, width: W, height: H, rx: 6 }),
        el("text", { x: p.x + 10, y: p.y + H / 2 + 4 }, label)));
    }
    return el("div", { class: "graph-wrap" }, svg);
  }

  // ---- file viewer --------------------------------------------------------

  const WINDOW = 60;

  async function viewFile(gen, params) {
    const slug = params.get("repo") || "";
    const path = params.get("p") || "";
    const mark = parseInt(params.get("line") || "0", 10) || 0;
    const markEnd = parseInt(params.get("lineEnd") || "0", 10) || mark;
    let start = parseInt(params.get("start") || "", 10);
    if (!(start >= 1)) start = Math.max(1, mark - 10);
    const end = start + WINDOW - 1;
    clear(app);
    const r = await api("GET", q("/api/repos/" + enc(slug) + "/file", { p: path, start, end }));
    if (gen !== generation) return;
    const nav = (s) => "#/file?" + new URLSearchParams({ repo: slug, p: path, start: String(s), line: String(mark), lineEnd: String(markEnd) });
    append(app, [el("p", {}, el("a", { href: "#/repo/" + enc(slug) }, "← " + slug)), el("h2", { class: "path" }, path)]);
    if (r.status !== 200) {
      app.appendChild(notice("error", errorText(r)));
      return;
    }
    const b = r.body;
    const lines = b.lines || [];
    // A view the dashboard cut says where and at which limit.
    const cut = new Set(b.cutLines || []);
    const table = el("table", { class: "source", id: "source" }, el("tbody", {}, lines.map((text, i) => {
      const n = start + i;
      return el("tr", { class: n >= mark && n <= markEnd && mark ? "hit" : null },
        el("td", { class: "ln" }, String(n)), el("td", { class: "code" }, text,
          cut.has(n) ? el("span", { class: "cut" }, " … cut") : null));
    })));
    const notes = [
      cut.size ? notice("warn", "Lines marked “… cut” show only their first " + humanBytes(b.lineLimit) + ".") : null,
      b.nextLine ? notice("warn", "This view stops before line " + b.nextLine + ": a view holds at most " + humanBytes(b.textLimit) + " of text.") : null,
      b.readLimit ? notice("warn", "The viewer reads only the first " + humanBytes(b.readLimit) + " of a file; what lies past that is not shown.") : null,
    ];
    const next = b.readLimit ? null : b.nextLine ? b.nextLine : lines.length === WINDOW ? start + WINDOW : null;
    const pager = el("p", { class: "pager" },
      start > 1 ? el("a", { href: nav(Math.max(1, start - WINDOW)), class: "prev" }, "← previous") : el("span", { class: "muted" }, "← previous"),
      " lines " + start + "–" + (start + Math.max(lines.length, 1) - 1) + " ",
      next ? el("a", { href: nav(next), class: "next" }, "next →") : el("span", { class: "muted" }, "next →"));
    append(app, [notes, pager, lines.length ? table : el("p", { class: "muted" }, "no lines in this window"), pager.cloneNode(true)]);
  }

  function fileLink(slug, path, line, lineEnd, text) {
    const h = "#/file?" + new URLSearchParams({ repo: slug, p: path, line: String(line || 1), lineEnd: String(lineEnd || line || 1) });
    return el("a", { href: h, class: "hit-link" }, text);
  }

  // ---- unified search -----------------------------------------------------

  async function viewSearch(gen, params) {
    clear(app);
    const input = el("input", { id: "search-q", type: "search", name: "q", required: true, size: 40, value: params.get("q") || "", placeholder: "search text" });
    const repo = el("select", { id: "search-repo" }, el("option", { value: "" }, "all repositories (lexical only)"));
    const form = el("form", { id: "search-form", class: "search-form", onsubmit: (ev) => {
      ev.preventDefault();
      location.hash = "#/search?" + new URLSearchParams({ q: input.value, repo: repo.value });
    } }, input, repo, el("button", { type: "submit" }, "Search"));
    const out = el("div", { id: "search-results" });
    append(app, [el("h2", {}, "Search"), form, out]);
    const repos = await api("GET", "/api/repos");
    if (gen !== generation) return;
    for (const c of (repos.status === 200 ? repos.body.repos : [])) repo.appendChild(el("option", { value: c.slug }, c.slug));
    repo.value = params.get("repo") || "";
    const text = (params.get("q") || "").trim();
    if (!text) return;
    out.appendChild(el("p", { class: "muted" }, "searching…"));
    const r = await api("GET", q("/api/search", { q: text, repo: repo.value }));
    if (gen !== generation) return;
    clear(out);
    if (r.status !== 200) {
      out.appendChild(notice("error", errorText(r)));
      return;
    }
    const s = r.body;
    out.appendChild(el("p", { class: "muted" }, "answered in " + show(s.elapsedMs) + " ms"));
    const pane = (title, id, error, body) => el("section", { class: "pane", id },
      el("h3", {}, title), error ? notice("error", error) : body);
    const lex = s.lexical;
    const lexBody = lex ? el("div", {},
      el("p", { class: "muted" }, lex.total + (lex.totalIsLowerBound ? " or more" : "") + " matches" +
        (lex.truncated ? ", first " + lex.hits.length + " shown" : "")),
      el("ol", { class: "hits" }, lex.hits.map((h) => el("li", {},
        fileLink(h.repo, h.path, h.lineNumber, h.lineNumber, h.repo + " " + h.path + ":" + h.lineNumber),
        el("pre", { class: "snippet" }, h.lineText))))) : el("p", { class: "muted" }, "no answer");
    const sem = s.semantic;
    const semBody = !s.scoped ? el("p", { class: "muted" }, "choose a repository") : sem ? el("div", {},
      sem.warning ? notice("warn", sem.warning) : null,
      el("ol", { class: "hits" }, (sem.results || []).map((h) => el("li", {},
        fileLink(h.repo, h.filePath, h.startLine, h.endLine, h.filePath + ":" + h.startLine + "–" + h.endLine),
        h.symbolName ? el("span", { class: "sym" }, " " + h.symbolName) : null,
        el("span", { class: "muted" }, " " + (h.sources || []).join(", ")),
        el("pre", { class: "snippet" }, h.content))))) : el("p", { class: "muted" }, "no answer");
    const symBody = !s.scoped ? el("p", { class: "muted" }, "choose a repository")
      : s.symbols ? el("ol", { class: "hits" }, s.symbols.map((h) => el("li", {},
        fileLink(s.repo, h.path, h.startLine, h.endLine, h.name), el("span", { class: "muted" }, " " + h.kind + " " + h.path + ":" + h.startLine))))
      : el("p", { class: "muted" }, "no SCIP data for this repository");
    out.appendChild(el("div", { class: "panes" },
      pane("Lexical", "pane-lexical", s.lexicalError, lexBody),
      pane("Semantic", "pane-semantic", s.semanticError, semBody),
      pane("Symbols", "pane-symbols", s.symbolsError, symBody)));
  }

  // ---- tool console -------------------------------------------------------

  async function viewTools(gen, params) {
    clear(app);
    app.appendChild(el("h2", {}, "Tools"));
    const r = await api("GET", "/api/tools");
    if (gen !== generation) return;
    if (r.status !== 200) {
      app.appendChild(notice("error", errorText(r)));
      return;
    }
    const tools = r.body.tools || [];
    const picker = el("select", { id: "tool-pick" }, tools.map((t) => el("option", { value: t.name }, t.name)));
    const formBox = el("div", {});
    const result = el("div", { id: "tool-result" });
    append(app, [el("label", {}, "Tool ", picker), formBox, result]);
    function build() {
      const t = tools.find((x) => x.name === picker.value);
      clear(formBox);
      clear(result);
      if (!t) return;
      const inputs = [];
      const form = el("form", { id: "tool-form", class: "tool-form", onsubmit: async (ev) => {
        ev.preventDefault();
        const body = {};
        for (const { p, input } of inputs) {
          const v = readParam(p, input);
          if (v.error) {
            clear(result).appendChild(notice("error", v.error));
            return;
          }
          if (v.set) body[p.name] = v.value;
        }
        clear(result).appendChild(el("p", { class: "muted" }, "calling…"));
        const started = performance.now();
        const a = await api("POST", "/api/tools/" + enc(t.name) + "/invoke", body);
        const waited = performance.now() - started;
        clear(result);
        if (a.status !== 200) {
          result.appendChild(notice("error", errorText(a)));
          return;
        }
        append(result, [el("p", { class: "muted" }, "elapsed " + a.body.elapsedMs + " ms (round trip " + waited.toFixed(1) + " ms)"),
          el("pre", { class: "json", id: "tool-json" }, JSON.stringify(a.body.result, null, 2))]);
      } });
      form.appendChild(el("p", { class: "muted" }, t.description));
      for (const p of t.params) {
        const id = "param-" + p.name;
        let input;
        if (p.type === "bool" || p.type === "Optional[bool]") {
          input = el("select", { id, name: p.name }, el("option", { value: "" }, p.required ? "choose" : "default (" + show(p.default) + ")"),
            el("option", { value: "true" }, "true"), el("option", { value: "false" }, "false"));
        } else {
          input = el("input", { id, name: p.name, type: p.type === "int" ? "number" : "text",
            placeholder: p.required ? "required" : "default: " + JSON.stringify(p.default) });
        }
        inputs.push({ p, input });
        form.appendChild(el("label", { class: "param" }, el("span", {}, p.name + (p.required ? " *" : ""), el("small", {}, " " + p.type)), input));
      }
      form.appendChild(el("button", { type: "submit" }, "Call " + t.name));
      formBox.appendChild(form);
    }
    picker.addEventListener("change", build);
    if (params.get("tool")) picker.value = params.get("tool");
    build();
  }

  // What one form field sends: nothing when left empty (the default applies
  // or the server names the missing parameter), else a value of the type.
  function readParam(p, input) {
    const raw = input.value.trim();
    if (raw === "") return { set: false };
    if (p.type === "int") {
      const n = Number(raw);
      return Number.isInteger(n) ? { set: true, value: n } : { error: p.name + " must be an integer" };
    }
    if (p.type === "bool" || p.type === "Optional[bool]") return { set: true, value: raw === "true" };
    if (p.type === "str" || p.type === "Optional[str]") return { set: true, value: input.value };
    try {
      return { set: true, value: JSON.parse(raw) };
    } catch (e) {
      return { set: true, value: input.value };
    }
  }

  // ---- routing ------------------------------------------------------------

  function route() {
    generation++;
    if (timer) { clearTimeout(timer); timer = null; }
    const gen = generation;
    const hash = location.hash.replace(/^#/, "") || "/";
    const [path, query] = hash.split("?");
    const params = new URLSearchParams(query || "");
    let view = "overview";
    if (path.startsWith("/repo/")) { view = "overview"; viewDetail(gen, decodeURIComponent(path.slice(6))); }
    else if (path === "/graph") { view = "graph"; viewGraph(gen); }
    else if (path === "/search") { view = "search"; viewSearch(gen, params); }
    else if (path === "/tools") { view = "tools"; viewTools(gen, params); }
    else if (path === "/file") { view = "search"; viewFile(gen, params); }
    else viewOverview(gen);
    for (const a of document.querySelectorAll("nav a")) a.classList.toggle("active", a.dataset.view === view);
    if (path !== "/") refreshFacts();
  }

  window.addEventListener("hashchange", route);
  route();
  setInterval(refreshFacts, FACTS_MS);
})();
