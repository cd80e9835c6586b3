// A loopback fake of the Tolvarin server for the browser tests: device registration, sign-in by
// e-mail link or Google, sign-out and auth/me, the cloud service's account usage and model list,
// and meeting pages (PUT with its password rules, list, DELETE), all under /api/v1/ with bearer device tokens. The test
// plays the user's side with followLink (the link in the e-mail was opened), sets what an
// account's usage reads, and can make the server refuse to store or remove a page.

import { randomUUID } from "node:crypto";
import { createServer } from "node:http";

const API = "/api/v1/";

/** A usage answer of the cloud service with every field. */
export function usageBody(over = {}) {
  return {
    plan: "free",
    periodEnd: 1767225600,
    llmUsedUsd: 1.25,
    llmAllowanceUsd: 5,
    sttUsedSeconds: 3600,
    sttAllowanceSeconds: 36000,
    claude: true,
    speech: true,
    ...over,
  };
}

export const MODELS_BODY = {
  models: [
    { id: "claude-fast", label: "Fast", available: true },
    { id: "claude-deep", label: "Deep", available: false },
  ],
  defaults: { listen: "claude-fast", ask: "claude-deep", dictation: "claude-fast" },
};

export async function startTolvarinServer() {
  const devices = new Map(); // token -> signed-in e-mail or null
  const links = []; // {email, lang, token}: sign-in links mailed, oldest first
  const usage = new Map(); // e-mail -> usage body, or null for an account without the cloud service
  const requests = []; // {method, path, authorization, userAgent, contentType, body}
  // auth/me answers can be held, as a slow server would; the most ever in flight at once is kept.
  const me = { holding: false, held: [], inFlight: 0, most: 0 };
  // Pages belong to the signed-in account of the calling device, else to the device itself, and
  // are addressed by the conversation id they were published from.
  const pages = []; // {owner, localId, slug, title, markdown, access, data, views, updatedAt}
  const refused = { put: new Set(), delete: new Set() }; // conversation ids the server fails on
  let pageClock = 1_700_000_000_000;
  // e-mail -> meetings uploaded from other devices: {slug, title, updatedAt (s), device, meeting: {notes, transcript}}
  const meetings = new Map();
  const signedIn = (req) => {
    const token = deviceOf(req);
    return token ? devices.get(token) : null;
  };

  const reply = (res, status, body) => {
    if (body === undefined) {
      res.writeHead(status).end();
      return;
    }
    const text = JSON.stringify(body);
    res.writeHead(status, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text) }).end(text);
  };
  const deviceOf = (req) => {
    const match = /^Bearer (.+)$/.exec(req.headers.authorization ?? "");
    return match && devices.has(match[1]) ? match[1] : null;
  };
  const unauthorised = (res) => reply(res, 401, { error: "unauthorized" });
  const ownerOf = (req) => {
    const token = deviceOf(req);
    if (!token) return null;
    return devices.get(token) ? `account:${devices.get(token)}` : `device:${token}`;
  };
  const remotePage = (page) => ({
    localId: page.localId,
    url: `https://tolvarin.test/p/${page.slug}`,
    slug: page.slug,
    views: page.views,
    access: page.access,
    updatedAt: page.updatedAt,
    webEditAt: null,
  });
  const ACCESS = ["link", "password", "private"];

  // Routes of one page, pages/{id}: the id as sent, percent-decoded.
  const pageRoutes = {
    PUT: (req, res, body, id) => {
      const owner = ownerOf(req);
      if (!owner) return unauthorised(res);
      if (refused.put.has(id)) return reply(res, 500, { error: "internal" });
      let page = null;
      try {
        page = JSON.parse(body);
      } catch {
        // refused below
      }
      const valid =
        typeof page?.title === "string" &&
        typeof page.markdown === "string" &&
        page.data !== null &&
        typeof page.data === "object" &&
        !Array.isArray(page.data) &&
        ACCESS.includes(page.access);
      if (!valid) return reply(res, 400, { error: "invalid page" });
      let stored = pages.find((p) => p.owner === owner && p.localId === id);
      // A password page keeps its password until a new one is sent; other access drops it.
      const password = page.access !== "password" ? null : (page.password ?? stored?.password ?? null);
      if (page.access === "password" && password === null) return reply(res, 400, { error: "password required" });
      if (typeof page.password === "string" && [...page.password].length < 4) {
        return reply(res, 400, { error: "password is too short" });
      }
      if (!stored) {
        stored = { owner, localId: id, slug: `s${pages.length + 1}-${randomUUID().slice(0, 8)}`, views: 0 };
        pages.push(stored);
      }
      Object.assign(stored, { title: page.title, markdown: page.markdown, access: page.access, data: page.data, password });
      stored.updatedAt = ++pageClock;
      reply(res, 200, remotePage(stored));
    },
    DELETE: (req, res, body, id) => {
      const owner = ownerOf(req);
      if (!owner) return unauthorised(res);
      if (refused.delete.has(id)) return reply(res, 500, { error: "internal" });
      const at = pages.findIndex((p) => p.owner === owner && p.localId === id);
      if (at < 0) return reply(res, 404, { error: "not found" });
      pages.splice(at, 1);
      reply(res, 204);
    },
  };

  const routes = {
    "POST devices": (req, res) => {
      const token = `dev-${randomUUID()}`;
      devices.set(token, null);
      reply(res, 201, { token });
    },
    "GET auth/me": (req, res) => {
      const token = deviceOf(req);
      if (!token) return unauthorised(res);
      me.inFlight += 1;
      me.most = Math.max(me.most, me.inFlight);
      const answer = () => {
        me.inFlight -= 1;
        reply(res, 200, { email: devices.get(token) });
      };
      if (me.holding) me.held.push(answer);
      else answer();
    },
    "POST auth/email": (req, res, body) => {
      const token = deviceOf(req);
      if (!token) return unauthorised(res);
      let parsed = null;
      try {
        parsed = JSON.parse(body);
      } catch {
        // not JSON: refused below like a bad address
      }
      if (typeof parsed?.email !== "string" || !/^[^@\s]+@[^@\s]+$/.test(parsed.email)) {
        return reply(res, 400, { error: "invalid email" });
      }
      links.push({ email: parsed.email, lang: parsed.lang, token });
      reply(res, 202);
    },
    "POST auth/google": (req, res) => {
      if (!deviceOf(req)) return unauthorised(res);
      reply(res, 200, { url: `${url}/auth/google/start?state=${randomUUID()}` });
    },
    "POST auth/sign-out": (req, res) => {
      const token = deviceOf(req);
      if (!token) return unauthorised(res);
      devices.set(token, null);
      reply(res, 204);
    },
    // The cloud service knows a device only while it is signed in to an account.
    "GET me/usage": (req, res) => {
      const token = deviceOf(req);
      const email = token ? devices.get(token) : null;
      if (!email) return unauthorised(res);
      const body = usage.has(email) ? usage.get(email) : usageBody();
      if (body === null) return reply(res, 404, { error: "not available" });
      reply(res, 200, body);
    },
    "GET account/meetings": (req, res) => {
      const email = signedIn(req);
      if (!email) return unauthorised(res);
      const list = meetings.get(email) ?? [];
      if (list.failing) return reply(res, 500, { error: "internal" });
      reply(res, 200, list.map(({ slug, title, updatedAt, device }) => ({ slug, title, updatedAt, device, localId: null })));
    },
    "GET account/meetings/:slug": (req, res, body, slug) => {
      const email = signedIn(req);
      if (!email) return unauthorised(res);
      const found = (meetings.get(email) ?? []).find((m) => m.slug === slug);
      if (!found || found.gone) return reply(res, 404, { error: "not found" });
      reply(res, 200, { slug: found.slug, title: found.title, updatedAt: found.updatedAt, meeting: found.meeting });
    },
    "GET models": (req, res) => {
      const token = deviceOf(req);
      if (!token || !devices.get(token)) return unauthorised(res);
      reply(res, 200, MODELS_BODY);
    },
    "GET pages": (req, res) => {
      const owner = ownerOf(req);
      if (!owner) return unauthorised(res);
      reply(res, 200, pages.filter((p) => p.owner === owner).map(remotePage));
    },
  };

  /** The handler of a request's path under /api/v1/, with the page id for pages/{id}. */
  const routeOf = (method, path) => {
    const exact = routes[`${method} ${path}`];
    if (exact) return exact;
    const meeting = /^account\/meetings\/([^/]+)$/.exec(path);
    const fetch = meeting && routes[`${method} account/meetings/:slug`];
    if (fetch) return (req, res, body) => fetch(req, res, body, decodeURIComponent(meeting[1]));
    const page = /^pages\/([^/]+)$/.exec(path);
    const handler = page && pageRoutes[method];
    return handler && ((req, res, body) => handler(req, res, body, decodeURIComponent(page[1])));
  };

  const server = createServer((req, res) => {
    let body = "";
    req.setEncoding("utf8");
    req.on("data", (chunk) => (body += chunk));
    req.on("end", () => {
      const path = new URL(req.url, "http://127.0.0.1").pathname;
      requests.push({
        method: req.method,
        path,
        authorization: req.headers.authorization ?? null,
        userAgent: req.headers["user-agent"] ?? null,
        contentType: req.headers["content-type"] ?? null,
        body,
      });
      const route = path.startsWith(API) ? routeOf(req.method, path.slice(API.length)) : undefined;
      if (!route) return reply(res, 404, { error: "not found" });
      route(req, res, body);
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const url = `http://127.0.0.1:${server.address().port}`;

  return {
    url,
    requests,
    links,
    /** Tokens of every registered device. */
    devices: () => [...devices.keys()],
    /** The user opened the newest link mailed to this address: its device is signed in. */
    followLink(email) {
      const link = links.findLast((l) => l.email === email);
      if (!link) throw new Error(`no sign-in link was mailed to ${email}`);
      devices.set(link.token, email);
    },
    /** Holds every auth/me answer from now on until `releaseMe`. */
    holdMe() {
      me.holding = true;
      me.most = me.inFlight;
    },
    releaseMe() {
      me.holding = false;
      for (const answer of me.held.splice(0)) answer();
    },
    /** auth/me requests held now, and the most ever in flight at once since `holdMe`. */
    meInFlight: () => ({ held: me.held.length, most: me.most }),
    /** The meetings other devices uploaded to the account; `list.failing` makes the list answer 500. */
    setMeetings(email, list) {
      meetings.set(email, list);
    },
    /** What me/usage answers for the account; null: the cloud service is not open to it. */
    setUsage(email, body) {
      usage.set(email, body);
    },
    /** Every page the server holds, oldest first: {owner, localId, title, access, data, ...}. */
    pages: () => pages.map((p) => ({ ...p })),
    /** Someone opened the page published from this conversation `times` times. */
    viewPage(localId, times = 1) {
      for (const page of pages) if (page.localId === localId) page.views += times;
    },
    /** From now on the server fails (500) to store (`put`) or to remove (`delete`) this
     *  conversation's page; `on` false lets it through again. */
    refusePage(kind, id, on = true) {
      if (on) refused[kind].add(id);
      else refused[kind].delete(id);
    },
    close: () =>
      new Promise((resolve) => {
        server.close(resolve);
        server.closeAllConnections();
      }),
  };
}
