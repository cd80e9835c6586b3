// A loopback stand-in for the realtime speech-to-text service, speaking its wire format: the key
// check (GET /v1/user/subscription with the key in "xi-api-key", answered {"tier":...}) and the
// recognition WebSocket (/v1/speech-to-text/realtime?... with the same header): "session_started"
// on open, then JSON audio messages {"message_type":"input_audio_chunk","audio_base_64":...,
// "commit":...,"sample_rate":16000} from the client, and partial/committed transcripts sent when
// the test says so.

import { EventEmitter } from "node:events";
import { createServer } from "node:http";
import { createRequire } from "node:module";

const require = createRequire(new URL("../../ui/package.json", import.meta.url));
const { WebSocketServer } = require("ws");

export const REALTIME_PATH = "/v1/speech-to-text/realtime";
/** A sample this far from silence (of 32767) counts as loud: a played tone, not the null sink's zeros. */
const LOUD = 2000;

/** Whether any little-endian 16-bit sample of the base64 PCM is loud. */
function loudPcm(base64) {
  const bytes = Buffer.from(base64, "base64");
  for (let i = 0; i + 1 < bytes.length; i += 2) if (Math.abs(bytes.readInt16LE(i)) >= LOUD) return true;
  return false;
}

/** Starts the service on a free loopback port. Only `key` is accepted, on both routes.
 *  `connections[i]` is {target, headers, audio (message count), commits, loud, malformed, ended};
 *  `keyChecks` holds the key each subscription query carried; `others` any other request. */
export async function startRealtimeSttFake({ key, tier = "creator" }) {
  const changes = new EventEmitter();
  changes.setMaxListeners(0);
  const connections = [];
  const sockets = [];
  const keyChecks = [];
  const others = [];

  const server = createServer((req, res) => {
    const path = new URL(req.url, "http://fake").pathname;
    if (req.method === "GET" && path === "/v1/user/subscription") {
      const given = req.headers["xi-api-key"] ?? null;
      keyChecks.push(given);
      changes.emit("change");
      const ok = given === key;
      res.writeHead(ok ? 200 : 401, { "Content-Type": "application/json" });
      res.end(JSON.stringify(ok ? { tier } : { detail: { status: "invalid_api_key" } }));
      return;
    }
    others.push(`${req.method} ${req.url}`);
    changes.emit("change");
    res.writeHead(404).end();
  });

  const wss = new WebSocketServer({ noServer: true });
  server.on("upgrade", (req, socket, head) => {
    const record = { target: req.url, headers: { ...req.headers }, audio: 0, commits: 0, loud: false, malformed: 0, ended: false };
    connections.push(record);
    changes.emit("change");
    const refuse = (status, text) => {
      socket.end(`HTTP/1.1 ${status} ${text}\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}`);
      record.ended = true;
      changes.emit("change");
    };
    if (new URL(req.url, "http://fake").pathname !== REALTIME_PATH) return refuse(404, "Not Found");
    if (req.headers["xi-api-key"] !== key) return refuse(401, "Unauthorized");
    wss.handleUpgrade(req, socket, head, (ws) => {
      const index = connections.indexOf(record);
      sockets[index] = ws;
      ws.on("message", (data, binary) => {
        let message = null;
        try {
          message = binary ? null : JSON.parse(String(data));
        } catch {
          message = null;
        }
        if (message?.message_type !== "input_audio_chunk" || typeof message.audio_base_64 !== "string" || message.sample_rate !== 16000) {
          record.malformed += 1;
        } else {
          record.audio += 1;
          if (message.commit === true) record.commits += 1;
          if (!record.loud && loudPcm(message.audio_base_64)) record.loud = true;
        }
        changes.emit("change");
      });
      ws.on("close", () => {
        record.ended = true;
        changes.emit("change");
      });
      ws.send(JSON.stringify({ message_type: "session_started", session_id: `fake-${index}`, config: { sample_rate: 16000 } }));
    });
  });

  const origin = await new Promise((done) => server.listen(0, "127.0.0.1", () => done(`http://127.0.0.1:${server.address().port}`)));

  /** Sends one service message on connection `index`. */
  const send = (index, message) => {
    const ws = sockets[index];
    if (!ws || ws.readyState !== ws.OPEN) throw new Error(`recognition connection ${index} is not open`);
    ws.send(JSON.stringify(message));
  };

  return {
    origin,
    connections,
    keyChecks,
    others,
    /** Resolves once `check()` holds (checked now and on every change), rejects after `timeout` ms. */
    until(what, check, timeout = 60000) {
      return new Promise((resolve, reject) => {
        const test = () => {
          let value;
          try {
            value = check();
          } catch (e) {
            finish();
            reject(e);
            return;
          }
          if (value) {
            finish();
            resolve(value);
          }
        };
        const timer = setTimeout(() => {
          finish();
          reject(new Error(`timed out waiting for ${what}; connections: ${JSON.stringify(connections)}`));
        }, timeout);
        const finish = () => {
          clearTimeout(timer);
          changes.off("change", test);
        };
        changes.on("change", test);
        test();
      });
    },
    partial: (index, text) => send(index, { message_type: "partial_transcript", text }),
    committed: (index, text) => send(index, { message_type: "committed_transcript", text }),
    async close() {
      for (const ws of sockets) ws?.terminate();
      wss.close();
      server.closeAllConnections?.();
      await new Promise((done) => server.close(() => done()));
    },
  };
}
