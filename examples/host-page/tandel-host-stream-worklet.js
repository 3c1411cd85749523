// The audio thread of createMediaStream(): chunks that arrive on the captured
// sound card's clock go into a small ring, and each 128-frame quantum of the
// AudioContext's clock is read out of it with cubic interpolation at a step of
// (capture rate / context rate) × (1 + correction). The correction comes from a
// slow proportional-integral loop on the smoothed fill, so the fill stays near its
// target while the two clocks drift apart; its integral part is the measured
// drift. Nothing is dropped or repeated on the way: the loop only bends the rate.
//
// An underrun (the ring ran dry) pads with silence and waits until the target is
// buffered again; an overrun (a burst that took the fill beyond its bound) drops
// the oldest audio down to the target. Both are counted; neither is part of the
// steady state.
//
// Messages from the page: { type: "format", sampleRate, channels } before the
// audio of a capture; { type: "chunk", samples } interleaved; { type: "reset" }
// when nothing is shared. Reports { type: "state", ... } about ten times a second.

const SMOOTHING_S = 0.5; // time constant of the fill that the loop sees
const GAIN_P = 0.5; // per second: correction for one second of fill error
const GAIN_I = 0.0625; // per second²: a critically damped loop, settling in about 20 s
const DRIFT_SMOOTHING_S = 4; // time constant of the reported drift
const MAX_DRIFT = 0.001; // the integral's bound, ±1000 ppm
const MAX_BEND = 0.002; // the proportional part's bound, ±2000 ppm: 3.5 cents at most
const DRIFT_WINDOW_S = 0.003; // fill errors within which the drift is learnt

export class HostStreamProcessor extends AudioWorkletProcessor {
  constructor(options = {}) {
    super();
    const o = options.processorOptions ?? {};
    this.targetS = (o.targetMs ?? 40) / 1000;
    this.maxS = (o.maxMs ?? 3 * (o.targetMs ?? 40)) / 1000;
    this.reportQuanta = Math.max(1, Math.round((0.1 * sampleRate) / 128));
    this.quanta = 0;
    this.underruns = 0;
    this.overruns = 0;
    this.framesIn = 0;
    this.framesOut = 0; // output frames played from the ring
    this.drift = 0; // the loop's integral: capture clock against context clock
    this.reportedDrift = 0;
    this.inputRate = 0;
    this.mostAvailable = 0; // since the last report
    this.setFormat(0, 0);
    this.port.onmessage = (event) => this.receive(event.data);
  }

  setFormat(rate, channels) {
    // A capture at another rate or layout may run on another clock.
    if (rate !== this.inputRate || channels !== this.channels) {
      this.drift = 0;
      this.reportedDrift = 0;
    }
    this.inputRate = rate;
    this.channels = channels;
    this.largestChunk = 0;
    // Room for a whole burst beyond the bound, which is checked between quanta.
    this.allocate(Math.max(1, Math.ceil(rate * Math.max(1, 2 * this.maxS))) + 4);
  }

  allocate(capacity) {
    this.capacity = capacity;
    this.ring = new Float32Array(capacity * Math.max(1, this.channels));
    this.clear();
  }

  // Empty, waiting for the target to be buffered.
  clear() {
    this.read = 0; // ring index of the frame at the read position
    this.available = 0; // frames from `read` on
    this.phase = 0; // fractional position after `read`, 0 ≤ phase < 1
    this.playing = false;
    this.smoothedFill = this.targetFrames() / Math.max(1, this.inputRate);
    this.correction = this.drift;
  }

  // The fill to hold: the target, or one and a half of the largest chunk seen
  // when chunks come in bursts longer than that.
  targetFrames() {
    return Math.max(Math.round(this.targetS * this.inputRate), Math.round(1.5 * this.largestChunk));
  }

  // The fill beyond which the oldest audio is dropped: maxMs, or the target and
  // two of the largest chunk.
  boundFrames() {
    return Math.max(Math.round(this.maxS * this.inputRate), this.targetFrames() + 2 * this.largestChunk);
  }

  // Drops the oldest audio down to `keep` frames, as one overrun.
  drop(keep) {
    const frames = this.available - Math.max(0, keep);
    if (frames <= 0) return;
    this.overruns += 1;
    this.read = (this.read + frames) % this.capacity;
    this.available -= frames;
    this.phase = 0;
    this.smoothedFill = this.available / Math.max(1, this.inputRate);
  }

  receive(message) {
    if (message.type === "format") this.setFormat(message.sampleRate, message.channels);
    else if (message.type === "reset") this.setFormat(0, 0);
    else if (message.type === "chunk") this.push(message.samples);
  }

  push(samples) {
    const channels = this.channels;
    if (channels === 0) return;
    const frames = Math.floor(samples.length / channels);
    if (frames > this.largestChunk) {
      this.largestChunk = frames;
      const room = 2 * this.boundFrames() + 4;
      if (room > this.capacity) this.grow(room);
    }
    // One slot stays free: the frame before the read position is still read.
    if (this.available + frames > this.capacity - 1) this.drop(this.capacity - 1 - frames);
    let write = (this.read + this.available) % this.capacity;
    const ring = this.ring;
    for (let f = 0; f < frames; f++) {
      const to = write * channels;
      const from = f * channels;
      for (let c = 0; c < channels; c++) ring[to + c] = samples[from + c];
      write = write + 1 === this.capacity ? 0 : write + 1;
    }
    this.available += frames;
    this.framesIn += frames;
    if (this.available > this.mostAvailable) this.mostAvailable = this.available;
  }

  // A larger ring keeping what is buffered.
  grow(capacity) {
    const channels = Math.max(1, this.channels);
    const ring = new Float32Array(capacity * channels);
    for (let f = 0; f < this.available; f++) {
      const from = ((this.read + f) % this.capacity) * channels;
      ring.set(this.ring.subarray(from, from + channels), f * channels);
    }
    this.ring = ring;
    this.capacity = capacity;
    this.read = 0;
  }

  // One step of the loop per quantum of `dt` seconds.
  steer(dt) {
    const rate = this.inputRate;
    const fill = (this.available - this.phase) / rate;
    this.smoothedFill += (fill - this.smoothedFill) * Math.min(1, dt / SMOOTHING_S);
    const error = this.smoothedFill - this.targetFrames() / rate;
    // A stall or a burst moves the fill by far more than drift does: that is
    // worked off by the proportional part alone and leaves the measured drift be.
    if (Math.abs(error) < DRIFT_WINDOW_S) {
      this.drift = Math.max(-MAX_DRIFT, Math.min(MAX_DRIFT, this.drift + GAIN_I * error * dt));
    }
    this.correction = this.drift + Math.max(-MAX_BEND, Math.min(MAX_BEND, GAIN_P * error));
    this.reportedDrift += (this.drift - this.reportedDrift) * Math.min(1, dt / DRIFT_SMOOTHING_S);
  }

  process(inputs, outputs) {
    const output = outputs[0];
    const length = output[0].length;
    const channels = this.channels;
    if (!this.playing && channels > 0 && this.available >= this.targetFrames() + 3) {
      // The first frame stands in for the one before it, which is gone or stale.
      const before = (this.read + this.capacity - 1) % this.capacity;
      this.ring.copyWithin(before * channels, this.read * channels, (this.read + 1) * channels);
      this.playing = true;
      this.smoothedFill = this.available / this.inputRate;
    }
    let produced = 0;
    // A burst beyond the bound goes back to the target at once: its delay is not
    // worth keeping, and bending the rate would take long to work it off.
    if (this.playing && this.available > this.boundFrames()) this.drop(this.targetFrames());
    if (this.playing) {
      this.steer(length / sampleRate);
      const step = (this.inputRate / sampleRate) * (1 + this.correction);
      const ring = this.ring;
      const capacity = this.capacity;
      const left = output[0];
      const right = output.length > 1 ? output[1] : null;
      let read = this.read;
      let phase = this.phase;
      let available = this.available;
      for (; produced < length; produced++) {
        // Four frames around the position: one before it (or the first again) and two after.
        if (available < 3) break;
        const i1 = read;
        const i0 = (i1 + capacity - 1) % capacity;
        const i2 = i1 + 1 === capacity ? 0 : i1 + 1;
        const i3 = i2 + 1 === capacity ? 0 : i2 + 1;
        const t = phase;
        for (let c = 0; c < 2 && c < output.length; c++) {
          const k = Math.min(c, channels - 1);
          const y0 = ring[i0 * channels + k];
          const y1 = ring[i1 * channels + k];
          const y2 = ring[i2 * channels + k];
          const y3 = ring[i3 * channels + k];
          // Catmull-Rom: exact at the frames, smooth between them.
          const a = -0.5 * y0 + 1.5 * y1 - 1.5 * y2 + 0.5 * y3;
          const b = y0 - 2.5 * y1 + 2 * y2 - 0.5 * y3;
          const d = 0.5 * (y2 - y0);
          (c === 0 ? left : right)[produced] = ((a * t + b) * t + d) * t + y1;
        }
        phase += step;
        while (phase >= 1) {
          phase -= 1;
          read = read + 1 === capacity ? 0 : read + 1;
          available -= 1;
        }
      }
      this.read = read;
      this.phase = phase;
      this.available = available;
      this.framesOut += produced;
      if (produced < length) {
        this.underruns += 1;
        this.playing = false;
      }
    }
    for (let c = 0; c < output.length; c++) {
      if (produced < length) output[c].fill(0, produced);
      if (c >= 2) output[c].set(output[0]);
    }
    if (++this.quanta % this.reportQuanta === 0) this.report();
    return true;
  }

  report() {
    const rate = this.inputRate || 1;
    this.port.postMessage({
      type: "state",
      playing: this.playing,
      sampleRate: this.inputRate,
      channels: this.channels,
      contextRate: sampleRate,
      contextTime: currentTime,
      fillMs: (1000 * (this.available - this.phase)) / rate,
      smoothedFillMs: this.playing ? 1000 * this.smoothedFill : 0,
      targetMs: (1000 * this.targetFrames()) / rate,
      capacityMs: (1000 * this.boundFrames()) / rate,
      peakFillMs: (1000 * this.mostAvailable) / rate,
      driftPpm: 1e6 * this.reportedDrift,
      correctionPpm: 1e6 * this.correction,
      underruns: this.underruns,
      overruns: this.overruns,
      framesIn: this.framesIn,
      framesOut: this.framesOut,
    });
    this.mostAvailable = this.available;
  }
}

registerProcessor("tandel-host-stream", HostStreamProcessor);
