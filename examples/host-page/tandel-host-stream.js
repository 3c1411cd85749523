// The shared audio as a MediaStream, to send on the way a browser sends audio:
// add its track to an RTCPeerConnection, record it with MediaRecorder, or play it.
//
// ES module, no dependencies, no build step; it loads the AudioWorklet module
// tandel-host-stream-worklet.js from beside itself.
//
//   import { TandelHostClient } from "./tandel-host-client.js";
//   import { createMediaStream } from "./tandel-host-stream.js";
//   const audio = await createMediaStream(host, new AudioContext());
//   peer.addTrack(audio.track, audio.stream);
//   audio.addEventListener("state", () => show(audio.state.fillMs, audio.state.driftPpm));
//
// The frames arrive on the clock of the sound card that the captured application
// plays on; the AudioContext renders on the clock of the browser's output. The two
// drift apart by tens to hundreds of parts per million, so the stream resamples
// through a small ring whose fill it keeps near `targetMs` by bending its rate,
// and converts the capture's rate to the context's on the way.
//
// The track carries the channels of the last "started" of this page's share, and
// silence while nothing is shared (before the first "started", after "stopped",
// while waiting for the application, when another page took the share, while the
// client is not connected).

export const DEFAULT_TARGET_MS = 40;

// Resolves to a HostAudioStream once the worklet module is loaded. Options:
// targetMs, the fill to hold (default 40; at least 1.5 chunks is held when chunks
// are longer); maxMs, the ring's room before an overrun drops the oldest audio
// (default 3 × targetMs; at least the target plus two chunks); moduleURL, where
// the worklet module is served, when not beside this file.
export async function createMediaStream(client, audioContext, options = {}) {
  const moduleURL = options.moduleURL ?? new URL("./tandel-host-stream-worklet.js", import.meta.url);
  await audioContext.audioWorklet.addModule(moduleURL);
  return new HostAudioStream(client, audioContext, options);
}

// Events: "state", about ten times a second, when `state` was updated.
export class HostAudioStream extends EventTarget {
  constructor(client, audioContext, options = {}) {
    super();
    this.client = client;
    this.context = audioContext;
    const targetMs = options.targetMs ?? DEFAULT_TARGET_MS;
    this.node = new AudioWorkletNode(audioContext, "tandel-host-stream", {
      numberOfInputs: 0,
      numberOfOutputs: 1,
      outputChannelCount: [2],
      processorOptions: { targetMs, maxMs: options.maxMs ?? 3 * targetMs },
    });
    this.destination = audioContext.createMediaStreamDestination();
    this.node.connect(this.destination);
    this.stream = this.destination.stream;
    this.track = this.stream.getAudioTracks()[0];
    this._state = {
      playing: false, sampleRate: 0, channels: 0, contextRate: audioContext.sampleRate, contextTime: 0,
      fillMs: 0, smoothedFillMs: 0, targetMs, capacityMs: 0, peakFillMs: 0, driftPpm: 0, correctionPpm: 0,
      underruns: 0, overruns: 0, framesIn: 0, framesOut: 0,
    };
    this.node.port.onmessage = (event) => {
      if (event.data?.type !== "state") return;
      const { type, ...state } = event.data;
      this._state = state;
      this.dispatchEvent(new Event("state"));
    };

    this._listeners = {
      started: (event) => {
        const f = event.detail;
        if (f.requested && !f.waiting) this._format(f.sampleRate, f.channels);
        else this._silence();
      },
      stopped: () => this._silence(),
      state: (event) => {
        if (event.detail.state !== "ready" && event.detail.state !== "open") this._silence();
      },
      audio: (event) => this._chunk(event.detail),
    };
    for (const [type, listener] of Object.entries(this._listeners)) client.addEventListener(type, listener);
    const format = client.format;
    if (format && !format.waiting && client.isRequested(format.target, format.exclude)) this._format(format.sampleRate, format.channels);
  }

  // What the ring does now: playing, sampleRate and channels of the capture,
  // contextRate, contextTime (when the state was taken), fillMs (now) and
  // smoothedFillMs (what the loop holds near targetMs), capacityMs (the fill
  // beyond which an overrun drops audio), peakFillMs (the most since the last
  // update), driftPpm (the capture's clock against the context's: positive when
  // the capture runs fast), correctionPpm (the rate bend applied now),
  // underruns, overruns, framesIn and framesOut.
  get state() {
    return this._state;
  }

  // Ends the stream: its track ends and the client's audio is no longer taken.
  close() {
    for (const [type, listener] of Object.entries(this._listeners)) this.client.removeEventListener(type, listener);
    this.node.port.onmessage = null;
    this.node.disconnect();
    for (const track of this.stream.getTracks()) track.stop();
  }

  _format(sampleRate, channels) {
    this.channels = channels;
    // The track carries as many channels as the capture.
    this.destination.channelCount = Math.min(2, Math.max(1, channels));
    this.node.port.postMessage({ type: "format", sampleRate, channels });
  }

  _silence() {
    this.channels = 0;
    this.node.port.postMessage({ type: "reset" });
  }

  _chunk({ samples, channels }) {
    if (!this.channels || channels !== this.channels) return;
    // A copy of its own moves to the audio thread; other listeners keep theirs.
    const copy = samples.slice();
    this.node.port.postMessage({ type: "chunk", samples: copy }, [copy.buffer]);
  }
}
