// The page client against the real tandel-host: readiness, the typed events of
// the greeting, the error of a start for an application that is not there, a
// refused origin, reconnection with backoff across a restart of the agent, and
// the decoding of audio chunks.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import WebSocket from "ws";

import { TandelHostClient, SYSTEM_TARGET } from "../../examples/host-page/tandel-host-client.js";
import { Desktop, until } from "./support/desktop.mjs";

const allowed = "http://localhost:8787";
const url = "ws://127.0.0.1:47800";

// A WebSocket constructor that sends the Origin header a browser would.
const fromOrigin = (origin) =>
  class extends WebSocket {
    constructor(address) {
      super(address, { origin });
    }
  };

// A client that records its events in order.
function recordingClient(options) {
  const client = new TandelHostClient({ url, WebSocket: fromOrigin(allowed), minDelayMs: 50, maxDelayMs: 400, ...options });
  client.events = [];
  for (const type of ["state", "hello", "apps", "started", "stopped", "error", "audio"])
    client.addEventListener(type, (event) => client.events.push({ type, ...event.detail }));
  client.seen = (type, match = () => true) => client.events.filter((e) => e.type === type && match(e));
  return client;
}

let desktop;
before(async () => {
  desktop = new Desktop();
  await desktop.startAgent({ AllowedOrigins: [allowed] });
});
after(async () => {
  await desktop.stopAll();
});

test("connects, greets and becomes ready; hello and apps arrive as events", async () => {
  const client = recordingClient();
  client.connect();
  try {
    await until("ready", () => client.isReady, 15);
    const states = client.seen("state").map((e) => e.state);
    assert.deepEqual(states.slice(-3), ["connecting", "open", "ready"]);
    const [hello] = client.seen("hello");
    assert.equal(hello.version, 1);
    assert.match(hello.app, /^\d+(\.\d+)*$/);
    assert.equal(client.agentVersion, hello.app);
    assert.ok(Array.isArray(client.seen("apps")[0].apps));

    assert.equal(client.list(), true);
    await until("a second apps", () => client.seen("apps").length === 2);
    assert.equal(client.seen("hello").length, 2);
  } finally {
    client.close();
  }
});

test("a start for an application that is not running gets the agent's error text", async () => {
  const client = recordingClient();
  client.connect();
  try {
    await until("ready", () => client.isReady, 15);
    assert.equal(client.start("org.example.absent", { muteApp: true, firstChannel: 2 }), true);
    assert.equal(client.requestedTarget, "org.example.absent");
    const [error] = await until("the error", () => client.seen("error").length && client.seen("error"));
    assert.equal(error.message, "That app isn't running or hasn't used audio yet. Play something in it and refresh.");
    assert.equal(error.forThisPage, true);
    assert.equal(client.requestedTarget, null, "the error ends the request");
    assert.equal(client.seen("started").length, 0);

    // Raw messages pass through; an unknown type is answered as such.
    client.send({ type: "Hello" });
    await until("Unknown message", () => client.seen("error", (e) => e.message === "Unknown message").length);
    assert.throws(() => client.start(""), TypeError);
    assert.throws(() => client.start(SYSTEM_TARGET, { firstChannel: 1.5 }), TypeError);
  } finally {
    client.close();
  }
});

test("a page of an origin that is not allowed never opens and keeps retrying", async () => {
  const client = recordingClient({ WebSocket: fromOrigin("http://localhost:8788") });
  client.connect();
  try {
    await until("two failed attempts", () => client.seen("state", (e) => e.state === "retrying").length >= 2, 15);
    assert.equal(client.seen("state", (e) => e.state === "open").length, 0);
    const retry = client.seen("state", (e) => e.state === "retrying");
    assert.equal(retry[0].close.opened, false);
    assert.equal(retry[0].close.code, 1006);
    assert.ok(retry[1].retryInMs > retry[0].retryInMs, "the delay grows");
    assert.match(desktop.log("tandel-host"), /rejected connection from origin 'http:\/\/localhost:8788'/);
  } finally {
    client.close();
  }
  assert.equal(client.state, "closed");
  const count = client.events.length;
  await new Promise((resolve) => setTimeout(resolve, 500));
  assert.equal(client.events.length, count, "no attempts after close()");
});

test("reconnects with growing delays while the agent is away, and resets them once it is back", async () => {
  const client = recordingClient();
  client.connect();
  try {
    await until("ready", () => client.isReady, 15);
    await desktop.stop(desktop.agent);
    await until("three failed attempts", () => client.seen("state", (e) => e.state === "retrying").length >= 3, 15);
    const retries = client.seen("state", (e) => e.state === "retrying");
    assert.equal(retries[0].close.opened, true, "the first close ends an open connection");
    assert.deepEqual(retries.slice(0, 3).map((e) => e.retryInMs), [50, 100, 200]);
    assert.equal(client.format, null);

    await desktop.startAgent({ AllowedOrigins: [allowed] });
    await until("ready again", () => client.isReady, 20);
    assert.equal(client.retries, 0);
    assert.equal(client.seen("hello").length, 2, "a new greeting on the new connection");
  } finally {
    client.close();
  }
});

// A socket double that plays the agent's side of one conversation.
class ScriptedSocket extends EventTarget {
  static last = null;
  constructor() {
    super();
    this.readyState = 0;
    this.sent = [];
    ScriptedSocket.last = this;
    queueMicrotask(() => {
      this.readyState = 1;
      this.dispatchEvent(new Event("open"));
    });
  }
  send(text) {
    this.sent.push(JSON.parse(text));
  }
  close() {}
  receive(data) {
    const event = new Event("message");
    event.data = data;
    this.dispatchEvent(event);
  }
}

test("audio chunks become Float32Array frames in the format of the last started", async () => {
  const client = recordingClient({ WebSocket: ScriptedSocket, reconnect: false });
  client.connect();
  await until("open", () => client.state === "open");
  const socket = ScriptedSocket.last;
  assert.deepEqual(socket.sent, [{ type: "hello" }]);

  const chunk = (values) => new Float32Array(values).buffer;
  socket.receive(chunk([0.5, -0.5])); // before any "started": no layout known
  client.start(SYSTEM_TARGET);
  assert.deepEqual(socket.sent[1], { type: "start", target: SYSTEM_TARGET, muteApp: false, firstChannel: 0 });
  const started = { type: "started", sampleRate: 44100, channels: 2, target: SYSTEM_TARGET, name: "All system audio",
    muted: false, device: "Speakers", deviceChannels: 2, firstChannel: 0, exact: true, waiting: false };
  socket.receive(JSON.stringify(started));
  socket.receive(chunk([0.25, -0.25, 0.5, -0.5, 1]));  // a partial frame at the end is left out
  socket.receive(JSON.stringify({ ...started, channels: 1, sampleRate: 48000 }));
  socket.receive(chunk([0.125, 0.375]));
  socket.receive(JSON.stringify({ type: "stopped" }));
  socket.receive(chunk([1, 1]));
  socket.receive("not json");
  socket.receive(JSON.stringify({ type: "future", x: 1 }));

  const audio = client.seen("audio");
  assert.equal(audio.length, 2);
  assert.deepEqual([...audio[0].samples], [0.25, -0.25, 0.5, -0.5]);
  assert.deepEqual([audio[0].channels, audio[0].frames, audio[0].sampleRate], [2, 2, 44100]);
  assert.deepEqual([...audio[1].samples], [0.125, 0.375]);
  assert.deepEqual([audio[1].channels, audio[1].frames, audio[1].sampleRate], [1, 2, 48000]);
  assert.equal(client.chunksWithoutFormat, 2);
  assert.equal(client.seen("started")[0].requested, true);
  assert.equal(client.seen("stopped").length, 1);
  assert.equal(client.requestedTarget, null);
  client.close();
});

test("a start of several applications, or of all system audio but some, is recognised in the agent's started", async () => {
  const client = recordingClient({ WebSocket: ScriptedSocket, reconnect: false });
  client.connect();
  await until("open", () => client.state === "open");
  const socket = ScriptedSocket.last;
  const started = (fields) =>
    socket.receive(JSON.stringify({ type: "started", sampleRate: 48000, channels: 2, name: "x", muted: false,
      device: "Speakers", deviceChannels: 2, firstChannel: 0, exact: true, waiting: false, ...fields }));

  // A page that uses neither sends what it always sent.
  client.start("org.example.game");
  assert.deepEqual(socket.sent.at(-1), { type: "start", target: "org.example.game", muteApp: false, firstChannel: 0 });

  client.start(["org.example.game", "org.example.music"], { muteApp: true });
  assert.deepEqual(socket.sent.at(-1), { type: "start", target: ["org.example.game", "org.example.music"], muteApp: true, firstChannel: 0 });
  started({ target: ["org.example.music", "org.example.game", "org.example.music"] }); // another order, a repeat
  started({ target: ["org.example.game"] }); // another page's capture of one of them
  started({ target: "org.example.game" });

  client.start(SYSTEM_TARGET, { exclude: ["chromium"] });
  assert.deepEqual(socket.sent.at(-1), { type: "start", target: SYSTEM_TARGET, muteApp: false, firstChannel: 0, exclude: ["chromium"] });
  started({ target: SYSTEM_TARGET, exclude: ["chromium"] });
  started({ target: SYSTEM_TARGET }); // all of it: another page's
  started({ target: SYSTEM_TARGET, exclude: ["chromium", "org.example.chat"] });
  assert.deepEqual(client.seen("started").map((e) => e.requested), [true, false, false, true, false, false]);
  assert.deepEqual(client.requestedExclude, ["chromium"]);

  assert.throws(() => client.start([]), TypeError);
  assert.throws(() => client.start(["org.example.game", ""]), TypeError);
  assert.throws(() => client.start("org.example.game", { exclude: ["chromium"] }), TypeError);
  assert.throws(() => client.start(SYSTEM_TARGET, { exclude: "chromium" }), TypeError);
  socket.receive(JSON.stringify({ type: "stopped" }));
  assert.deepEqual([client.requestedTarget, client.requestedExclude], [null, []]);
  client.close();
});
