// A client for host pages of Tandel Host: one WebSocket to the agent on the local
// machine, kept open with reconnection and backoff, its messages as typed events,
// and the shared audio as Float32Array frames.
//
// ES module, no dependencies, no build step. It uses the browser's WebSocket, or
// the constructor passed as `WebSocket` (a Node.js test passes one that sets an
// Origin header).
//
//   import { TandelHostClient, SYSTEM_TARGET } from "./tandel-host-client.js";
//   const host = new TandelHostClient();
//   host.addEventListener("apps", (e) => show(e.detail.apps));
//   host.addEventListener("audio", (e) => play(e.detail.samples, e.detail.channels));
//   host.connect();
//   shareButton.onclick = () => host.start(SYSTEM_TARGET);
//
// Events (each a CustomEvent; the payload is in `detail`):
//   "state"    the readiness changed: detail { state, previous, retries, retryInMs, close }
//   "hello"    the agent's greeting: detail { version, app }
//   "apps"     the application list: detail { apps: [{ id, name, playing, thisPage }] },
//              `thisPage` true on the application the page itself runs in (absent
//              on the others, and on every entry from an agent that cannot tell)
//   "started"  a capture started, for this page or another: detail is the message
//              (sampleRate, channels, target, name, muted, device, deviceChannels,
//              firstChannel, exact, waiting, and exclude when some applications
//              are left out) plus `requested`, whether this page has a start in
//              force for that target
//   "stopped"  the capture ended
//   "error"    the agent's error message: detail { message, forThisPage }, the
//              latter true when this page had a start in force
//   "message"  every JSON message, also of a type this client does not know
//   "audio"    one chunk: detail { samples (interleaved Float32Array), channels,
//              sampleRate, frames }
//
// States: "idle" (not started), "connecting" (socket opening; a browser that asks
// the user for local network access keeps it here until the user answers),
// "open" (socket open, greeting sent), "ready" (the agent answered the greeting),
// "retrying" (the socket closed or could not open; the next attempt follows after
// `retryInMs`), "closed" (close() was called).

export const DEFAULT_URL = "ws://127.0.0.1:47800";
export const SYSTEM_TARGET = "__system__";

const OPEN = 1;
const UNKNOWN_MESSAGE = "Unknown message";
const ALREADY_ASKING = "Tandel Host is already asking for permission.";

export class TandelHostClient extends EventTarget {
  // Options: url; WebSocket, the constructor to use; reconnect (default true);
  // minDelayMs and maxDelayMs, the backoff between attempts (500 ms doubling up
  // to 10 s; back to the minimum once a connection opened).
  constructor(options = {}) {
    super();
    this.url = options.url ?? DEFAULT_URL;
    this.reconnect = options.reconnect ?? true;
    this.minDelayMs = options.minDelayMs ?? 500;
    this.maxDelayMs = options.maxDelayMs ?? 10000;
    this._WebSocket = options.WebSocket ?? globalThis.WebSocket;
    if (typeof this._WebSocket !== "function") throw new TypeError("no WebSocket constructor available");

    this.state = "idle";
    this.retries = 0; // attempts scheduled since a connection last opened
    this.agentVersion = null; // "app" of the last "hello"
    this.apps = [];
    this.format = null; // the last "started", until "stopped" or the connection ends
    this.requestedTarget = null; // target of this page's start in force, if any
    this.requestedExclude = []; // what that start leaves out of all system audio
    this.lastClose = null; // { code, reason, opened } of the last socket that ended
    this.framesReceived = 0;
    this.chunksWithoutFormat = 0;

    this._socket = null;
    this._retryTimer = null;
  }

  get isReady() {
    return this.state === "ready";
  }

  // Opens the connection (again); harmless while one is open or opening.
  connect() {
    if (this._socket) return;
    clearTimeout(this._retryTimer);
    this._retryTimer = null;
    let socket;
    try {
      socket = new this._WebSocket(this.url);
    } catch (error) {
      // A URL the browser refuses to open at all (a mixed-content rule, say).
      this._ended({ code: 0, reason: String(error?.message ?? error), opened: false });
      return;
    }
    socket.binaryType = "arraybuffer";
    this._socket = socket;
    let opened = false;
    socket.addEventListener("open", () => {
      if (this._socket !== socket) return;
      opened = true;
      this.retries = 0;
      this._setState("open");
      this.send({ type: "hello" });
    });
    socket.addEventListener("message", (event) => {
      if (this._socket !== socket) return;
      if (typeof event.data === "string") this._onText(event.data);
      else this._onBinary(event.data);
    });
    socket.addEventListener("close", (event) => {
      if (this._socket !== socket) return;
      this._socket = null;
      this._ended({ code: event.code, reason: event.reason, opened });
    });
    // An "error" event is always followed by "close", which does the work; the
    // listener only marks it as handled.
    socket.addEventListener("error", () => {});
    this._setState("connecting");
  }

  // Closes the connection and stops reconnecting. The agent ends this page's
  // sharing when its connection goes.
  close() {
    clearTimeout(this._retryTimer);
    this._retryTimer = null;
    const socket = this._socket;
    this._socket = null;
    this._reset();
    if (socket) socket.close();
    this._setState("closed", { close: null });
  }

  // Sends one JSON message; false when the connection is not open.
  send(message) {
    if (!this._socket || this._socket.readyState !== OPEN) return false;
    this._socket.send(JSON.stringify(message));
    return true;
  }

  // Asks again for the application list ("hello" and "apps" come back).
  list() {
    return this.send({ type: "list" });
  }

  // Asks to share `target` with this page: an "id" from the list, an array of ids
  // (those applications together), or SYSTEM_TARGET, which `exclude` (an array of
  // ids) may narrow to all system audio but those applications. The agent asks
  // the user first; the answer is a "started" or an "error".
  start(target, { muteApp = false, firstChannel = 0, exclude = [] } = {}) {
    const ids = (value) => Array.isArray(value) && value.every((id) => typeof id === "string" && id !== "");
    if (!(typeof target === "string" && target !== "") && !(ids(target) && target.length > 0))
      throw new TypeError("start needs a target id or an array of them");
    if (!ids(exclude)) throw new TypeError("exclude must be an array of ids");
    if (exclude.length > 0 && target !== SYSTEM_TARGET) throw new TypeError("only a start of SYSTEM_TARGET may exclude");
    if (!Number.isInteger(firstChannel) || firstChannel < 0) throw new TypeError("firstChannel must be a whole number ≥ 0");
    const message = { type: "start", target, muteApp: Boolean(muteApp), firstChannel };
    if (exclude.length > 0) message.exclude = exclude;
    if (!this.send(message)) return false;
    this.requestedTarget = Array.isArray(target) ? [...target] : target;
    this.requestedExclude = [...exclude];
    return true;
  }

  // Whether this page's start in force asks for `target` less `exclude`. Targets
  // compare as sets of ids (the agent's "started" may order or merge them).
  isRequested(target, exclude = []) {
    if (this.requestedTarget === null) return false;
    const key = (value) => [...new Set([value].flat())].sort().join("\n");
    return key(this.requestedTarget) === key(target) && key(this.requestedExclude) === key(exclude ?? []);
  }

  // Ends this page's sharing, or withdraws its request while the agent asks.
  stop() {
    this.requestedTarget = null;
    this.requestedExclude = [];
    return this.send({ type: "stop" });
  }

  _onText(text) {
    let message;
    try {
      message = JSON.parse(text);
    } catch {
      return;
    }
    if (message === null || typeof message !== "object" || typeof message.type !== "string") return;
    this._emit("message", message);
    switch (message.type) {
      case "hello":
        this.agentVersion = message.app;
        this._emit("hello", { version: message.version, app: message.app });
        return;
      case "apps":
        this.apps = Array.isArray(message.apps) ? message.apps : [];
        // The greeting's answer is complete with the list.
        if (this.state === "open") this._setState("ready");
        this._emit("apps", { apps: this.apps });
        return;
      case "started": {
        const { type, ...format } = message;
        this.format = format;
        this._emit("started", { ...format, requested: this.isRequested(format.target, format.exclude) });
        return;
      }
      case "stopped":
        this.format = null;
        this.requestedTarget = null;
        this.requestedExclude = [];
        this._emit("stopped", {});
        return;
      case "error": {
        // Every error but these two ends the request in force; errors of another
        // page's capture reach this page too, and count for it only while it asked.
        const text = message.message;
        const forThisPage = this.requestedTarget !== null || text === UNKNOWN_MESSAGE;
        if (text !== UNKNOWN_MESSAGE && text !== ALREADY_ASKING) {
          this.requestedTarget = null;
          this.requestedExclude = [];
        }
        this._emit("error", { message: text, forThisPage });
        return;
      }
      default:
        return;
    }
  }

  _onBinary(data) {
    const format = this.format;
    // Audio only ever follows this page's approved start; a chunk that beats the
    // first "started" has no known layout and is left out.
    if (!format || !(format.channels >= 1)) {
      this.chunksWithoutFormat += 1;
      return;
    }
    const bytes = data instanceof ArrayBuffer ? data : data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength);
    const frameBytes = 4 * format.channels;
    const frames = Math.floor(bytes.byteLength / frameBytes);
    if (frames === 0) return;
    const samples = new Float32Array(bytes, 0, frames * format.channels);
    this.framesReceived += frames;
    this._emit("audio", { samples, channels: format.channels, sampleRate: format.sampleRate, frames });
  }

  _ended(close) {
    this.lastClose = close;
    this._reset();
    if (!this.reconnect || this.state === "closed") {
      this._setState("closed", { close });
      return;
    }
    const delay = Math.min(this.maxDelayMs, this.minDelayMs * 2 ** this.retries);
    this.retries += 1;
    this._retryTimer = setTimeout(() => {
      this._retryTimer = null;
      this.connect();
    }, delay);
    this._setState("retrying", { close, retryInMs: delay });
  }

  // What belonged to the connection that ended: its approval and its capture.
  _reset() {
    this.format = null;
    this.requestedTarget = null;
    this.requestedExclude = [];
  }

  _setState(state, extra = {}) {
    const previous = this.state;
    this.state = state;
    this._emit("state", { state, previous, retries: this.retries, retryInMs: 0, close: this.lastClose, ...extra });
  }

  _emit(type, detail) {
    this.dispatchEvent(new CustomEvent(type, { detail }));
  }
}
