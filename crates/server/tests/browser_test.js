// CORS and EventSource in a real browser: Debian's headless chromium,
// driven by puppeteer-core (pinned in tools/browser), loads a page from one
// loopback origin and, against the server on another, does a fetch, a
// conditional PUT with If-Match and an EventSource that follows a watch
// through a restart of the server; a page of an origin not allowed is
// refused by the browser.
//
//   node browser_test.js path/to/quorbel-service WORK_DIR
const { spawn } = require("node:child_process");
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

let running = null;
function startServer(port, allowed) {
  return new Promise((resolve, reject) => {
    const out = fs.openSync(path.join(work, `server-${Date.now()}.out`), "w");
    const child = spawn(server, ["--listen", `127.0.0.1:${port}`, "--cors-origin", allowed,
                                 "--event-retry-ms", "500"], {
      stdio: ["ignore", "pipe", out],
    });
    running = child;
    let seen = "";
    child.stdout.on("data", (d) => {
      seen += d;
      if (seen.includes("listening on")) resolve(child);
    });
    child.on("exit", (code) => reject(new Error(`the server ended: ${code}`)));
    setTimeout(() => reject(new Error("the server did not start")), 30000);
  });
}
function stopServer(child) {
  return new Promise((resolve) => {
    child.removeAllListeners("exit");
    child.on("exit", resolve);
    child.kill("SIGTERM");
  });
}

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
  } finally {
    await browser.close();
    await stopServer(child);
    pages.forEach((p) => p.close());
  }
  console.log(`browser: ${passes} passed, ${failures} failed`);
  process.exit(failures === 0 ? 0 : 1);
})().catch((e) => {
  console.log(`FAIL ${e.stack}`);
  if (running) running.kill("SIGKILL");
  process.exit(1);
});
