// The clock of a pipe sink: reads the sink's FIFO at `rate` × (1 + ppm / 10⁶)
// frames a second of the system's monotonic clock, so that the sink, and every
// stream played on it, runs that much fast or slow against a sink timed by the
// system clock.
//
//   node pipe-clock.mjs FIFO RATE CHANNELS PPM
//
// Standard input: "ppm N" changes the offset from then on. Each change, and the
// end of input, prints "segment <ppm asked> <ppm read>", the offset of the frames
// actually read over the segment that ended.
import { openSync, readSync, constants } from "node:fs";
import { createInterface } from "node:readline";

const [fifo, rateText, channelsText, ppmText] = process.argv.slice(2);
const rate = Number(rateText);
const frameBytes = 4 * Number(channelsText);
const fd = openSync(fifo, constants.O_RDONLY | constants.O_NONBLOCK);
const buffer = Buffer.alloc(1 << 16);
let ppm = Number(ppmText);
let start = performance.now();
let due = 0; // frames owed since `start`
let read = 0; // bytes read since `start`

function drain() {
  due = Math.floor(((performance.now() - start) / 1000) * rate * (1 + ppm * 1e-6));
  while (read < due * frameBytes) {
    let n = 0;
    try {
      n = readSync(fd, buffer, 0, Math.min(buffer.length, due * frameBytes - read));
    } catch (error) {
      if (error.code === "EAGAIN") return; // the sink is behind: it catches up next time
      throw error;
    }
    if (n <= 0) return;
    read += n;
  }
}

function endSegment() {
  drain();
  const seconds = (performance.now() - start) / 1000;
  const measured = (read / frameBytes / (rate * seconds) - 1) * 1e6;
  console.log(`segment ${ppm} ${measured.toFixed(1)}`);
  start = performance.now();
  read = 0;
}

setInterval(drain, 5);
createInterface({ input: process.stdin }).on("line", (line) => {
  const [word, value] = line.trim().split(/\s+/);
  if (word !== "ppm") return;
  endSegment();
  ppm = Number(value);
}).on("close", () => {
  endSegment();
  process.exit(0);
});
