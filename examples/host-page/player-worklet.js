// Plays the shared audio: chunks posted from the page go into a small ring buffer
// that the audio thread reads 128 frames at a time. Playback starts once a little
// audio is buffered; when the buffer runs dry the quantum is padded with silence,
// counted as an underrun, and playback waits for the buffer to fill again.
// Chunks that would overfill the buffer push out the oldest audio (counted as an
// overflow), so latency stays bounded.

class RingPlayer extends AudioWorkletProcessor {
  constructor() {
    super();
    this.channels = 2;
    this.setCapacity(Math.round(sampleRate * 0.25), Math.round(sampleRate * 0.06));
    this.largestChunk = 0;
    this.playing = false; // false while (re)filling
    this.active = false; // audio has arrived since the last reset
    this.underruns = 0;
    this.overflows = 0;
    this.quanta = 0;
    this.port.onmessage = (event) => this.receive(event.data);
  }

  setCapacity(frames, prebuffer) {
    this.capacity = frames;
    this.prebuffer = prebuffer;
    this.ring = new Float32Array(frames * this.channels);
    this.readFrame = 0;
    this.buffered = 0;
  }

  receive(message) {
    if (message.type === "format") {
      this.channels = message.channels;
      this.setCapacity(this.capacity, this.prebuffer);
      this.playing = false;
      return;
    }
    if (message.type === "reset") {
      this.setCapacity(this.capacity, this.prebuffer);
      this.playing = false;
      this.active = false;
      return;
    }
    if (message.type === "chunk") this.push(message.samples);
  }

  push(samples) {
    const channels = this.channels;
    const frames = Math.floor(samples.length / channels);
    if (frames > this.largestChunk) {
      // Room for a few chunks, and a start after one and a half of them.
      this.largestChunk = frames;
      const capacity = Math.max(Math.round(sampleRate * 0.25), 4 * frames);
      const prebuffer = Math.max(Math.round(sampleRate * 0.06), Math.round(1.5 * frames));
      if (capacity > this.capacity) {
        this.setCapacity(capacity, prebuffer);
        this.playing = false;
      } else {
        this.prebuffer = prebuffer;
      }
    }
    this.active = true;
    let excess = this.buffered + frames - this.capacity;
    if (excess > 0) {
      this.overflows += 1;
      this.readFrame = (this.readFrame + excess) % this.capacity;
      this.buffered -= excess;
    }
    let write = (this.readFrame + this.buffered) % this.capacity;
    for (let f = 0; f < frames; f++) {
      const to = write * channels;
      const from = f * channels;
      for (let c = 0; c < channels; c++) this.ring[to + c] = samples[from + c];
      write = write + 1 === this.capacity ? 0 : write + 1;
    }
    this.buffered += frames;
  }

  process(inputs, outputs) {
    const output = outputs[0];
    const length = output[0].length;
    if (!this.playing && this.buffered >= this.prebuffer) this.playing = true;
    if (this.playing) {
      const frames = Math.min(length, this.buffered);
      const channels = this.channels;
      for (let f = 0; f < frames; f++) {
        const at = this.readFrame * channels;
        for (let o = 0; o < output.length; o++) output[o][f] = this.ring[at + Math.min(o, channels - 1)];
        this.readFrame = this.readFrame + 1 === this.capacity ? 0 : this.readFrame + 1;
      }
      this.buffered -= frames;
      if (frames < length) {
        for (const channel of output) channel.fill(0, frames);
        this.underruns += 1;
        this.playing = false;
      }
    }
    if (++this.quanta % 64 === 0) {
      this.port.postMessage({
        underruns: this.underruns,
        overflows: this.overflows,
        bufferedMs: (1000 * this.buffered) / sampleRate,
        playing: this.playing,
        active: this.active,
      });
    }
    return true;
  }
}

registerProcessor("ring-player", RingPlayer);
