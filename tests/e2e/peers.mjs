// Loopback peers for the browser tests: an OpenAI-compatible chat service speaking the streamed
// chat-completions wire format, and the provider record that points the core at it.

import { createServer } from "node:http";

/** Listens on a free loopback port; resolves with the server's base URL. */
export function listen(server) {
  return new Promise((done) => server.listen(0, "127.0.0.1", () => done(`http://127.0.0.1:${server.address().port}`)));
}

/** The text of a chat request's last message (its last text part when the content has parts). */
export function lastText(request) {
  return String(request.messages?.at(-1)?.content?.at?.(-1)?.text ?? request.messages?.at(-1)?.content ?? "");
}

/** A sentence as streamed word by word: "a b c" gives "a", " b", " c". */
export function wordPieces(text) {
  return text.split(" ").map((w, i) => (i ? ` ${w}` : w));
}

/** An OpenAI-compatible chat peer on loopback. Every POST to a ".../chat/completions" address is kept
 *  in `requests` as {url, model, headers, body} and answered as `respond({request, last, headers, url})`
 *  says (or the promise it returns, for an answer held back):
 *    {status, error}         a JSON error answer `{error}` with that status;
 *    {pieces, usage?}        the pieces as content chunks, the stop chunk, a usage chunk when given, [DONE];
 *    {pieces, trickle}       the pieces, then `trickle` every 50 ms until the client goes away.
 *  Anything else is 404. */
export async function startChatPeer(respond) {
  const requests = [];
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", async () => {
      if (req.method !== "POST" || !req.url.endsWith("/chat/completions")) {
        res.writeHead(404).end();
        return;
      }
      const request = JSON.parse(body || "{}");
      requests.push({ url: req.url, model: request.model, headers: req.headers, body: request });
      const answer = await respond({ request, last: lastText(request), headers: req.headers, url: req.url });
      if (answer.error) {
        res.writeHead(answer.status, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ error: answer.error }));
        return;
      }
      res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
      const event = (fields) =>
        res.write(`data: ${JSON.stringify({ id: "c", object: "chat.completion.chunk", model: request.model, ...fields })}\n\n`);
      const chunk = (delta, finish = null) => event({ choices: [{ index: 0, delta, finish_reason: finish }] });
      for (const content of answer.pieces) chunk({ content });
      if (answer.trickle) {
        const timer = setInterval(() => chunk({ content: answer.trickle }), 50);
        res.on("close", () => clearInterval(timer));
        return;
      }
      chunk({}, "stop");
      if (answer.usage) event({ choices: [], usage: answer.usage });
      res.end("data: [DONE]\n\n");
    });
  });
  return { url: await listen(server), server, requests };
}

/** A provider record for settings_patch: an OpenAI-compatible provider named after its id, no key
 *  headers, prices or reasoning effort unless `fields` say otherwise. */
export function openAiProvider(fields) {
  return {
    name: fields.id,
    kind: "openAiCompatible",
    baseUrl: null,
    model: "peer-model",
    cliTool: null,
    supportsImages: false,
    headers: [],
    reasoningEffort: null,
    priceInputPerMtok: null,
    priceOutputPerMtok: null,
    ...fields,
  };
}
