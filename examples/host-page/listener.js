// The example listener page: asks a live host page for an offer through the
// signalling channel, answers it, plays the track it receives in an <audio>
// element and shows its level, measured with an AnalyserNode.

import { BroadcastSignalling, newId, preferStereo } from "./live.js";

const $ = (id) => document.getElementById(id);
const id = newId();
const signalling = new BroadcastSignalling();
let peer = null;
let sender = null; // the id of the host page that connected
let analyser = null;
let context = null;

// What the page measures; also read by the browser tests.
const stats = { state: "waiting", rms: 0, peak: 0, channels: 0, jitterBufferMs: 0, packetsLost: 0 };
window.listener = { stats, samples };

function show(state, text) {
  stats.state = state;
  $("listen-status").dataset.state = state;
  $("listen-status").textContent = text;
}

signalling.addEventListener("message", async (event) => {
  const message = event.data;
  if (!message || (message.to && message.to !== id)) return;
  switch (message.type) {
    case "live":
      signalling.send({ type: "listen", from: id, to: message.from });
      return;
    case "offer":
      await answer(message);
      return;
    case "candidate":
      if (message.from === sender) await peer?.addIceCandidate(message.candidate);
      return;
    case "bye":
      if (message.from === sender) ended();
      return;
    default:
  }
});

async function answer(offer) {
  peer?.close();
  sender = offer.from;
  peer = new RTCPeerConnection();
  peer.onicecandidate = (event) => {
    if (event.candidate) signalling.send({ type: "candidate", from: id, to: sender, candidate: event.candidate.toJSON() });
  };
  peer.onconnectionstatechange = () => {
    if (peer?.connectionState === "connected") show("connected", "Listening to the host page.");
    if (peer?.connectionState === "failed") show("failed", "The connection to the host page failed.");
  };
  peer.ontrack = (event) => play(event.streams[0] ?? new MediaStream([event.track]));
  show("connecting", "Connecting to the host page…");
  await peer.setRemoteDescription({ type: "offer", sdp: offer.sdp });
  const local = await peer.createAnswer();
  await peer.setLocalDescription({ type: "answer", sdp: preferStereo(local.sdp) });
  signalling.send({ type: "answer", from: id, to: sender, sdp: peer.localDescription.sdp });
}

function play(stream) {
  // The element plays it (Chromium feeds a remote track into Web Audio only while
  // an element plays it); the analyser only listens.
  const player = $("player");
  player.srcObject = stream;
  context ??= new AudioContext();
  const source = context.createMediaStreamSource(stream);
  analyser = context.createAnalyser();
  analyser.fftSize = 32768;
  source.connect(analyser);
  const start = () => Promise.all([player.play(), context.resume()]);
  start().catch(() => {
    // Without a user gesture the browser may refuse to play.
    $("listen").hidden = false;
    $("listen").onclick = () => start().then(() => ($("listen").hidden = true));
  });
}

function ended() {
  peer?.close();
  peer = null;
  sender = null;
  analyser = null;
  $("player").srcObject = null;
  show("waiting", "The host page ended its live session. Waiting for it to go live…");
}

// The analyser's last 32768 samples (0.7 s at 48 kHz) and their rate.
function samples() {
  if (!analyser) return null;
  const data = new Float32Array(analyser.fftSize);
  analyser.getFloatTimeDomainData(data);
  return { data: Array.from(data), sampleRate: context.sampleRate };
}

const dB = (x) => (x > 0 ? 20 * Math.log10(x) : -Infinity);
setInterval(async () => {
  if (analyser) {
    const data = new Float32Array(4096);
    analyser.getFloatTimeDomainData(data);
    let square = 0;
    let peak = 0;
    for (const s of data) {
      square += s * s;
      peak = Math.max(peak, Math.abs(s));
    }
    stats.rms = Math.sqrt(square / data.length);
    stats.peak = peak;
  } else {
    stats.rms = stats.peak = 0;
  }
  const level = dB(stats.rms);
  $("level").value = Math.max(-60, level);
  $("level-text").textContent = Number.isFinite(level) ? `${level.toFixed(1)} dBFS (peak ${dB(stats.peak).toFixed(1)})` : "–";
  if (peer) {
    for (const report of (await peer.getStats()).values()) {
      if (report.type !== "inbound-rtp" || report.kind !== "audio") continue;
      stats.packetsLost = report.packetsLost ?? 0;
      stats.jitterBufferMs = report.jitterBufferEmittedCount ? (1000 * report.jitterBufferDelay) / report.jitterBufferEmittedCount : 0;
      $("received").textContent = `${report.packetsReceived} packets, ${stats.packetsLost} lost, jitter buffer ${stats.jitterBufferMs.toFixed(0)} ms`;
    }
  }
}, 250);

addEventListener("pagehide", () => {
  if (sender) signalling.send({ type: "bye", from: id, to: sender });
});

// Ask any host page that is live already.
signalling.send({ type: "listen", from: id });
