// Loopback fakes of the integrations' peers for the browser tests: a Notion API (databases,
// pages, block children) and a webhook receiver that checks the signature itself.

import { createHmac } from "node:crypto";
import { createServer } from "node:http";
import { listen } from "./peers.mjs";

function readBody(req) {
  return new Promise((done) => {
    const parts = [];
    req.on("data", (c) => parts.push(c));
    req.on("end", () => done(Buffer.concat(parts)));
  });
}

/** Notion on loopback: `databases` maps a dashed id to {title, properties}; `token` is the one accepted.
 *  `base` is the address to give the core ("http://127.0.0.1:PORT/v1"). */
export async function startNotionFake(token) {
  const fake = { databases: {}, pages: [], requests: [] };
  let next = 1;
  const answer = (res, status, body) => res.writeHead(status, { "Content-Type": "application/json" }).end(JSON.stringify(body));
  const server = createServer(async (req, res) => {
    const body = (await readBody(req)).toString("utf8");
    fake.requests.push({ method: req.method, url: req.url, body });
    if (req.headers.authorization !== `Bearer ${token}`) {
      return answer(res, 401, { object: "error", status: 401, code: "unauthorized", message: "API token is invalid." });
    }
    const db = /^\/v1\/databases\/([^/?]+)$/.exec(req.url);
    if (req.method === "GET" && db) {
      const found = fake.databases[db[1]];
      if (!found) return answer(res, 404, { object: "error", status: 404, code: "object_not_found", message: "Could not find database." });
      return answer(res, 200, { object: "database", id: db[1], title: [{ plain_text: found.title }], properties: found.properties });
    }
    if (req.method === "POST" && req.url === "/v1/pages") {
      const id = `p${String(next++).padStart(7, "0")}-0000-4000-8000-000000000000`;
      fake.pages.push({ id, ...JSON.parse(body) });
      return answer(res, 200, { object: "page", id, url: `https://www.notion.so/${id}` });
    }
    const kids = /^\/v1\/blocks\/([^/]+)\/children$/.exec(req.url);
    if (req.method === "PATCH" && kids) {
      const children = JSON.parse(body).children;
      return answer(res, 200, { object: "list", results: children.map(() => ({ object: "block", id: `b${next++}` })) });
    }
    answer(res, 404, { object: "error", status: 404, code: "invalid_request_url", message: "Invalid request URL." });
  });
  fake.url = await listen(server);
  fake.base = `${fake.url}/v1`;
  fake.close = () => new Promise((done) => server.close(done));
  return fake;
}

/** A webhook receiver: keeps every request's raw body and headers; answers `status` (200 unless set). */
export async function startWebhookReceiver() {
  const hook = { requests: [], status: 200, secret: "" };
  const server = createServer(async (req, res) => {
    const raw = await readBody(req);
    hook.requests.push({ url: req.url, headers: req.headers, rawHeaders: req.rawHeaders, body: raw.toString("utf8"), raw });
    res.writeHead(hook.status, { "Content-Type": "text/plain" }).end(hook.status === 200 ? "ok" : "receiver failed");
  });
  hook.url = await listen(server);
  /** Whether the request's x-tolvarin-signature is the HMAC-SHA256 of its raw body under `secret`. */
  hook.signed = (request, secret) =>
    request.headers["x-tolvarin-signature"] === `sha256=${createHmac("sha256", secret).update(request.raw).digest("hex")}`;
  hook.close = () => new Promise((done) => server.close(done));
  return hook;
}
