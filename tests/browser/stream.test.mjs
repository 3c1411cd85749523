// The audio thread of createMediaStream() under Node.js, driven quantum by quantum
// against a simulated capture: bursts of 30 ms with arrival jitter on a clock that
// runs fast or slow against the context's. The loop must hold the fill near its
// target without underruns or overruns and measure the drift; the resampling
// keeps pitch and level across rates; a new format, a reset, a stall and a burst
// do what the ring promises.

import { test } from "node:test";
import assert from "node:assert/strict";

import { toneOf } from "./support/tone.mjs";

// The worklet's globals.
let Processor;
globalThis.AudioWorkletProcessor = class {
  constructor() {
    this.reports = [];
    this.port = { postMessage: (message) => this.reports.push(message), onmessage: null };
  }
};
globalThis.currentTime = 0;
globalThis.registerProcessor = (name, processor) => {
  Processor = processor;
};
await import("../../examples/host-page/tandel-host-stream-worklet.js");

// A capture of `seconds` at `inputRate` whose clock is `ppm` fast against a
// context at `contextRate` (`ppm` may be a function of the time in seconds):
// 440 Hz at amplitude 0.5 in stereo, delivered in
// bursts of `burstMs`, each late by up to `jitterMs` (in order, as on one socket).
// `events` maps a time in seconds to a function run then with the processor and
// the simulated socket. Returns the processor,
// its reports, and the left output channel after `keepFrom` seconds.
function simulate({ inputRate = 48000, contextRate = 48000, ppm = 0, seconds = 10, burstMs = 30, jitterMs = 10, channels = 2, events = {}, keepFrom = Infinity }) {
  globalThis.sampleRate = contextRate;
  const processor = new Processor({ processorOptions: { targetMs: 40 } });
  processor.receive({ type: "format", sampleRate: inputRate, channels });
  let seed = 1;
  const random = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
  const burst = Math.round((inputRate * burstMs) / 1000);
  const ppmAt = typeof ppm === "function" ? ppm : () => ppm;
  const period = (t) => burst / (inputRate * (1 + ppmAt(t) * 1e-6));
  let generated = 0;
  let nextBurst = period(0);
  let lastArrival = 0;
  const queue = [];
  const dt = 128 / contextRate;
  const output = [new Float32Array(128), new Float32Array(128)];
  const kept = [];
  const pending = Object.entries(events).map(([at, run]) => [Number(at), run]).sort((a, b) => a[0] - b[0]);
  for (let t = 0; t < seconds; t += dt) {
    const socket = {
      // Nothing arrives for `seconds` from now; what was sent meanwhile comes after.
      stall: (seconds) => {
        lastArrival = Math.max(lastArrival, t + seconds);
        for (const chunk of queue) chunk.at = Math.max(chunk.at, lastArrival);
      },
    };
    while (pending.length && pending[0][0] <= t) pending.shift()[1](processor, socket);
    while (nextBurst <= t) {
      const samples = new Float32Array(burst * channels);
      for (let f = 0; f < burst; f++) {
        const v = 0.5 * Math.sin((2 * Math.PI * 440 * (generated + f)) / inputRate);
        for (let c = 0; c < channels; c++) samples[f * channels + c] = v;
      }
      generated += burst;
      lastArrival = Math.max(lastArrival, nextBurst + (random() * jitterMs) / 1000);
      queue.push({ at: lastArrival, samples });
      nextBurst += period(nextBurst);
    }
    while (queue.length && queue[0].at <= t) processor.receive({ type: "chunk", samples: queue.shift().samples });
    processor.process([], [output]);
    if (t >= keepFrom) kept.push(output[0].slice());
  }
  const left = new Float32Array(kept.length * 128);
  kept.forEach((block, i) => left.set(block, i * 128));
  return { processor, reports: processor.reports.filter((r) => r.type === "state"), left };
}

const at = (reports, seconds) => reports[Math.round(seconds * 10) - 1];

test("the fill stays near its target and the drift is measured, with clocks and rates apart", () => {
  const cases = [
    { ppm: 200, inputRate: 48000, contextRate: 48000 },
    { ppm: -200, inputRate: 48000, contextRate: 48000 },
    { ppm: 200, inputRate: 44100, contextRate: 48000 },
    { ppm: -200, inputRate: 48000, contextRate: 44100 },
    { ppm: 0, inputRate: 48000, contextRate: 48000 },
  ];
  for (const c of cases) {
    const name = `${c.ppm} ppm, ${c.inputRate} Hz into ${c.contextRate} Hz`;
    const { reports } = simulate({ ...c, seconds: 60 });
    const last = reports.at(-1);
    assert.equal(at(reports, 1).underruns, last.underruns, `${name}: underruns after the first second`);
    assert.equal(last.overruns, 0, `${name}: overruns`);
    for (const r of reports.slice(250)) {
      assert.ok(Math.abs(r.smoothedFillMs - r.targetMs) < 3, `${name}: fill ${r.smoothedFillMs} ms against ${r.targetMs}`);
    }
    // Without the loop the fill would have moved by 12 ms over the minute.
    assert.ok(Math.abs(last.driftPpm - c.ppm) < 40, `${name}: measured ${last.driftPpm} ppm`);
    assert.ok(last.fillMs > 0 && last.fillMs <= last.capacityMs);
    // Every frame that came in went out, less what is buffered.
    const consumed = last.framesOut * (c.inputRate / c.contextRate) * (1 + last.driftPpm * 1e-6);
    assert.ok(Math.abs(last.framesIn - last.fillMs * c.inputRate / 1000 - consumed) < c.inputRate * 0.01, `${name}: frames in and out`);
  }
});

test("a drift that turns from fast to slow is followed", () => {
  const { reports } = simulate({ ppm: (t) => (t < 30 ? 300 : -300), seconds: 65 });
  assert.ok(Math.abs(at(reports, 29.9).driftPpm - 300) < 40, `fast: ${at(reports, 29.9).driftPpm} ppm`);
  assert.ok(Math.abs(reports.at(-1).driftPpm + 300) < 40, `slow: ${reports.at(-1).driftPpm} ppm`);
  const worst = Math.max(...reports.slice(10).map((r) => Math.abs(r.smoothedFillMs - r.targetMs)));
  assert.ok(worst < 6, `the fill moved ${worst} ms from its target`);
  assert.equal(reports.at(-1).underruns, 0);
  assert.equal(reports.at(-1).overruns, 0);
});

test("the tone keeps its pitch and level through the rate conversion", () => {
  for (const [inputRate, contextRate] of [[48000, 48000], [44100, 48000], [48000, 44100], [96000, 48000]]) {
    const { left, reports } = simulate({ inputRate, contextRate, ppm: 100, seconds: 6, keepFrom: 3 });
    const tone = toneOf(left, contextRate);
    assert.ok(Math.abs(tone.frequency - 440) <= 1, `${inputRate} → ${contextRate}: ${tone.frequency} Hz`);
    assert.ok(Math.abs(tone.rms - 0.5 / Math.SQRT2) < 0.005, `${inputRate} → ${contextRate}: RMS ${tone.rms}`);
    // No clicks: a 440 Hz sine at 0.5 moves at most 2π·440·0.5/rate per frame.
    let jump = 0;
    for (let i = 1; i < left.length; i++) jump = Math.max(jump, Math.abs(left[i] - left[i - 1]));
    assert.ok(jump < 1.05 * ((2 * Math.PI * 440 * 0.5) / contextRate), `${inputRate} → ${contextRate}: a step of ${jump}`);
    assert.equal(reports.at(-1).underruns, 0);
  }
});

test("a new format, a reset, a stall and a burst", () => {
  const { processor, reports } = simulate({
    seconds: 8,
    events: {
      // The socket stalls for 200 ms: one underrun; the 200 ms that then come at
      // once are beyond the bound: one overrun, back to the target.
      2: (p, socket) => socket.stall(0.2),
      // 300 ms arrive at once, as 10 ms chunks: one overrun, and the fill back near the target.
      4: (p) => {
        for (let i = 0; i < 30; i++) p.receive({ type: "chunk", samples: new Float32Array(2 * 480) });
      },
    },
  });
  const before = at(reports, 1.9);
  const after = reports.at(-1);
  assert.equal(before.underruns, 0);
  assert.equal(after.underruns, 1, "the stall");
  assert.equal(after.overruns, 2, "the stall's and the burst's");
  assert.equal(after.playing, true);
  assert.ok(Math.abs(after.smoothedFillMs - after.targetMs) < 5, `fill ${after.smoothedFillMs} ms`);

  // A capture in mono at another rate: the ring starts afresh in that layout.
  const taken = processor.framesIn;
  processor.receive({ type: "format", sampleRate: 44100, channels: 1 });
  const output = [new Float32Array(128), new Float32Array(128)];
  processor.process([], [output]);
  assert.equal(processor.playing, false);
  assert.ok(output[0].every((v) => v === 0));
  for (let i = 0; i < 10; i++) processor.receive({ type: "chunk", samples: new Float32Array(441).fill(0.25) });
  processor.process([], [output]);
  assert.equal(processor.playing, true);
  assert.ok(output[0].every((v) => Math.abs(v - 0.25) < 1e-6) && output[1].every((v) => Math.abs(v - 0.25) < 1e-6), "mono on both outputs");

  // Nothing shared: silence, and chunks are not taken.
  processor.receive({ type: "reset" });
  processor.receive({ type: "chunk", samples: new Float32Array(4410).fill(0.25) });
  for (let i = 0; i < 10; i++) {
    processor.process([], [output]);
    assert.ok(output[0].every((v) => v === 0) && output[1].every((v) => v === 0));
  }
  assert.equal(processor.framesIn, taken + 4410);
});
