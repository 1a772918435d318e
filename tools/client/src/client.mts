// A client of the server typed by the types openapi-typescript generates
// from docs/openapi.yaml (./api.d.ts, made by crates/server/tests/client_test.sh),
// on openapi-fetch, with neither a cast nor `any`: it compiles under
// tsc --strict only while the document describes each body and answer as
// the client sends and reads it. Run against a server, it calls every JSON
// operation, opens both event streams, and checks what it reads; it goes on
// after a check that fails, names each, and exits 1 when any did.
//
//   node client.mjs BASE_URL READ_TOKEN WRITE_TOKEN DOCUMENT EVENT_RETRY_MS
//
// The server runs with those tokens in --read-token-file and
// --write-token-file, --event-retry-ms EVENT_RETRY_MS and --max-watchers 1
// (one stream held open refuses the next), on a store of its own. With
// CLIENT_ANSWER_LOG set, every answer is also written there, a JSON object a
// line, for crates/server/tests/openapi_check.py (an event stream's body
// left out).
import { appendFileSync, readFileSync } from "node:fs";
import createClient, { type Middleware } from "openapi-fetch";
import type { components, paths } from "./api.js";

type Schemas = components["schemas"];
type RecipientRecord = Schemas["RecipientRecord"];
type PackageRecord = Schemas["PackageRecord"];
type ItemRecord = Schemas["ItemRecord"];
type AnyRecord = RecipientRecord | PackageRecord | ItemRecord;

const [baseUrl, readToken, writeToken, documentPath, eventRetry] = process.argv.slice(2);
if (!baseUrl || !readToken || !writeToken || !documentPath || !eventRetry) {
  console.error("usage: client.mjs BASE_URL READ_TOKEN WRITE_TOKEN DOCUMENT EVENT_RETRY_MS");
  process.exit(2);
}

// The JSON form of every answer, as a generated client names it; one
// client a token, and one that reads refusals (application/problem+json).
const writer = createClient<paths, "application/json">({
  baseUrl,
  headers: { Authorization: `Bearer ${writeToken}` },
});
const reader = createClient<paths, "application/json">({
  baseUrl,
  headers: { Authorization: `Bearer ${readToken}` },
});
const refused = createClient<paths, "application/problem+json">({
  baseUrl,
  headers: { Authorization: `Bearer ${writeToken}` },
});
const anonymous = createClient<paths, "application/problem+json">({ baseUrl });
const open = createClient<paths, "application/json">({ baseUrl });
const mergePatch = { "Content-Type": "application/merge-patch+json" };

const answerLog = process.env["CLIENT_ANSWER_LOG"];
if (answerLog) {
  const recorder: Middleware = {
    async onResponse({ request, response }) {
      const url = new URL(request.url);
      const stream = (response.headers.get("Content-Type") ?? "").startsWith("text/event-stream");
      const body = stream ? "" : await response.clone().text();
      appendFileSync(answerLog, JSON.stringify({
        method: request.method, target: url.pathname + url.search, status: response.status,
        headers: Object.fromEntries(response.headers), body,
      }) + "\n");
      return undefined;
    },
  };
  for (const client of [writer, reader, refused, anonymous, open]) client.use(recorder);
}

// ---------------------------------------------------------------------------
// Checks.

let held = 0;
const failed: string[] = [];
let current = "";

function check(what: string, ok: boolean, seen?: unknown): void {
  if (ok) {
    held++;
    return;
  }
  const shown = seen === undefined ? "" : JSON.stringify(seen) ?? String(seen);
  const line = `${current}: ${what}` + (seen === undefined ? "" :
    `; saw ${shown.length > 300 ? `${shown.slice(0, 300)}...` : shown}`);
  failed.push(line);
  console.log(`FAIL ${line}`);
}

// A call and its checks: an exception fails it, and the program goes on.
async function step(name: string, body: () => Promise<void>): Promise<void> {
  current = name;
  try {
    await body();
  } catch (e) {
    check("threw", false, e instanceof Error ? e.message : String(e));
  }
}

// A JSON value's member, and a list, as values of no known type.
function member(value: unknown, key: string): unknown {
  return typeof value === "object" && value !== null ? Reflect.get(value, key) : undefined;
}
const isList = (value: unknown): value is unknown[] => Array.isArray(value);

// Equal as JSON values: the same keys, in any order, and the same values.
function same(a: unknown, b: unknown): boolean {
  if (isList(a) || isList(b)) {
    return isList(a) && isList(b) && a.length === b.length && a.every((x, i) => same(x, b[i]));
  }
  if (typeof a === "object" && a !== null && typeof b === "object" && b !== null) {
    const ka = Object.keys(a).sort();
    const kb = Object.keys(b).sort();
    return same(ka, kb) && ka.every((k) => same(member(a, k), member(b, k)));
  }
  return a === b;
}

const tagPattern = /^"[0-9a-z]+\.[0-9]+"$/;
const positionPattern = /^[0-9]+\.[0-9a-f]{16}$/;

// ---------------------------------------------------------------------------
// What a read must give for what was written: every field, an absent text
// null, an absent list empty, in the document's order.

function recipientRead(id: string, w: Schemas["Recipient"], version: number): RecipientRecord {
  return {
    id,
    external_ref: w.external_ref ?? null,
    detail_1: w.detail_1 ?? null,
    detail_2: w.detail_2 ?? null,
    display_name: w.display_name ?? null,
    short_code: w.short_code ?? null,
    quality_flags: w.quality_flags ?? [],
    marked_detail: { text: w.marked_detail?.text ?? null, marked: w.marked_detail?.marked ?? false },
    extra_detail: { text: w.extra_detail?.text ?? null },
    detail_3: w.detail_3 ?? null,
    detail_4: w.detail_4 ?? null,
    detail_5: w.detail_5 ?? null,
    extra_list_1: w.extra_list_1 ?? [],
    extra_list_2: w.extra_list_2 ?? [],
    version,
  };
}

function packageRead(id: string, w: Schemas["Package"], version: number): PackageRecord {
  return {
    id,
    recipient_id: w.recipient_id,
    shipping_status: w.shipping_status ?? null,
    note: w.note ?? null,
    extra_list: w.extra_list ?? [],
    version,
  };
}

function itemRead(id: string, w: Schemas["Item"], version: number): ItemRecord {
  return {
    id,
    package_id: w.package_id,
    name: w.name,
    detail_1: w.detail_1 ?? null,
    detail_2: w.detail_2 ?? null,
    active: w.active,
    version,
  };
}

// ---------------------------------------------------------------------------
// Server-sent events: the blocks of a stream up to its first event.

interface Block {
  retry?: string;
  id?: string;
  event?: string;
  data?: string;
}

function parseBlock(text: string): Block | null {
  const block: Block = {};
  let named = false;
  for (const line of text.split("\n")) {
    if (line === "" || line.startsWith(":")) continue;
    const colon = line.indexOf(":");
    const name = colon < 0 ? line : line.slice(0, colon);
    const value = colon < 0 ? "" : line.slice(colon + 1).replace(/^ /, "");
    if (name === "retry" || name === "id" || name === "event" || name === "data") {
      block[name] = block[name] === undefined ? value : `${block[name]}\n${value}`;
      named = true;
    }
  }
  return named ? block : null;
}

// The blocks read until the first event (a block with `event` or `data`),
// which is the last, or until the stream ends; then the stream is closed,
// unless `keep` holds it open to be closed by the caller.
async function untilFirstEvent(stream: ReadableStream<Uint8Array>,
                               keep?: { close?: () => Promise<void> }): Promise<Block[]> {
  const reading = stream.getReader();
  const decoder = new TextDecoder();
  const blocks: Block[] = [];
  let text = "";
  try {
    for (;;) {
      const { done, value } = await reading.read();
      if (done) return blocks;
      text += decoder.decode(value, { stream: true });
      let end: number;
      while ((end = text.indexOf("\n\n")) >= 0) {
        const block = parseBlock(text.slice(0, end));
        text = text.slice(end + 2);
        if (block === null) continue;
        blocks.push(block);
        if (block.event !== undefined || block.data !== undefined) return blocks;
      }
    }
  } finally {
    if (keep) {
      keep.close = () => reading.cancel();
    } else {
      await reading.cancel();
    }
  }
}

function jsonOf(text: string | undefined): unknown {
  if (text === undefined) return undefined;
  try {
    const value: unknown = JSON.parse(text);
    return value;
  } catch {
    return undefined;
  }
}

// A problem as an event's data: the type, title, status and detail a
// refusal would carry.
function checkProblemEvent(block: Block | undefined, event: string, type: string, status: number) {
  check(`event: ${event}`, block?.event === event, block);
  const data = jsonOf(block?.data);
  check(`its data is the ${status} problem`, member(data, "type") === type &&
    member(data, "status") === status && typeof member(data, "title") === "string" &&
    typeof member(data, "detail") === "string", data);
}

// A stream held open by another stream refuses this one; the server sees
// a closed stream go a moment after it was closed, so an open asked for
// after a close is tried again while it is refused, for five seconds.
async function whenFree(attempt: () => Promise<{ status: number; blocks: Block[] }>) {
  const until = Date.now() + 5000;
  for (;;) {
    const opened = await attempt();
    const refusal = opened.status === 503 || opened.blocks.at(-1)?.event === "unavailable";
    if (!refusal || Date.now() > until) return opened;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// ---------------------------------------------------------------------------
// The calls.

const recipientWrites: Record<string, Schemas["Recipient"]> = {
  "r-a": {
    external_ref: "ext-a", detail_1: "one", display_name: "Ada", short_code: "A1",
    quality_flags: ["stale", "x"], marked_detail: { text: "why", marked: false },
    extra_detail: { text: "more" }, detail_4: "four", extra_list_1: ["l1", "l2"],
  },
  "r-b": {},
  "r-c": { display_name: "Cy", extra_list_2: ["z"] },
};
const packageWrites: Record<string, Schemas["Package"]> = {
  "p-1": { recipient_id: "r-a", shipping_status: "Not Shipped", note: "fragile" },
  "p-2": { recipient_id: "r-a", extra_list: ["e"] },
  "p-3": { recipient_id: "r-b" },
  "p-c": { recipient_id: "r-c" },
};
const itemWrites: Record<string, Schemas["Item"]> = {
  "i-1": { package_id: "p-1", name: "Lamp", active: true, detail_1: "d" },
  "i-2": { package_id: "p-1", name: "Desk", active: true },
  "i-3": { package_id: "p-2", name: "Rug", active: false },
  "i-4": { package_id: "p-3", name: "Cup", active: true },
};
const reads = new Map<string, AnyRecord>();
const tags = new Map<string, string>();
let recipientPuts = 0;

async function main(): Promise<void> {
  await step("GET /health", async () => {
    const { data, response } = await open.GET("/health");
    check("200", response.status === 200, response.status);
    check("ok, quorbel-service", data?.status === "ok" && data.service === "quorbel-service", data);
  });

  await step("GET /status", async () => {
    const { data, response } = await open.GET("/status");
    check("200", response.status === 200, response.status);
    check("ok and the store reachable", data?.status === "ok" && data.store === "reachable" &&
      data.sync.outdated === false && /^\d{4}-\d\d-\d\dT.*Z$/.test(data.sync.last_success_at), data);
  });

  await step("GET /openapi.yaml", async () => {
    const { data, response } = await open.GET("/openapi.yaml", { parseAs: "text" });
    check("200", response.status === 200, response.status);
    check("the document itself", data === readFileSync(documentPath, "utf8"));
  });

  await step("PUT of each kind", async () => {
    for (const [id, body] of Object.entries(recipientWrites)) {
      const { data, response } = await writer.PUT("/recipients/{id}", {
        params: { path: { id }, query: { expected_version: 0 } }, body,
      });
      recipientPuts++;
      check(`${id}: 200, version 1`, response.status === 200 && data?.new_version === 1, data);
      const tag = response.headers.get("ETag") ?? "";
      check(`${id}: a strong tag`, tagPattern.test(tag), tag);
      tags.set(`recipient/${id}`, tag);
      reads.set(`recipient/${id}`, recipientRead(id, body, 1));
    }
    for (const [id, body] of Object.entries(packageWrites)) {
      const { data, response } = await writer.PUT("/packages/{id}", {
        params: { path: { id }, header: { "If-None-Match": "*" } }, body,
      });
      check(`${id}: 200, version 1`, response.status === 200 && data?.new_version === 1, data);
      tags.set(`package/${id}`, response.headers.get("ETag") ?? "");
      reads.set(`package/${id}`, packageRead(id, body, 1));
    }
    for (const [id, body] of Object.entries(itemWrites)) {
      const { data, response } = await writer.PUT("/items/{id}", {
        params: { path: { id }, query: { expected_version: 0 } }, body,
      });
      check(`${id}: 200, version 1`, response.status === 200 && data?.new_version === 1, data);
      tags.set(`item/${id}`, response.headers.get("ETag") ?? "");
      reads.set(`item/${id}`, itemRead(id, body, 1));
    }
  });

  await step("GET and HEAD of each kind", async () => {
    for (const id of Object.keys(recipientWrites)) {
      const { data, response } = await reader.GET("/recipients/{id}", { params: { path: { id } } });
      const expected = reads.get(`recipient/${id}`);
      check(`${id}: every field as written`, same(data, expected), data);
      check(`${id}: the keys in order`, same(Object.keys(data ?? {}), Object.keys(expected ?? {})),
        Object.keys(data ?? {}));
      check(`${id}: the tag of its write`, response.headers.get("ETag") === tags.get(`recipient/${id}`));
      const head = await reader.HEAD("/recipients/{id}", { params: { path: { id } } });
      check(`${id}: HEAD 200, the same tag, no body`, head.response.status === 200 &&
        head.response.headers.get("ETag") === tags.get(`recipient/${id}`) && head.data === undefined);
    }
    for (const id of Object.keys(packageWrites)) {
      const { data, response } = await writer.GET("/packages/{id}", { params: { path: { id } } });
      check(`${id}: every field as written`, same(data, reads.get(`package/${id}`)), data);
      check(`${id}: the tag of its write`, response.headers.get("ETag") === tags.get(`package/${id}`));
      const head = await reader.HEAD("/packages/{id}", { params: { path: { id } } });
      check(`${id}: HEAD 200`, head.response.status === 200 &&
        head.response.headers.get("ETag") === tags.get(`package/${id}`));
    }
    for (const id of Object.keys(itemWrites)) {
      const { data, response } = await reader.GET("/items/{id}", { params: { path: { id } } });
      check(`${id}: every field as written`, same(data, reads.get(`item/${id}`)), data);
      check(`${id}: the tag of its write`, response.headers.get("ETag") === tags.get(`item/${id}`));
      const head = await reader.HEAD("/items/{id}", { params: { path: { id } } });
      check(`${id}: HEAD 200`, head.response.status === 200 &&
        head.response.headers.get("ETag") === tags.get(`item/${id}`));
    }
    // A read typed as every field present: no optional chaining needed.
    const { data } = await reader.GET("/recipients/{id}", { params: { path: { id: "r-b" } } });
    if (data) {
      const read: RecipientRecord = data;
      check("r-b: an absent text null, a list empty, a flag false", read.external_ref === null &&
        read.extra_list_1.length === 0 && read.marked_detail.marked === false &&
        read.extra_detail.text === null && read.version === 1, read);
    }
  });

  await step("tokens", async () => {
    const read = await anonymous.GET("/recipients/{id}", { params: { path: { id: "r-a" } } });
    check("a read without a token: 401 with WWW-Authenticate", read.response.status === 401 &&
      read.response.headers.get("WWW-Authenticate") === "Bearer" &&
      read.error?.status === 401, read.error);
    const metrics = await anonymous.GET("/metrics", { parseAs: "text" });
    check("/metrics without a token: 401", metrics.response.status === 401);
    const write = await refused.PUT("/recipients/{id}", {
      params: { path: { id: "r-x" }, query: { expected_version: 0 } }, body: {},
      headers: { Authorization: `Bearer ${readToken}` },
    });
    check("a write with a read token: 401", write.response.status === 401, write.error);
  });

  await step("GET /metrics", async () => {
    const { data, response } = await reader.GET("/metrics", { parseAs: "text" });
    check("200", response.status === 200, response.status);
    const line = (data ?? "").split("\n").find((l) =>
      l.startsWith('quorbel_http_requests_total{route="recipient",method="PUT",status="200"} '));
    check("the recipients' PUTs counted", Number(line?.split(" ").at(-1)) >= recipientPuts, line);
  });

  await step("conditional reads", async () => {
    const id = "r-a";
    const tag = tags.get(`recipient/${id}`) ?? "";
    const unchanged = await reader.GET("/recipients/{id}", {
      params: { path: { id }, header: { "If-None-Match": tag } },
    });
    check("If-None-Match of its tag: 304", unchanged.response.status === 304, unchanged.response.status);
    const other = `W/${tag}`;
    for (const head of [false, true]) {
      const call = head
        ? refused.HEAD("/recipients/{id}", { params: { path: { id }, header: { "If-Match": other } } })
        : refused.GET("/recipients/{id}", { params: { path: { id }, header: { "If-Match": other } } });
      const { error, response } = await call;
      check(`${head ? "HEAD" : "GET"} with an If-Match that does not hold: 412 with the tag`,
        response.status === 412 && response.headers.get("ETag") === tag, response.status);
      if (!head) {
        check("the If-Match problem", error?.detail === "the precondition If-Match does not hold", error);
      }
    }
    const holds = await reader.GET("/items/{id}", {
      params: { path: { id: "i-1" }, header: { "If-Match": tags.get("item/i-1") ?? "" } },
    });
    check("an If-Match that holds: 200", holds.response.status === 200, holds.response.status);
    const absent = await refused.GET("/items/{id}", {
      params: { path: { id: "i-none" }, header: { "If-Match": "*" } },
    });
    check("If-Match of a record not stored: 404", absent.response.status === 404, absent.error);
  });

  await step("PATCH of each kind", async () => {
    const patched = await writer.PATCH("/recipients/{id}", {
      params: { path: { id: "r-a" }, query: { expected_version: 1 } },
      headers: mergePatch,
      body: { display_name: "Ada L.", detail_4: null, quality_flags: null, marked_detail: { marked: true } },
    });
    check("recipient: 200, version 2", patched.response.status === 200 && patched.data?.new_version === 2,
      patched.data);
    const before = reads.get("recipient/r-a");
    if (before && "extra_list_1" in before) {
      const after: RecipientRecord = {
        ...before, display_name: "Ada L.", detail_4: null, quality_flags: [],
        marked_detail: { ...before.marked_detail, marked: true }, version: 2,
      };
      reads.set("recipient/r-a", after);
      const { data } = await reader.GET("/recipients/{id}", { params: { path: { id: "r-a" } } });
      check("recipient: the patch merged, the rest kept", same(data, after), data);
    }
    tags.set("recipient/r-a", patched.response.headers.get("ETag") ?? "");

    const pkg = await writer.PATCH("/packages/{id}", {
      params: { path: { id: "p-1" }, header: { "If-Match": tags.get("package/p-1") ?? "" } },
      headers: mergePatch,
      body: { shipping_status: "Shipped", note: null, id: null },
    });
    check("package: 200, version 2", pkg.response.status === 200 && pkg.data?.new_version === 2, pkg.data);
    const p1 = packageRead("p-1", { ...packageWrites["p-1"], recipient_id: "r-a", shipping_status: "Shipped",
                                    note: null }, 2);
    reads.set("package/p-1", p1);
    const { data: p1read } = await reader.GET("/packages/{id}", { params: { path: { id: "p-1" } } });
    check("package: the patch merged, the rest kept", same(p1read, p1), p1read);

    const item = await writer.PATCH("/items/{id}", {
      params: { path: { id: "i-3" } }, headers: mergePatch, body: { active: true, detail_2: "now" },
    });
    check("item: 200, version 2", item.response.status === 200 && item.data?.new_version === 2, item.data);
    const i3 = itemRead("i-3", { package_id: "p-2", name: "Rug", active: true, detail_2: "now" }, 2);
    reads.set("item/i-3", i3);
    const { data: i3read } = await reader.GET("/items/{id}", { params: { path: { id: "i-3" } } });
    check("item: the patch merged, the rest kept", same(i3read, i3), i3read);

    const nulled = await writer.PATCH("/items/{id}", {
      params: { path: { id: "i-3" }, query: { expected_version: 2 } }, headers: mergePatch,
      body: { detail_2: null, name: "Rug 2" },
    });
    check("item: a text nulled: 200, version 3", nulled.response.status === 200 &&
      nulled.data?.new_version === 3, nulled.data);
    const i3nulled = itemRead("i-3", { package_id: "p-2", name: "Rug 2", active: true }, 3);
    reads.set("item/i-3", i3nulled);
    const { data: i3after } = await reader.GET("/items/{id}", { params: { path: { id: "i-3" } } });
    check("item: its text absent", same(i3after, i3nulled), i3after);
    const notStored = await refused.PATCH("/items/{id}", {
      params: { path: { id: "i-none" } }, headers: mergePatch, body: { name: "x" },
    });
    check("a record not stored: 404", notStored.response.status === 404 &&
      notStored.error?.detail === "item i-none not found", notStored.error);
  });

  await step("version conflicts", async () => {
    const stale = await refused.PUT("/recipients/{id}", {
      params: { path: { id: "r-a" }, query: { expected_version: 1 } }, body: {},
    });
    const conflict = stale.error;
    check("a stale PUT: 409, expected 1, actual 2", stale.response.status === 409 &&
      conflict !== undefined && "actual" in conflict && conflict.expected === 1 && conflict.actual === 2,
      conflict);
    const none = await refused.PUT("/items/{id}", {
      params: { path: { id: "i-gone" }, query: { expected_version: 3 } },
      body: { package_id: "p-1", name: "Ghost", active: true },
    });
    const e = none.error;
    check("a PUT expecting version 3 of an id not stored: 409, actual 0", none.response.status === 409 &&
      e !== undefined && "actual" in e && e.expected === 3 && e.actual === 0 &&
      e.detail === "item version conflict: expected version 3, none stored", e);
    const still = await refused.GET("/items/{id}", { params: { path: { id: "i-gone" } } });
    check("and nothing stored", still.response.status === 404, still.response.status);
  });

  await step("the snapshot", async () => {
    const { data, response } = await reader.GET("/recipients/{id}/snapshot", {
      params: { path: { id: "r-a" } },
    });
    const recipient = reads.get("recipient/r-a");
    const packages = [...reads.values()].filter((r) => "recipient_id" in r && r.recipient_id === "r-a")
      .map((r) => r.id);
    const names: string[] = [];
    for (const p of packages) {
      for (const r of reads.values()) {
        if ("package_id" in r && r.package_id === p && r.active) names.push(r.name);
      }
    }
    check("200", response.status === 200, response.status);
    check("the recipient's", data?.recipient_id === "r-a" && recipient !== undefined &&
      "display_name" in recipient && data.recipient_name === recipient.display_name, data);
    check("its packages counted", packages.length > 1 && data?.package_count === packages.length,
      data?.package_count);
    check("its active items, in bundle order", names.length > 1 && data?.item_count === names.length &&
      same(data.item_names, names), data?.item_names);
    const tag = response.headers.get("ETag") ?? "";
    tags.set("snapshot/r-a", tag);
    const head = await reader.HEAD("/recipients/{id}/snapshot", { params: { path: { id: "r-a" } } });
    check("HEAD: 200, the same tag", head.response.status === 200 && head.response.headers.get("ETag") === tag);
    const unchanged = await reader.GET("/recipients/{id}/snapshot", {
      params: { path: { id: "r-a" }, header: { "If-None-Match": tag } },
    });
    check("If-None-Match of its tag: 304", unchanged.response.status === 304, unchanged.response.status);
    const holds = await reader.GET("/recipients/{id}/snapshot", {
      params: { path: { id: "r-a" }, header: { "If-Match": tag } },
    });
    check("an If-Match that holds: 200", holds.response.status === 200, holds.response.status);
    const fails = await refused.GET("/recipients/{id}/snapshot", {
      params: { path: { id: "r-a" }, header: { "If-Match": `"${tag.slice(1, -1)}0"` } },
    });
    check("an If-Match that does not hold: 412 with the tag", fails.response.status === 412 &&
      fails.response.headers.get("ETag") === tag, fails.response.status);
    const absent = await refused.GET("/recipients/{id}/snapshot", {
      params: { path: { id: "r-none" }, header: { "If-Match": "*" } },
    });
    check("If-Match of a recipient not stored: 404", absent.response.status === 404, absent.response.status);
  });

  // Every page of a listing, `limit` at a time, through its cursors.
  async function pages<T extends { id: string }>(
    list: (cursor: string | undefined) => Promise<{ items: T[]; next_cursor: string | null; position: string } | undefined>,
    limit: number,
  ): Promise<string[]> {
    const ids: string[] = [];
    let cursor: string | undefined;
    for (let n = 0; n < 50; n++) {
      const page = await list(cursor);
      if (!page) {
        check("a page", false);
        return ids;
      }
      check("a page of at most limit", page.items.length <= limit, page.items.length);
      check("a position", positionPattern.test(page.position), page.position);
      ids.push(...page.items.map((r) => r.id));
      for (const r of page.items) {
        const kept = [...reads.entries()].find(([k]) => k.endsWith(`/${r.id}`));
        if (kept) check(`${r.id}: listed as read`, same(r, kept[1]), r);
      }
      if (page.next_cursor === null) return ids;
      cursor = page.next_cursor;
    }
    check("the listing ends", false);
    return ids;
  }
  const stored = (kind: string) =>
    [...reads.keys()].filter((k) => k.startsWith(`${kind}/`)).map((k) => k.slice(kind.length + 1)).sort();

  await step("GET /recipients", async () => {
    const ids = await pages(async (cursor) => {
      const { data } = await reader.GET("/recipients", { params: { query: { limit: 2, cursor } } });
      return data;
    }, 2);
    check("every recipient once, in id order", same(ids, stored("recipient")), ids);
    const head = await reader.HEAD("/recipients", { params: { query: { limit: 1 } } });
    check("HEAD: 200", head.response.status === 200, head.response.status);
    const bad = await refused.GET("/recipients", { params: { query: { cursor: "not-a-cursor" } } });
    check("a cursor made by hand: 400", bad.response.status === 400 &&
      bad.error?.detail === "the cursor is not one this listing gave; start again without it", bad.error);
  });

  await step("GET /recipients/{id}/packages", async () => {
    const ids = await pages(async (cursor) => {
      const { data } = await reader.GET("/recipients/{id}/packages", {
        params: { path: { id: "r-a" }, query: { limit: 1, cursor } },
      });
      return data;
    }, 1);
    check("its packages in the order they joined", same(ids, ["p-1", "p-2"]), ids);
  });

  await step("GET /packages/{id}/items", async () => {
    const ids = await pages(async (cursor) => {
      const { data } = await reader.GET("/packages/{id}/items", {
        params: { path: { id: "p-1" }, query: { limit: 1, cursor } },
      });
      return data;
    }, 1);
    check("its items in the order they were placed", same(ids, ["i-1", "i-2"]), ids);
  });

  await step("GET /packages", async () => {
    const ids = await pages(async (cursor) => {
      const { data, response } = await reader.GET("/packages", { params: { query: { limit: 3, cursor } } });
      check("200", response.status === 200, response.status);
      return data;
    }, 3);
    check("every package once, in id order", same(ids, stored("package")), ids);
    const head = await reader.HEAD("/packages", { params: { query: { limit: 1 } } });
    check("HEAD: 200", head.response.status === 200, head.response.status);
    const options = await open.OPTIONS("/packages");
    check("OPTIONS: 204, GET, HEAD, OPTIONS", options.response.status === 204 &&
      options.response.headers.get("Allow") === "GET, HEAD, OPTIONS", options.response.status);
  });

  await step("GET /items", async () => {
    const ids = await pages(async (cursor) => {
      const { data, response } = await reader.GET("/items", { params: { query: { limit: 3, cursor } } });
      check("200", response.status === 200, response.status);
      return data;
    }, 3);
    check("every item once, in id order", same(ids, stored("item")), ids);
    const head = await reader.HEAD("/items", {});
    check("HEAD: 200", head.response.status === 200, head.response.status);
  });

  let feedFrom = "";
  await step("POST /batch", async () => {
    const head = await reader.GET("/changes", { params: { query: { since: "now" } } });
    feedFrom = head.data?.next ?? "";
    check("the feed's head", positionPattern.test(feedFrom), head.data);
    const rd: Schemas["Recipient"] = { display_name: "Dee" };
    const p4: Schemas["Package"] = { recipient_id: "r-d" };
    const { data, response } = await writer.POST("/batch", {
      body: {
        writes: [
          { op: "put", kind: "recipient", id: "r-d", expected_version: 0, record: rd },
          { op: "put", kind: "package", id: "p-4", expected_version: 0, record: p4 },
          { op: "patch", kind: "item", id: "i-2", record: { name: "Desk 2" } },
          { op: "patch", kind: "recipient", id: "r-c", record: { marked_detail: { text: "m" } } },
          { op: "delete", kind: "item", id: "i-4", expected_version: 1 },
        ],
      },
    });
    check("200", response.status === 200, response.status);
    const results = data?.results ?? [];
    check("a result a write", results.length === 5, results);
    const versions = results.map((r) => ("deleted" in r ? "deleted" : r.new_version));
    check("the new versions, then a removal", same(versions, [1, 1, 2, 2, "deleted"]), versions);
    for (const r of results) {
      if (!("deleted" in r)) check("a result's tag", tagPattern.test(r.etag), r.etag);
    }
    reads.set("recipient/r-d", recipientRead("r-d", rd, 1));
    reads.set("package/p-4", packageRead("p-4", p4, 1));
    reads.set("item/i-2", itemRead("i-2", { package_id: "p-1", name: "Desk 2", active: true }, 2));
    reads.set("recipient/r-c", recipientRead("r-c", { ...recipientWrites["r-c"], marked_detail: { text: "m" } }, 2));
    reads.delete("item/i-4");
    for (const id of ["r-d", "r-c"]) {
      const got = await reader.GET("/recipients/{id}", { params: { path: { id } } });
      check(`${id}: as the batch left it`, same(got.data, reads.get(`recipient/${id}`)), got.data);
    }
    const i2 = await reader.GET("/items/{id}", { params: { path: { id: "i-2" } } });
    check("i-2: as the batch left it", same(i2.data, reads.get("item/i-2")), i2.data);
    const gone = await refused.GET("/items/{id}", { params: { path: { id: "i-4" } } });
    check("i-4: removed", gone.response.status === 404, gone.response.status);

    const conflict = await refused.POST("/batch", {
      body: {
        writes: [
          { op: "put", kind: "recipient", id: "r-e", expected_version: 0, record: {} },
          { op: "put", kind: "item", id: "i-gone", expected_version: 2,
            record: { package_id: "p-1", name: "Ghost", active: true } },
        ],
      },
    });
    const e = conflict.error;
    check("a put expecting a version of an id not stored: 409 at its index, actual 0",
      conflict.response.status === 409 && e !== undefined && "index" in e && e.index === 1 &&
      e.actual === 0, e);
    const none = await refused.GET("/recipients/{id}", { params: { path: { id: "r-e" } } });
    check("and nothing of the batch applied", none.response.status === 404, none.response.status);
  });

  await step("GET /changes", async () => {
    // A page of 2, then the rest from its `next`.
    const first = await reader.GET("/changes", { params: { query: { since: feedFrom, limit: 2 } } });
    check("200", first.response.status === 200, first.response.status);
    const page = first.data;
    check("2 changes", page?.changes.length === 2, page);
    const rest = await reader.GET("/changes", { params: { query: { since: page?.next ?? "" } } });
    const changes = [...(page?.changes ?? []), ...(rest.data?.changes ?? [])];
    check("the batch's 5 changes", changes.length === 5, changes.length);
    check("next: the last change's position", page?.next === page?.changes.at(-1)?.position);
    const after = await reader.GET("/changes", { params: { query: { since: rest.data?.next ?? "" } } });
    check("nothing after the last", after.data?.changes.length === 0 && after.data.next === rest.data?.next,
      after.data);
    // A change's record is its kind's read: narrowed by op and kind.
    const seen: string[] = [];
    for (const c of changes) {
      if (c.op === "reset") {
        seen.push("reset");
        continue;
      }
      switch (c.kind) {
        case "recipient":
          if (c.op === "put") {
            check(`${c.id}: the record as read`, same(c.record, reads.get(`recipient/${c.id}`)), c.record);
            check(`${c.id}: its version`, c.record.version === c.version);
            seen.push(`put recipient ${c.record.display_name ?? ""}`);
          } else {
            seen.push(`delete recipient ${c.id}`);
          }
          break;
        case "package":
          if (c.op === "put") {
            check(`${c.id}: the record as read`, same(c.record, reads.get(`package/${c.id}`)), c.record);
            seen.push(`put package ${c.record.recipient_id}`);
          } else {
            seen.push(`delete package ${c.id}`);
          }
          break;
        case "item":
          if (c.op === "put") {
            check(`${c.id}: the record as read`, same(c.record, reads.get(`item/${c.id}`)), c.record);
            seen.push(`put item ${c.record.name}`);
          } else {
            check(`${c.id}: a delete, with its version and no record`,
              member(c, "record") === null && c.version === 1, c);
            seen.push(`delete item ${c.id}`);
          }
          break;
      }
    }
    check("the batch's changes in order", same(seen, [
      "put recipient Dee", "put package r-d", "put item Desk 2", "put recipient Cy", "delete item i-4",
    ]), seen);
    const positions = changes.map((c) => c.position);
    check("positions in feed order", positions.every((p, i) =>
      i === 0 || Number(p.split(".")[0]) > Number((positions[i - 1] ?? "").split(".")[0])), positions);
    const gone = await refused.GET("/changes", { params: { query: { since: "1.0000000000000000" } } });
    check("a position of another store: 410", gone.response.status === 410 &&
      gone.error?.status === 410, gone.error);
  });

  await step("Idempotency-Key", async () => {
    const key = `client-${Date.now()}`;
    const put = () => writer.PUT("/recipients/{id}", {
      params: { path: { id: "r-k" }, query: { expected_version: 0 }, header: { "Idempotency-Key": key } },
      body: { short_code: "K" },
    });
    const first = await put();
    const again = await put();
    check("the first: 200, version 1", first.response.status === 200 && first.data?.new_version === 1,
      first.data);
    check("the first is no replay", first.response.headers.get("Idempotent-Replayed") === null);
    check("the replay: the same answer, marked", again.response.status === 200 &&
      same(again.data, first.data) && again.response.headers.get("ETag") === first.response.headers.get("ETag") &&
      again.response.headers.get("Idempotent-Replayed") === "true", again.data);
    const { data } = await reader.GET("/recipients/{id}", { params: { path: { id: "r-k" } } });
    check("written once", data?.version === 1 && data.short_code === "K", data);
    reads.set("recipient/r-k", recipientRead("r-k", { short_code: "K" }, 1));
  });

  await step("ids of at most 1,024 bytes", async () => {
    const longest = "é".repeat(512); // 2 bytes each
    const fits = await writer.PUT("/recipients/{id}", {
      params: { path: { id: longest }, query: { expected_version: 0 } }, body: {},
    });
    check("a path id of 1,024 bytes: 200", fits.response.status === 200, fits.response.status);
    const read = await reader.GET("/recipients/{id}", { params: { path: { id: longest } } });
    check("read back under its id", read.data?.id === longest);
    const removed = await writer.DELETE("/recipients/{id}", { params: { path: { id: longest } } });
    check("removed", removed.response.status === 204, removed.response.status);

    const over = "é".repeat(513);
    const path = await refused.GET("/recipients/{id}", { params: { path: { id: over } } });
    check("a path id of 1,026 bytes: 400", path.response.status === 400 &&
      path.error?.detail === "the id in the path is longer than 1024 bytes", path.error);
    const parent = await refused.PUT("/packages/{id}", {
      params: { path: { id: "p-long" }, query: { expected_version: 0 } },
      body: { recipient_id: "r".repeat(1025) },
    });
    check("a recipient_id of 1,025 bytes: 400 naming it", parent.response.status === 400 &&
      parent.error?.detail === 'field "recipient_id" is longer than 1024 bytes', parent.error);
    const item = await refused.PUT("/items/{id}", {
      params: { path: { id: "i-long" }, query: { expected_version: 0 } },
      body: { package_id: over, name: "n", active: true },
    });
    check("a package_id of 1,026 bytes: 400 naming it", item.response.status === 400 &&
      item.error?.detail === 'field "package_id" is longer than 1024 bytes', item.error);
    const batch = await refused.POST("/batch", {
      body: { writes: [{ op: "delete", kind: "package", id: "p".repeat(1025) }] },
    });
    const e = batch.error;
    check("a batch write's id of 1,025 bytes: 400 naming it", batch.response.status === 400 &&
      e !== undefined && "index" in e && e.index === 0 &&
      e.detail === "write 0: id is longer than 1024 bytes", e);
  });

  await step("DELETE of each kind and the cascade", async () => {
    const item = await writer.DELETE("/items/{id}", {
      params: { path: { id: "i-1" }, header: { "If-Match": tags.get("item/i-1") ?? "" } },
    });
    check("an item under If-Match: 204", item.response.status === 204, item.response.status);
    reads.delete("item/i-1");
    const pkg = await writer.DELETE("/packages/{id}", {
      params: { path: { id: "p-3" }, query: { expected_version: 1 } },
    });
    check("a package at its version: 204", pkg.response.status === 204, pkg.response.status);
    reads.delete("package/p-3");
    const again = await refused.DELETE("/packages/{id}", { params: { path: { id: "p-3" } } });
    check("again: 404", again.response.status === 404 && again.error?.status === 404, again.error);

    // r-a's packages and their items, as the listings give them.
    const packages = (await reader.GET("/recipients/{id}/packages", { params: { path: { id: "r-a" } } }))
      .data?.items ?? [];
    let items = 0;
    for (const p of packages) {
      items += (await reader.GET("/packages/{id}/items", { params: { path: { id: p.id } } })).data?.items.length ?? 0;
    }
    const written = [...reads.values()].filter((r) => "recipient_id" in r && r.recipient_id === "r-a")
      .map((r) => r.id);
    const placed = [...reads.values()].filter((r) => "package_id" in r && written.includes(r.package_id));
    check("r-a's packages and items listed", packages.length > 1 && items > 1 &&
      same(packages.map((p) => p.id), written) && items === placed.length, [packages.length, items]);
    const cascade = await writer.DELETE("/recipients/{id}", {
      params: { path: { id: "r-a" }, query: { cascade: true } },
    });
    check("the cascade: 204", cascade.response.status === 204, cascade.response.status);
    check("Removed-Packages and Removed-Items count them",
      cascade.response.headers.get("Removed-Packages") === String(packages.length) &&
      cascade.response.headers.get("Removed-Items") === String(items),
      [cascade.response.headers.get("Removed-Packages"), cascade.response.headers.get("Removed-Items")]);
    const left = await reader.GET("/recipients/{id}/packages", { params: { path: { id: "r-a" } } });
    check("no package names it", left.data?.items.length === 0, left.data);
    const p1 = await refused.GET("/packages/{id}", { params: { path: { id: "p-1" } } });
    check("its packages are gone", p1.response.status === 404, p1.response.status);
    for (const r of [...written, ...placed.map((i) => i.id), "r-a"]) {
      for (const kind of ["recipient", "package", "item"]) reads.delete(`${kind}/${r}`);
    }
    const r = await writer.DELETE("/recipients/{id}", { params: { path: { id: "r-b" } } });
    check("a recipient without cascade: 204, no counts", r.response.status === 204 &&
      r.response.headers.get("Removed-Packages") === null, r.response.status);
  });

  // ---------------------------------------------------------------------------
  // The event streams: fetch with Accept: text/event-stream, read up to the
  // first event, close.

  const stream = { Accept: "text/event-stream" };
  const timeout = () => AbortSignal.timeout(10000);
  const watch = async (id: string, token: "header" | "query") => {
    const { data, response } = await reader.GET("/recipients/{id}/watch", {
      params: { path: { id }, query: token === "query" ? { access_token: readToken } : {} },
      headers: token === "query" ? { ...stream, Authorization: null } : stream,
      parseAs: "stream", signal: timeout(),
    });
    const blocks = response.ok && data ? await untilFirstEvent(data) : [];
    return { status: response.status, blocks };
  };
  const feed = async (since: string, token: "header" | "query") => {
    const { data, response } = await reader.GET("/changes", {
      params: { query: token === "query" ? { since, access_token: readToken } : { since } },
      headers: token === "query" ? { ...stream, Authorization: null } : stream,
      parseAs: "stream", signal: timeout(),
    });
    const blocks = response.ok && data ? await untilFirstEvent(data) : [];
    return { status: response.status, blocks };
  };
  const snapshotTag = async (id: string) =>
    (await reader.HEAD("/recipients/{id}/snapshot", { params: { path: { id } } })).response.headers.get("ETag");

  function checkWatch(opened: { status: number; blocks: Block[] }, tag: string | null, id: string) {
    check("200", opened.status === 200, opened.status);
    check(`retry: ${eventRetry} first`, opened.blocks[0]?.retry === eventRetry, opened.blocks[0]);
    const event = opened.blocks.at(-1);
    check("event: snapshot, its id the snapshot's tag", event?.event === "snapshot" && event.id === tag, event);
    check("its data the snapshot", member(jsonOf(event?.data), "recipient_id") === id, event?.data);
  }

  // The next change after `since`, as the page gives it.
  const nextChange = async (since: string) =>
    (await reader.GET("/changes", { params: { query: { since, limit: 1 } } })).data?.changes[0];

  function checkFeed(opened: { status: number; blocks: Block[] }, next: string | undefined) {
    check("200", opened.status === 200, opened.status);
    check(`retry: ${eventRetry} first`, opened.blocks[0]?.retry === eventRetry, opened.blocks[0]);
    const event = opened.blocks.at(-1);
    check("event: change, the change after since", event?.event === "change" && event.id === next &&
      member(jsonOf(event.data), "position") === next, event);
  }
  function checkFeedStart(opened: { status: number; blocks: Block[] }, since: string) {
    const start = opened.blocks[1];
    check(`then the bare id: ${since}`, start !== undefined && start.id === since &&
      start.event === undefined && start.data === undefined, start);
  }

  const tagC = await snapshotTag("r-c");
  const held: { close?: () => Promise<void> } = {};
  await step("GET /recipients/{id}/watch (Authorization)", async () => {
    // Held open while the next is asked for: the server takes one stream.
    const { data, response } = await reader.GET("/recipients/{id}/watch", {
      params: { path: { id: "r-c" } }, headers: stream, parseAs: "stream", signal: timeout(),
    });
    check("text/event-stream", (response.headers.get("Content-Type") ?? "").startsWith("text/event-stream"),
      response.headers.get("Content-Type"));
    const blocks = response.ok && data ? await untilFirstEvent(data, held) : [];
    checkWatch({ status: response.status, blocks }, tagC, "r-c");
  });

  await step("GET /changes as text/event-stream, refused with 503", async () => {
    check("(a stream held open)", held.close !== undefined);
    const opened = await feed(feedFrom, "header");
    check("200 all the same", opened.status === 200, opened.status);
    check("retry: 1000, the Retry-After", opened.blocks[0]?.retry === "1000", opened.blocks[0]);
    checkProblemEvent(opened.blocks.at(-1), "unavailable", "/problems/unavailable", 503);
  });
  await held.close?.();

  await step("GET /recipients/{id}/watch (access_token)", async () => {
    checkWatch(await whenFree(() => watch("r-c", "query")), tagC, "r-c");
  });

  await step("GET /changes as text/event-stream (Authorization)", async () => {
    const next = (await nextChange(feedFrom))?.position;
    const opened = await whenFree(() => feed(feedFrom, "header"));
    checkFeed(opened, next);
    checkFeedStart(opened, feedFrom);
  });

  await step("GET /changes as text/event-stream (access_token)", async () => {
    const next = (await nextChange(feedFrom))?.position;
    const opened = await whenFree(() => feed(feedFrom, "query"));
    checkFeed(opened, next);
  });

  await step("GET /changes as text/event-stream, a position gone", async () => {
    const opened = await whenFree(() => feed("1.0000000000000000", "header"));
    check("200 all the same", opened.status === 200, opened.status);
    checkProblemEvent(opened.blocks.at(-1), "gone", "/problems/position-gone", 410);
  });
}

await main();
console.log(`client: ${held} checks held, ${failed.length} did not`);
if (failed.length > 0) {
  for (const line of failed) console.log(`  ${line}`);
  process.exit(1);
}
