// CORS and EventSource in a real browser: Debian's headless chromium,
// driven by puppeteer-core (pinned in tools/browser), loads a page from one
// loopback origin and, against the server on another, does a fetch, a
// conditional PUT with If-Match and an EventSource that follows a watch
// through a restart of the server; a page of an origin not allowed is
// refused by the browser. Then the stream refusals as an EventSource reads
// them: a feed position that is gone (the event gone, which the page acts
// on by closing), the watcher cap (--max-watchers 1, a server of its own:
// the event unavailable, after which the browser comes back by itself), and
// a read token given as access_token (--read-token-file, a server of its
// own: with it events come, without it or with another the 401 closes the
// EventSource for good, and the access log never shows the token).
//
//   node browser_test.js path/to/quorbel-service WORK_DIR
const { spawn } = require("node:child_process");
const crypto = require("node:crypto");
const fs = require("node:fs");
const http = require("node:http");
const net = require("node:net");
const path = require("node:path");
const puppeteer = require(path.join(__dirname, "../../../tools/browser/node_modules/puppeteer-core"));

const [server, work] = process.argv.slice(2);
fs.mkdirSync(work, { recursive: true });
let passes = 0;
let failures = 0;
function check(what, expected, actual) {
  if (JSON.stringify(expected) === JSON.stringify(actual)) {
    passes++;
  } else {
    failures++;
    console.log(`FAIL ${what}\n  expected: ${JSON.stringify(expected)}\n  actual:   ${JSON.stringify(actual)}`);
  }
}

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// A page server on a port of its own: an empty page on each origin.
function pageServer() {
  return new Promise((resolve) => {
    const s = http
      .createServer((req, res) => {
        res.writeHead(200, { "Content-Type": "text/html" });
        res.end("<!doctype html><title>page</title>");
      })
      .listen(0, "127.0.0.1", () => resolve(s));
  });
}

const running = new Set();
let started = 0;
// The server's stdout so far (the access log, with --access-log) is
// child.seen.
async function untilReady(port) {
  const deadline = Date.now() + 30000;
  for (;;) {
    const answer = await fetch(`http://127.0.0.1:${port}/status`).catch(() => null);
    if (answer && answer.status === 200) return;
    if (Date.now() > deadline) throw new Error("the server did not become ready");
    await new Promise((r) => setTimeout(r, 20));
  }
}
function startServer(port, allowed, extra = []) {
  return new Promise((resolve, reject) => {
    const out = fs.openSync(path.join(work, `server-${Date.now()}-${started++}.err`), "w");
    const child = spawn(server, ["--listen", `127.0.0.1:${port}`, "--store", "memory", "--cors-origin", allowed,
                                 "--event-retry-ms", "500", ...extra], {
      stdio: ["ignore", "pipe", out],
    });
    running.add(child);
    child.seen = "";
    child.stdout.on("data", (d) => {
      child.seen += d;
      if (child.seen.includes("listening on") && !child.ready) {
        child.ready = true;
        // Ready once /status says so: the port listens before the store is open.
        untilReady(port).then(() => resolve(child), reject);
      }
    });
    child.on("exit", (code) => reject(new Error(`the server ended: ${code}`)));
    setTimeout(() => reject(new Error("the server did not start")), 30000);
  });
}
function stopServer(child) {
  return new Promise((resolve) => {
    child.removeAllListeners("exit");
    child.on("close", resolve);  // its stdout read to the end too
    running.delete(child);
    child.kill("SIGTERM");
  });
}

// Whether fn (run in the page, given arg) turns true within ms.
async function within(page, ms, fn, arg) {
  try {
    await page.waitForFunction(fn, { timeout: ms, polling: 50 }, arg);
    return true;
  } catch (e) {
    if (e.name === "TimeoutError") return false;
    throw e;
  }
}

// In the page: window.sources[name], an EventSource on url whose opens,
// errors and events (of the given names, their data parsed) are counted in
// window.seen[name]; closeOn names an event on which the page closes it.
function follow(page, name, url, events, closeOn = null) {
  return page.evaluate((name, url, events, closeOn) => {
    window.sources = window.sources || {};
    window.seen = window.seen || {};
    const seen = { opens: 0, errors: 0, events: [], stateAtError: [] };
    const source = new EventSource(url);
    window.sources[name] = source;
    window.seen[name] = seen;
    source.onopen = () => seen.opens++;
    source.onerror = () => {
      seen.errors++;
      seen.stateAtError.push(source.readyState);
    };
    for (const type of events) {
      source.addEventListener(type, (e) => {
        seen.events.push({ type, data: JSON.parse(e.data) });
        if (type === closeOn) source.close();
      });
    }
  }, name, url, events, closeOn);
}
// A write from the test itself, which must land.
async function put(url, body) {
  const answer = await fetch(url, { method: "PUT", body });
  if (answer.status !== 200) throw new Error(`PUT ${url}: ${answer.status} ${await answer.text()}`);
}
const seenIn = (page, name) => page.evaluate((name) => window.seen[name], name);
const stateOf = (page, name) => page.evaluate((name) => window.sources[name].readyState, name);

(async () => {
  const pages = [await pageServer(), await pageServer()];
  const [pagePort, otherPort] = pages.map((s) => s.address().port);
  // Picked while the pages hold theirs; kept for the restart below.
  const apiPort = await freePort();
  const api = `http://127.0.0.1:${apiPort}`;
  const allowed = `http://127.0.0.1:${pagePort}`;
  let child = await startServer(apiPort, allowed);
  const browser = await puppeteer.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
  });
  try {
    const page = await browser.newPage();
    await page.goto(allowed);
    const calls = await page.evaluate(async (api) => {
      const put = (path, body, headers = {}) =>
        fetch(api + path, { method: "PUT", headers: { "Content-Type": "application/json", ...headers }, body });
      const first = await put("/recipients/b1?expected_version=0", '{"display_name":"A"}');
      const read = await fetch(api + "/recipients/b1");
      const tag = read.headers.get("ETag");
      const stale = await put("/recipients/b1", '{"display_name":"B"}', { "If-Match": '"nope.1"' });
      const fresh = await put("/recipients/b1", '{"display_name":"B"}', { "If-Match": tag });
      return {
        first: first.status,
        read: read.status,
        tagRead: tag !== null,
        stale: stale.status,
        fresh: fresh.status,
        requestId: fresh.headers.get("X-Request-Id") !== null,
      };
    }, api);
    check("a fetch, a read with its ETag exposed, conditional PUTs", {
      first: 200, read: 200, tagRead: true, stale: 412, fresh: 200, requestId: true,
    }, calls);

    // A large record read across origins comes compressed, as the browser
    // asks: the page reads its body and its coded tag, and writes it back
    // on that tag.
    const large = "x".repeat(4000);
    const compressed = await page.evaluate(async (api, large) => {
      await fetch(api + "/recipients/big?expected_version=0", {
        method: "PUT", headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ display_name: large }),
      });
      const read = await fetch(api + "/recipients/big");
      const tag = read.headers.get("ETag");
      const body = await read.json();
      const back = await fetch(api + "/recipients/big", {
        method: "PUT", headers: { "Content-Type": "application/json", "If-Match": tag },
        body: JSON.stringify({ display_name: "small" }),
      });
      return { status: read.status, name: body.display_name === large,
               coded: /-(zstd|gzip)"$/.test(tag || ""), back: back.status };
    }, api, large);
    check("a large read across origins: compressed, decoded, its coded tag read and written on",
          { status: 200, name: true, coded: true, back: 200 }, compressed);

    // An EventSource on the watch; the server restarts under it.
    await page.evaluate((api) => {
      window.events = [];
      window.opens = 0;
      const source = new EventSource(api + "/recipients/b1/watch");
      source.onopen = () => window.opens++;
      source.addEventListener("snapshot", (e) => window.events.push(JSON.parse(e.data).display_name));
    }, api);
    await page.waitForFunction(() => window.events.length >= 1, { timeout: 10000 });
    await stopServer(child);
    child = await startServer(apiPort, allowed);  // a memory store: empty again
    const started = Date.now();
    await fetch(`${api}/recipients/b1?expected_version=0`, { method: "PUT", body: '{"display_name":"after"}' });
    await page.waitForFunction(() => window.events.includes("after"), { timeout: 15000 });
    const reconnected = Date.now() - started;
    check("the EventSource followed the watch through a restart", true,
      (await page.evaluate(() => window.opens)) >= 2);
    check("... reconnecting by the stream's retry: (500 ms here), not the browser's 3 s", true,
      reconnected < 2500);

    // A page of another origin: the browser refuses it the answer.
    const other = await browser.newPage();
    await other.goto(`http://127.0.0.1:${otherPort}`);
    const refused = await other.evaluate(async (api) => {
      try {
        await fetch(api + "/recipients/b1");
        return "answered";
      } catch (e) {
        return e.name;
      }
    }, api);
    check("a page of an origin not allowed is refused by the browser", "TypeError", refused);

    // (a) A feed position of another store: the event gone, which the page
    // closes the EventSource on (else the browser would ask again and again).
    await follow(page, "gone", `${api}/changes?since=1.0000000000000000`, ["gone", "change"], "gone");
    check("a position of another store: the EventSource sees the event gone", true,
      await within(page, 10000, () => window.seen.gone.events.length >= 1));
    const gone = await seenIn(page, "gone");
    check("... its data the problem, 410 position-gone; the page closed it", {
      events: [{ type: "gone", status: 410, problem: "/problems/position-gone" }], state: 2,
    }, {
      events: gone.events.map((e) => ({ type: e.type, status: e.data.status, problem: e.data.type })),
      state: await stateOf(page, "gone"),
    });

    // (b) The watcher cap: a server of its own with one slot.
    const cappedPort = await freePort();
    const capped = `http://127.0.0.1:${cappedPort}`;
    const cappedServer = await startServer(cappedPort, allowed, ["--max-watchers", "1"]);
    try {
      await put(`${capped}/recipients/w1?expected_version=0`, '{"display_name":"one"}');
      await follow(page, "holder", `${capped}/recipients/w1/watch`, ["snapshot"]);
      check("the first EventSource holds the only slot", true,
        await within(page, 10000, () => window.seen.holder.events.length >= 1));
      await follow(page, "waiter", `${capped}/recipients/w1/watch`, ["snapshot", "unavailable"]);
      check("the second is refused: it sees the event unavailable", true, await within(page, 10000,
        () => window.seen.waiter.events.some((e) => e.type === "unavailable")));
      // Still refused while the first holds the slot: more than one retry: of
      // 1 s, and never a snapshot.
      const refusedFor = await within(page, 5000, () =>
        window.seen.waiter.events.filter((e) => e.type === "unavailable").length >= 2);
      const waiting = await seenIn(page, "waiter");
      const refusals = waiting.events.filter((e) => e.type === "unavailable");
      check("... its data the problem (503), again on each retry (CONNECTING at each end), no snapshot", {
        again: true, statuses: [503], states: [0], snapshots: 0,
      }, {
        again: refusedFor,
        statuses: [...new Set(refusals.map((e) => e.data.status))],
        states: [...new Set(waiting.stateAtError)],
        snapshots: waiting.events.filter((e) => e.type === "snapshot").length,
      });
      const opensBefore = waiting.opens;
      await page.evaluate(() => window.sources.holder.close());
      check("once the first is closed, the second opens by itself and is sent the snapshot", true,
        await within(page, 10000, () => window.seen.waiter.events.some((e) => e.type === "snapshot")));
      await put(`${capped}/recipients/w1?expected_version=1`, '{"display_name":"two"}');
      const written = await within(page, 10000, () => window.seen.waiter.events.some(
        (e) => e.type === "snapshot" && e.data.display_name === "two"));
      check("... its open fired again, and it receives the event of a write after it",
        { reopened: true, written: true },
        { reopened: (await seenIn(page, "waiter")).opens > opensBefore, written });
      await page.evaluate(() => window.sources.waiter.close());
    } finally {
      await stopServer(cappedServer);
    }

    // (c) A read token as access_token: a server of its own with a token file.
    const token = crypto.randomBytes(16).toString("hex");
    const tokens = path.join(work, "read-tokens");
    fs.rmSync(tokens, { force: true });
    fs.writeFileSync(tokens, `${token}\n`, { mode: 0o600 });
    const guardedPort = await freePort();
    const guarded = `http://127.0.0.1:${guardedPort}`;
    const guardedServer = await startServer(guardedPort, allowed,
                                            ["--read-token-file", tokens, "--access-log"]);
    try {
      await put(`${guarded}/recipients/t1?expected_version=0`, '{"display_name":"one"}');
      const watch = `${guarded}/recipients/t1/watch`;
      const feed = `${guarded}/changes?since=now`;
      await follow(page, "tokenWatch", `${watch}?access_token=${token}`, ["snapshot"]);
      await follow(page, "tokenFeed", `${feed}&access_token=${token}`, ["change"]);
      await follow(page, "noToken", watch, ["snapshot"]);
      await follow(page, "otherToken", `${feed}&access_token=${"0".repeat(32)}`, ["change"]);
      check("with access_token the watch's EventSource receives the snapshot", true,
        await within(page, 10000, () => window.seen.tokenWatch.events.length >= 1));
      check("... and the feed's opens", true,
        await within(page, 10000, () => window.seen.tokenFeed.opens >= 1));
      await put(`${guarded}/recipients/t1?expected_version=1`, '{"display_name":"two"}');
      check("... and both receive the events of a write", true, await within(page, 10000, () =>
        window.seen.tokenWatch.events.some((e) => e.data.display_name === "two") &&
        window.seen.tokenFeed.events.some((e) => e.data.id === "t1" && e.data.version === 2)));
      check("without a token, or with another, the EventSource errors", true, await within(page, 10000,
        () => window.seen.noToken.errors >= 1 && window.seen.otherToken.errors >= 1));
      const refusal = async (name) => {
        const seen = await seenIn(page, name);
        return { opens: seen.opens, events: seen.events.length, statesAtError: seen.stateAtError,
                 state: await stateOf(page, name) };
      };
      const closed = { opens: 0, events: 0, statesAtError: [2], state: 2 };
      check("... and the 401 closes it for good: CLOSED at its one error, no open, no event",
        { no: closed, other: closed },
        { no: await refusal("noToken"), other: await refusal("otherToken") });
      await page.evaluate(() => Object.values(window.sources).forEach((s) => s.close()));
    } finally {
      await stopServer(guardedServer);
    }
    check("the access log shows access_token=REDACTED, never the token",
      { redacted: true, token: false },
      { redacted: guardedServer.seen.includes("access_token=REDACTED"),
        token: guardedServer.seen.includes(token) });
  } finally {
    await browser.close();
    await stopServer(child);
    pages.forEach((p) => p.close());
  }
  console.log(`browser: ${passes} passed, ${failures} failed`);
  process.exit(failures === 0 ? 0 : 1);
})().catch((e) => {
  console.log(`FAIL ${e.stack}`);
  running.forEach((c) => c.kill("SIGKILL"));
  process.exit(1);
});
