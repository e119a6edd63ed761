// The console page in a real browser: Debian's Chromium, headless, driven by
// playwright-core against the real `vorlan dashboard` over a scratch data
// directory holding real git repositories indexed by the real `vorlan`.
//
// Arguments: <vorlan binary> <node_modules directory> <output directory>.
// Exits 77 (skipped) only when Chromium or playwright-core is missing.
"use strict";

const assert = require("node:assert/strict");
const { execFileSync, spawn } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");

const [vorlan, nodeModules, outDir] = process.argv.slice(2);
const CHROMIUM = "/usr/bin/chromium";
const SKIP = 77;
const XSS = "<img src=x onerror=alert(1)>";
// A checkout under a directory whose name alone is wider than a phone screen.
const LONG_DIR = "checkouts-kept-under-a-directory-whose-name-is-wider-than-a-phone-screen";

function skip(why) {
  console.log("SKIPPED: " + why);
  process.exit(SKIP);
}

if (!fs.existsSync(CHROMIUM)) skip(CHROMIUM + " is not installed (setup.sh installs the chromium package)");
let chromium;
try {
  ({ chromium } = require(path.join(nodeModules, "playwright-core")));
} catch (e) {
  skip("playwright-core is not installed in " + nodeModules + " (setup.sh runs npm ci in deps/)");
}

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "vorlan-page-"));
const dataDir = path.join(scratch, "data");
// The built zoekt programs and write_tiny_model sit beside the built vorlan,
// the semantic extra in the build tree's lib/vorlan/extras.
const bin = path.dirname(vorlan);
const model = path.join(scratch, "model");
const env = {
  ...process.env,
  VORLAN_DATA_DIR: dataDir,
  PATH: bin + ":" + process.env.PATH,
  VORLAN_EMBEDDING_MODEL: model,
  VORLAN_EMBEDDING_QUERY_PREFIX: "",
  VORLAN_EMBEDDING_DOC_PREFIX: "",
  VORLAN_SEMANTIC_EXTRA: path.join(bin, "..", "lib", "vorlan", "extras", "libvorlan_semantic_extra.so"),
  HF_HUB_OFFLINE: "1",
};
fs.mkdirSync(outDir, { recursive: true });

function gitRepo(name, files) {
  const dir = path.join(scratch, name);
  fs.mkdirSync(dir, { recursive: true });
  for (const [rel, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, rel)), { recursive: true });
    fs.writeFileSync(path.join(dir, rel), text);
  }
  const git = (...args) => execFileSync("git", args, { cwd: dir, stdio: "pipe" });
  git("init", "-q", "-b", "main");
  git("add", "-A");
  git("-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "initial");
  return dir;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Stops the dashboard as Ctrl+C does, once; resolves when it has exited.
function stopDashboard(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  const exited = new Promise((r) => child.once("exit", r));
  child.kill("SIGINT");
  return exited;
}

function startDashboard(port) {
  const child = spawn(vorlan, ["dashboard", "--port", String(port), "--no-open"], { env, stdio: ["ignore", "pipe", "pipe"] });
  let err = "";
  child.stderr.on("data", (d) => { err += d; });
  return new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error("no banner from vorlan dashboard; stderr: " + err)), 30000);
    child.stdout.on("data", (d) => {
      out += d;
      if (out.includes("listening on")) {
        clearTimeout(timer);
        resolve(child);
      }
    });
    child.once("exit", (code) => reject(new Error("vorlan dashboard exited " + code + ": " + err)));
  });
}

async function main() {
  const alpha = gitRepo(path.join(LONG_DIR, "alpha"), {
    "src/greet.py": "def hello(name):\n    return 'hello ' + name\n\n\nclass Greeter:\n    def greet(self):\n        return hello('you')\n",
    "evil.html": XSS + "\n",
    "package.json": JSON.stringify({ name: "alpha", version: "1.0.0", dependencies: { beta: "1.0.0" } }),
  });
  const beta = gitRepo("beta", {
    "lib/util.py": Array.from({ length: 150 }, (_, i) => "def f" + i + "():\n    return " + i + "\n").join(""),
    // One line past what the file viewer shows of a line.
    "dist/big.min.js": "x".repeat(200 * 1024) + "\n",
    // More matching lines than the lexical service counts.
    "tally.txt": "tally\n".repeat(1200),
    "package.json": JSON.stringify({ name: "beta", version: "1.0.0" }),
  });
  // A Python project whose SCIP package has no name ("." as scip-python writes
  // it), using the standard library.
  const delta = gitRepo("delta", {
    "tool/paths.py": "import os\n\n\ndef joined(a, b):\n    return os.path.join(a, b)\n",
  });
  // A project whose index run fails: the lexical indexer is not on its PATH.
  const gamma = gitRepo("gamma", { "main.c": "int main(void) { return 0; }\n" });
  execFileSync(path.join(bin, "write_tiny_model"), [model], { stdio: "pipe" });
  execFileSync(vorlan, ["index", alpha, "--no-scip", "--semantic"], { env, stdio: "pipe", timeout: 300000 });
  execFileSync(vorlan, ["index", delta, "--scip", "--no-semantic"],
    { env: { ...env, PATH: path.join(nodeModules, ".bin") + ":" + env.PATH }, stdio: "pipe", timeout: 300000 });
  assert.throws(() => execFileSync(vorlan, ["index", gamma, "--no-scip", "--no-semantic"],
    { env: { ...env, PATH: "/usr/bin:/bin" }, stdio: "pipe", timeout: 300000 }));

  const port = await freePort();
  const dash = await startDashboard(port);
  const base = "http://127.0.0.1:" + port;
  const repos = await (await fetch(base + "/api/repos")).json();
  const slugOf = (dir) => repos.repos.find((c) => fs.realpathSync(c.path) === fs.realpathSync(dir)).slug;
  const alphaSlug = slugOf(alpha), deltaSlug = slugOf(delta), gammaSlug = slugOf(gamma);
  const apiCard = async (slug) => (await (await fetch(base + "/api/repos")).json()).repos.find((c) => c.slug === slug);

  const userDataDir = path.join(scratch, "chromium-profile");
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: CHROMIUM,
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    viewport: { width: 1360, height: 900 },
  });
  const consoleErrors = [];
  const pageErrors = [];
  const dialogs = [];
  const offsite = [];
  const page = context.pages()[0] || await context.newPage();
  page.on("console", (m) => { if (m.type() === "error") consoleErrors.push(m.text()); });
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  page.on("dialog", (d) => { dialogs.push(d.message()); d.dismiss().catch(() => {}); });
  page.on("request", (r) => { if (!r.url().startsWith(base + "/")) offsite.push(r.url()); });
  page.setDefaultTimeout(60000);
  const shot = (name) => page.screenshot({ path: path.join(outDir, name + ".png"), fullPage: true });
  const step = (name) => console.log("-- " + name);

  try {
    step("the overview loads with no console error");
    await page.goto(base + "/");
    await page.locator(`.card[data-slug="${alphaSlug}"]`).waitFor();
    await page.locator("#facts dd").first().waitFor();
    const factText = await page.locator("#facts").innerText();
    assert.match(factText, /repositories\s*:?\s*3/);
    assert.ok(factText.includes(dataDir), factText);
    assert.equal(await page.locator(`.card[data-slug="${alphaSlug}"] .status`).innerText(), "indexed");
    await shot("overview");
    assert.deepEqual(consoleErrors, []);

    step("a failed card shows its recorded cause, and its detail the whole text");
    const gammaCard = page.locator(`.card[data-slug="${gammaSlug}"]`);
    assert.equal(await gammaCard.locator(".status").innerText(), "failed");
    assert.match(await gammaCard.locator(".failure").innerText(), /zoekt-git-index/);
    assert.match(await gammaCard.locator(".recovery").innerText(), /^fix the cause above/);
    const failureBox = await gammaCard.locator(".failure").boundingBox();
    const recoveryBox = await gammaCard.locator(".recovery").boundingBox();
    assert.ok(failureBox.y < recoveryBox.y, "the cause stands above the hint");
    await gammaCard.locator("h3 a").click();
    assert.match(await page.locator("#failure-log").innerText(), /zoekt-git-index/);
    await page.goto(base + "/");

    step("a long generation id stays whole on a narrow card");
    await page.setViewportSize({ width: 420, height: 900 });
    const generation = (await apiCard(alphaSlug)).freshness.generation;
    assert.ok(generation.length >= 32, generation);
    const genBox = page.locator(`.card[data-slug="${alphaSlug}"] .generation`);
    assert.equal(await genBox.getAttribute("title"), generation);
    assert.equal(await genBox.evaluate((e) => e.getClientRects().length), 1, "one line box: not wrapped");
    assert.ok(await genBox.evaluate((e) => { const r = e.getBoundingClientRect(), c = e.closest(".card").getBoundingClientRect(); return r.right <= c.right; }),
      "the id stays inside its card");
    await shot("narrow-cards");

    step("at phone width no page is wider than the screen and no card value is cut");
    await page.setViewportSize({ width: 375, height: 800 });
    // How far the page reaches past the screen, and the card values that
    // end past their card or the screen or are clipped by their own box.
    const layout = () => page.evaluate(() => {
      const width = document.documentElement.clientWidth;
      const cut = [];
      for (const card of document.querySelectorAll(".card")) {
        const edge = Math.min(card.getBoundingClientRect().right, width);
        for (const e of card.querySelectorAll("dd, dd .id")) {
          if (e.getBoundingClientRect().right > edge + 0.5 || e.scrollWidth > e.clientWidth) cut.push(e.textContent);
        }
      }
      return { overflow: document.documentElement.scrollWidth - width, cut };
    });
    await page.goto(base + "/#/");
    await page.locator(`.card[data-slug="${alphaSlug}"] .generation`).waitFor();
    assert.deepEqual(await layout(), { overflow: 0, cut: [] }, "the overview");
    const alphaCard = page.locator(`.card[data-slug="${alphaSlug}"]`);
    assert.ok((await alphaCard.locator("dd").first().innerText()).includes(LONG_DIR));
    // The generation id has room for a line of its own: it does not break.
    const boxHeight = (loc) => loc.evaluate((e) => e.getBoundingClientRect().height);
    assert.equal(await boxHeight(alphaCard.locator(".generation")), await boxHeight(alphaCard.locator(".id").first()));
    await shot("phone-overview");
    for (const slug of [alphaSlug, gammaSlug]) {
      await page.goto(base + "/#/repo/" + encodeURIComponent(slug));
      await page.waitForFunction((s) => { const h = document.querySelector("#detail h2"); return h && h.textContent === s; }, slug);
      assert.deepEqual(await layout(), { overflow: 0, cut: [] }, "the detail of " + slug);
    }
    await page.goto(base + "/#/repo/" + encodeURIComponent(alphaSlug));
    await page.locator("#detail .snapshots").waitFor();
    await shot("phone-detail");
    await page.setViewportSize({ width: 1360, height: 900 });
    await page.goto(base + "/#/");

    step("a repository indexed from the form appears and reaches \"indexed\" while its log fills");
    await page.fill("#index-path", beta);
    await page.selectOption("#index-scip", "off");
    await page.click("#index-form button[type=submit]");
    await page.locator("#index-msg .notice.ok").waitFor();
    const betaSlug = (await page.locator("#index-msg").innerText()).match(/: (\S+) \(pid/)[1];
    const betaCard = page.locator(`.card[data-slug="${betaSlug}"]`);
    await betaCard.waitFor({ timeout: 120000 });
    await betaCard.locator("h3 a").click();
    await page.locator("#detail .card .status", { hasText: /^indexed$/ }).waitFor({ timeout: 300000 });
    await page.waitForFunction(() => document.getElementById("log").textContent.length > 0 &&
      document.getElementById("log-state").textContent === "");
    assert.ok((await page.locator(".snapshots tr.current").count()) === 1, "the live snapshot is marked");
    await shot("detail");

    step("a tool call shows its result");
    await page.goto(base + "/#/tools?tool=getIndexStatus");
    await page.fill("#param-repo", alphaSlug);
    await page.click("#tool-form button[type=submit]");
    const json = await page.locator("#tool-json").innerText();
    assert.equal(JSON.parse(json).indexed, true, json);
    assert.match(await page.locator("#tool-result").innerText(), /elapsed [\d.]+ ms/);

    step("repository text is shown as text and runs nothing");
    await page.goto(base + "/#/file?" + new URLSearchParams({ repo: alphaSlug, p: "evil.html", line: "1" }));
    const cell = page.locator("#source td.code").first();
    assert.equal(await cell.innerText(), XSS);
    assert.equal(await page.locator("#source img").count(), 0);
    await page.goto(base + "/#/file?" + new URLSearchParams({ repo: betaSlug, p: "lib/util.py", line: "70" }));
    await page.locator("#source tr.hit").first().waitFor();
    assert.equal(await page.locator("#source tr.hit td.ln").innerText(), "70");
    await page.locator("a.next").first().click();
    await page.locator("#source td.ln", { hasText: /^120$/ }).waitFor();

    step("a line too long for the viewer is cut, and the page says so with the limit");
    await page.goto(base + "/#/file?" + new URLSearchParams({ repo: betaSlug, p: "dist/big.min.js", line: "1" }));
    await page.locator("#source td.code .cut").waitFor();
    assert.equal(await page.locator("#source td.code").first().evaluate((e) => e.firstChild.textContent), "x".repeat(64 * 1024));
    assert.match(await page.locator(".notice.warn").first().innerText(), /show only their first 64 KiB/);

    step("the graph is drawn, a package without a name as its repository's, external ones by name");
    await page.goto(base + "/#/graph");
    await page.locator("#graph").waitFor();
    const labels = await page.locator("#graph .node > title").allTextContents();
    assert.ok(labels.includes(deltaSlug + ":" + deltaSlug), JSON.stringify(labels));
    assert.ok(labels.includes("python-stdlib (external package)"), JSON.stringify(labels));
    const shown = await page.locator("#graph .node text").allTextContents();
    assert.ok(shown.includes("python-stdlib"), JSON.stringify(shown));
    assert.deepEqual(shown.filter((t) => t.startsWith(":")), []);
    await shot("graph");
    await page.goto(base + "/#/repo/" + encodeURIComponent(deltaSlug));
    await page.locator("#detail h3", { hasText: "Depends on" }).waitFor();
    assert.match(await page.locator("#detail section").first().innerText(), /^Depends on\s+python-stdlib$/);

    step("the search view answers");
    await page.goto(base + "/#/search?" + new URLSearchParams({ q: "hello", repo: alphaSlug }));
    await page.locator("#search-results .panes").waitFor();
    await page.locator("#pane-lexical .hit-link").first().waitFor();
    const semanticHit = page.locator("#pane-semantic .hit-link").first();
    await semanticHit.waitFor();
    assert.match(await semanticHit.innerText(), /^src\/greet\.py:\d+–\d+$/);
    assert.match(await page.locator("#pane-semantic li").first().innerText(), /vector/);
    await shot("search");
    await page.goto(base + "/#/search?" + new URLSearchParams({ q: "tally", repo: betaSlug }));
    await page.locator("#pane-lexical .hit-link").first().waitFor();
    assert.match(await page.locator("#pane-lexical p.muted").first().innerText(), /^1000 or more matches, first 200 shown$/);

    step("the card's Reindex keeps the semantic stage of a repository with a vector table, and only then");
    await page.goto(base + "/#/");
    const reindexBody = async (slug) => {
      const [req] = await Promise.all([
        page.waitForRequest((r) => r.method() === "POST" && r.url() === base + "/api/repos/" + slug + "/reindex"),
        page.locator(`.card[data-slug="${slug}"] button.reindex`).click(),
      ]);
      return req.postDataJSON();
    };
    const waitIdle = async (slug, done) => {
      for (let i = 0; i < 3000; i++) {
        const c = await apiCard(slug);
        const running = c.indexing && (c.indexing.state === "running" || c.indexing.state === "starting");
        if (!running && c.status !== "indexing" && done(c)) return c;
        await new Promise((r) => setTimeout(r, 100));
      }
      throw new Error("the reindex of " + slug + " did not end");
    };
    const alphaBefore = await apiCard(alphaSlug);
    assert.ok(alphaBefore.storageBytes.lance > 0);
    assert.deepEqual(await reindexBody(alphaSlug), { semantic: true });
    const alphaAfter = await waitIdle(alphaSlug, (c) => c.lastIndexed !== alphaBefore.lastIndexed);
    assert.equal(alphaAfter.status, "indexed");
    assert.notEqual(alphaAfter.semanticIndexedAt, alphaBefore.semanticIndexedAt, "the vector table was rebuilt");
    const betaBefore = await apiCard(betaSlug);
    assert.equal(betaBefore.storageBytes.lance, 0);
    assert.deepEqual(await reindexBody(betaSlug), { semantic: false });
    await waitIdle(betaSlug, (c) => c.lastIndexed !== betaBefore.lastIndexed);
    // A fresh page: the list no longer polls for the jobs this one started.
    await page.reload();

    step("forget asks for the slug and removes the card");
    await page.goto(base + "/#/");
    await betaCard.waitFor();
    await betaCard.locator("button.forget").click();
    await betaCard.locator(".confirm-slug").fill("wrong");
    await betaCard.locator(".confirm-forget").click();
    await page.locator("#index-msg .notice.error").waitFor();
    await betaCard.locator(".confirm-slug").fill(betaSlug);
    await betaCard.locator(".confirm-forget").click();
    await betaCard.waitFor({ state: "detached" });
    assert.equal(await page.locator(`.card[data-slug="${alphaSlug}"]`).count(), 1);

    assert.deepEqual(dialogs, [], "no dialog may open");
    assert.deepEqual(pageErrors, []);
    assert.deepEqual(offsite, [], "only same-origin requests");
    // Refusals the page asked for on purpose (the wrong slug) are logged by
    // the browser as failed loads; nothing else may be.
    const unexpected = consoleErrors.filter((t) => !/^Failed to load resource: the server responded with a status of 400/.test(t));
    assert.deepEqual(unexpected, []);

    step("an open page says so when the dashboard is stopped");
    await page.goto(base + "/#/");
    await page.locator("#facts dd", { hasText: /^running$/ }).waitFor();
    await stopDashboard(dash);
    await page.locator("#facts #unreachable").waitFor();
    const stoppedText = await page.locator("#facts").innerText();
    assert.match(stoppedText, /^dashboard\s*:?\s*cannot be reached$/);
    await shot("stopped");
    console.log("screenshots in " + outDir);
  } catch (e) {
    await shot("failure").catch(() => {});
    console.log("console errors: " + JSON.stringify(consoleErrors));
    console.log("page errors: " + JSON.stringify(pageErrors));
    throw e;
  } finally {
    await context.close();
    await stopDashboard(dash);
    fs.rmSync(scratch, { recursive: true, force: true });
  }
}

main().then(() => process.exit(0), (e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exit(1);
});
