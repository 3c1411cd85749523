// The example host page: lists the applications that Tandel Host sees, asks it to
// share one of them, several together, or all system audio (less the checked
// applications, or less this browser), shows the format and level of what arrives
// and plays it back through an AudioWorklet; "Go live" sends it on to listener
// pages over WebRTC.

import { TandelHostClient, SYSTEM_TARGET } from "./tandel-host-client.js";
import { createMediaStream } from "./tandel-host-stream.js";
import { BroadcastSignalling, LiveSender } from "./live.js";

const $ = (id) => document.getElementById(id);
const host = new TandelHostClient();

// What the page measures; also read by the browser tests.
const stats = {
  framesReceived: 0,
  measuredRate: 0, // frames a second over the last two seconds
  rms: 0, // of the last chunk, all channels
  peak: 0,
  underruns: 0,
  overflows: 0,
  bufferedMs: 0,
  playing: false,
};
window.hostPage = { host, stats, live: null };

// ---- Reachability --------------------------------------------------------------

$("origin").textContent = location.origin;
let connectingSince = 0;

function showState() {
  const status = $("status");
  status.dataset.state = host.state;
  $("causes").hidden = true;
  switch (host.state) {
    case "connecting":
      status.textContent = `Connecting to Tandel Host at ${host.url}…`;
      if (Date.now() - connectingSince > 3000)
        status.textContent +=
          " The browser may be asking whether this page may access other apps and services on this device: choose Allow.";
      break;
    case "open":
      status.textContent = "Connected; waiting for Tandel Host to answer.";
      break;
    case "ready":
      status.textContent = `Connected to Tandel Host ${host.agentVersion ?? ""}.`;
      break;
    case "retrying": {
      const close = host.lastClose;
      const retry = ` Trying again in ${Math.ceil(retryInMs / 1000)} s.`;
      if (close?.opened) {
        status.textContent = `The connection to Tandel Host ended (code ${close.code}).` + retry;
      } else {
        // A refused origin and an agent that is not running look the same to a page.
        status.textContent = `Tandel Host is not reachable at ${host.url}.` + retry;
        $("causes").hidden = false;
      }
      break;
    }
    case "closed":
      status.textContent = "Disconnected.";
      break;
    default:
      status.textContent = "Not connected.";
  }
  const ready = host.state === "ready";
  $("refresh").disabled = !ready;
  for (const button of document.querySelectorAll("button.share")) button.disabled = !ready;
}

let retryInMs = 0;
host.addEventListener("state", (event) => {
  retryInMs = event.detail.retryInMs;
  if (event.detail.state === "connecting" && event.detail.previous !== "connecting") connectingSince = Date.now();
  if (event.detail.state !== "ready" && event.detail.state !== "open") sharingEnded();
  showState();
  renderApps();
});
setInterval(() => host.state === "connecting" && showState(), 1000);

// Chromium knows the local network permission under these names; other browsers
// reject the query.
async function showPermission() {
  for (const name of ["local-network-access", "loopback-network"]) {
    try {
      const status = await navigator.permissions.query({ name });
      const show = () => {
        $("permission").hidden = false;
        $("permission").textContent = `Local network access for this page: ${status.state}.`;
      };
      show();
      status.onchange = show;
      return;
    } catch {
      // not a permission name of this browser
    }
  }
}
showPermission();

// ---- Applications --------------------------------------------------------------

// The page's own browser appears in the list once the page plays audio; sharing
// it would feed the page's playback back into the share. The agent marks it
// "thisPage"; from an agent that marks none, it is guessed from the browser's name.
function thisBrowser(apps) {
  const marked = apps.find((app) => app.thisPage === true);
  if (marked) return marked;
  const agent = navigator.userAgent;
  const words = /Firefox\//.test(agent) ? ["firefox"] : /Edg\//.test(agent) ? ["edge"] : /Chrome\//.test(agent) ? ["chrom"] : [];
  return apps.find((app) => words.some((word) => `${app.id} ${app.name}`.toLowerCase().includes(word))) ?? null;
}

function renderApps() {
  const rows = $("app-rows");
  const checked = new Set(checkedApps());
  rows.replaceChildren();
  const hidden = [];
  const browser = thisBrowser(host.apps);
  for (const app of host.apps) {
    if (app === browser) {
      hidden.push(app.name);
      continue;
    }
    const row = document.createElement("tr");
    row.dataset.target = app.id;
    row.dataset.playing = String(app.playing);
    const name = document.createElement("td");
    name.textContent = app.name;
    name.title = app.id;
    const state = document.createElement("td");
    state.textContent = app.playing ? "playing" : "silent";
    const action = document.createElement("td");
    const button = document.createElement("button");
    button.type = "button";
    button.className = "share";
    action.append(button);
    const pick = document.createElement("td");
    const box = document.createElement("input");
    box.type = "checkbox";
    box.className = "pick";
    box.value = app.id;
    box.checked = checked.has(app.id);
    box.setAttribute("aria-label", `Check ${app.name}`);
    pick.append(box);
    row.append(name, state, action, pick);
    rows.append(row);
  }
  $("hidden-apps").hidden = hidden.length === 0;
  $("hidden-apps").textContent = `Not offered: ${hidden.join(", ")} (this browser).`;
  $("share-but-browser").dataset.exclude = browser?.id ?? "";
  $("share-but-browser").title = browser ? `All system audio except ${browser.name}` : "This browser is not in the list.";
  renderButtons();
}

const checkedApps = () => [...document.querySelectorAll("input.pick:checked")].map((box) => box.value);

// What each share button asks for: { target, exclude }, or null when it has nothing to ask.
function choiceOf(button) {
  switch (button.id) {
    case "share-checked":
    case "share-except": {
      const ids = checkedApps();
      if (!ids.length) return null;
      return button.id === "share-checked" ? { target: ids, exclude: [] } : { target: SYSTEM_TARGET, exclude: ids };
    }
    case "share-but-browser":
      return button.dataset.exclude ? { target: SYSTEM_TARGET, exclude: [button.dataset.exclude] } : null;
    default:
      return { target: button.closest("tr").dataset.target, exclude: [] };
  }
}

// The button whose request is in force shows "Stop": its id, or its row's target
// (rows are made anew with each list). The checked applications may change
// meanwhile, so it is remembered rather than found again.
let requestedBy = null;
const keyOf = (button) => button.id || button.closest("tr").dataset.target;
for (const button of document.querySelectorAll("button.share[id]")) button.dataset.label = button.textContent;

function renderButtons() {
  if (host.requestedTarget === null) requestedBy = null;
  for (const button of document.querySelectorAll("button.share")) {
    const mine = requestedBy === keyOf(button);
    button.textContent = mine ? "Stop" : (button.dataset.label ?? "Share");
    button.disabled = host.state !== "ready" || (!mine && choiceOf(button) === null);
  }
}

document.addEventListener("click", (event) => {
  const button = event.target.closest("button.share");
  if (!button) return;
  if (requestedBy === keyOf(button)) {
    host.stop();
    // A running capture ends with "stopped"; a request still in the dialog
    // ends here, without a message.
    if (!host.format) sharingEnded();
  } else {
    const { target, exclude } = choiceOf(button);
    // Audio may start only after a user gesture: this click.
    player.prepare();
    $("message").textContent = "Tandel Host asks you to confirm…";
    if (host.start(target, { muteApp: $("mute-app").checked, exclude })) requestedBy = keyOf(button);
  }
  renderButtons();
});
document.addEventListener("change", (event) => event.target.matches("input.pick") && renderButtons());
$("refresh").addEventListener("click", () => host.list());

host.addEventListener("apps", renderApps);

// ---- Sharing -------------------------------------------------------------------

host.addEventListener("started", (event) => {
  const f = event.detail;
  if (!event.detail.requested) {
    // Every page hears of every capture; this one is another page's, which now
    // receives the audio instead of any share of this page.
    $("format").textContent = `Another page shares ${f.name}.`;
    player.reset();
    return;
  }
  $("message").textContent = "";
  const where = f.device ? ` from ${f.device}, outputs ${f.firstChannel + 1}–${f.firstChannel + f.channels} of ${f.deviceChannels}` : "";
  $("format").textContent = f.waiting
    ? `Waiting for ${f.name} to play (expected ${(f.sampleRate / 1000).toFixed(1)} kHz).`
    : `${f.name}: ${(f.sampleRate / 1000).toFixed(1)} kHz, ${f.channels === 1 ? "mono" : "stereo"}${where}` +
      (f.muted ? ", muted on this computer" : "");
  $("format").dataset.sampleRate = f.sampleRate;
  $("format").dataset.channels = f.channels;
  if (!f.waiting) player.setFormat(f.sampleRate, f.channels);
  renderButtons();
});

host.addEventListener("stopped", () => {
  sharingEnded();
  renderButtons();
});

host.addEventListener("error", (event) => {
  // Capture errors go to every page; show only those of this page's request.
  if (!event.detail.forThisPage) return;
  $("message").textContent = event.detail.message;
  renderButtons();
});

function sharingEnded() {
  $("format").textContent = "Nothing is shared.";
  delete $("format").dataset.sampleRate;
  player.reset();
}

// Received frames in the last two seconds, for the measured rate.
const arrivals = [];
host.addEventListener("audio", (event) => {
  const { samples, frames } = event.detail;
  const now = performance.now();
  arrivals.push([now, frames]);
  while (arrivals.length > 1 && now - arrivals[0][0] > 2000) arrivals.shift();
  if (arrivals.length > 1) {
    let sum = 0;
    for (let i = 1; i < arrivals.length; i++) sum += arrivals[i][1];
    stats.measuredRate = (1000 * sum) / (now - arrivals[0][0]);
  }
  let square = 0;
  let peak = 0;
  for (let i = 0; i < samples.length; i++) {
    const s = samples[i];
    square += s * s;
    if (Math.abs(s) > peak) peak = Math.abs(s);
  }
  stats.framesReceived += frames;
  stats.rms = Math.sqrt(square / samples.length);
  stats.peak = peak;
  player.push(samples);
});

const dB = (x) => (x > 0 ? 20 * Math.log10(x) : -Infinity);
setInterval(() => {
  const level = dB(stats.rms);
  $("level").value = Math.max(-60, level);
  $("level-text").textContent = Number.isFinite(level) ? `${level.toFixed(1)} dBFS (peak ${dB(stats.peak).toFixed(1)})` : "–";
  $("received").textContent =
    stats.framesReceived === 0 ? "–" : `${stats.framesReceived} frames, ${(stats.measuredRate / 1000).toFixed(1)} kHz now`;
  $("playback").textContent = player.context
    ? `${stats.playing ? "playing" : "buffering"}, ${stats.bufferedMs.toFixed(0)} ms buffered, ` +
      `${stats.underruns} underrun${stats.underruns === 1 ? "" : "s"}, ${stats.overflows} overflow${stats.overflows === 1 ? "" : "s"}`
    : "–";
}, 250);

// ---- Playback ------------------------------------------------------------------

// One AudioContext at the rate of the shared audio, feeding the ring-buffer
// worklet; rebuilt when the rate changes.
const player = {
  context: null,
  node: null,
  ready: null,
  channels: 2,

  // Called from a click, so that the context may start.
  prepare(rate) {
    if (this.context && (!rate || this.context.sampleRate === rate)) {
      this.context.resume();
      return this.ready;
    }
    if (this.context) this.context.close();
    const context = rate ? new AudioContext({ sampleRate: rate, latencyHint: "interactive" }) : new AudioContext();
    this.context = context;
    this.node = null;
    this.ready = context.audioWorklet.addModule("player-worklet.js").then(() => {
      if (this.context !== context) return;
      this.node = new AudioWorkletNode(context, "ring-player", { outputChannelCount: [2] });
      this.node.port.onmessage = (event) => Object.assign(stats, event.data);
      this.node.port.postMessage({ type: "format", channels: this.channels });
      this.node.connect(context.destination);
    });
    context.resume();
    return this.ready;
  },

  setFormat(rate, channels) {
    this.channels = channels;
    this.prepare(rate).then(() => this.node?.port.postMessage({ type: "format", channels }));
  },

  push(samples) {
    // Copied to the worklet: other listeners of the chunk keep theirs.
    this.node?.port.postMessage({ type: "chunk", samples });
  },

  reset() {
    stats.measuredRate = 0;
    stats.rms = 0;
    stats.peak = 0;
    arrivals.length = 0;
    this.node?.port.postMessage({ type: "reset" });
  },
};

// ---- Live ----------------------------------------------------------------------

// The stream and its sender, made at the first "Go live" (a click: the context may
// start) and kept while the page is open.
const live = {
  context: null,
  audio: null, // the HostAudioStream
  sender: null,
};

$("go-live").addEventListener("click", async () => {
  if (live.sender?.live) {
    live.sender.stop();
    showLive();
    return;
  }
  if (!live.context) {
    live.context = new AudioContext({ latencyHint: "interactive" });
    $("go-live").disabled = true;
    try {
      live.audio = await createMediaStream(host, live.context);
    } catch (error) {
      live.context.close();
      live.context = null;
      $("live-status").textContent = `Could not make the stream: ${error.message}`;
      return;
    } finally {
      $("go-live").disabled = false;
    }
    live.sender = new LiveSender(live.audio.track, live.audio.stream, new BroadcastSignalling());
    live.sender.addEventListener("listeners", showLive);
    live.audio.addEventListener("state", showStream);
    window.hostPage.live = live;
  }
  live.context.resume();
  live.sender.start();
  showLive();
});

// Listeners hear at once that the page went, not when their connection times out.
addEventListener("pagehide", () => live.sender?.stop());

function showLive() {
  const on = Boolean(live.sender?.live);
  $("go-live").textContent = on ? "End live" : "Go live";
  $("live-status").dataset.state = on ? "live" : "off";
  const count = live.sender?.connectedListeners ?? 0;
  $("live-status").textContent = on ? `Live, ${count} listener${count === 1 ? "" : "s"}.` : "Not live.";
}

function showStream() {
  const s = live.audio.state;
  $("stream-state").textContent = s.playing
    ? `${s.smoothedFillMs.toFixed(0)} ms buffered (target ${s.targetMs.toFixed(0)}), clock drift ${s.driftPpm.toFixed(0)} ppm, ` +
      `${(s.sampleRate / 1000).toFixed(1)} → ${(s.contextRate / 1000).toFixed(1)} kHz, ${s.underruns} underruns, ${s.overruns} overruns`
    : "silence (nothing shared)";
}

host.connect();
