// live_delay: the delay from a player's sound to a listener page, end to end, and
// its parts. A click player (pacat, a 2 ms burst of 1 kHz every 500 ms) plays on a
// private sound server; the real tandel-host shares it with the example host page
// in Chromium, which goes live; the example listener page receives it over WebRTC.
// Each click is timed where it appears:
//
//   sink      on the player's sink monitor (parec, 5 ms fragments): the moment the
//             sound server mixes it, where the agent takes it too
//   page      in an "audio" event of the host page's client
//   stream    at the output of the MediaStream's ring (an AudioWorklet behind it)
//   listener  in the listener page's Web Audio graph, from the WebRTC track
//
// and the listener's output latency as its AudioContext reports it is added.
// Prints figures; asserts nothing about time.
//
//   bench/live_delay.sh [--clicks N] [--keep]

import { createRequire } from "node:module";
import { execFileSync } from "node:child_process";
import { mkdtempSync, existsSync } from "node:fs";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { setTimeout as sleep } from "node:timers/promises";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const build = join(root, "build", "release");
process.env.TANDEL_HOST ??= join(build, "src", "platform", "linux", "tandel-host");
process.env.TANDEL_TEST_PLAYER ??= join(build, "tests", "platform", "pulse", "tandel_test_player");
process.env.TANDEL_EXAMPLE_DIR ??= join(root, "examples", "host-page");
if (!existsSync(process.env.TANDEL_HOST)) {
  console.error(`live_delay: no program at ${process.env.TANDEL_HOST}; build the release preset first`);
  process.exit(1);
}
const { Desktop, exampleFolder, until } = await import("../tests/browser/support/desktop.mjs");
const { chromium } = createRequire(join(root, "tests", "browser", "package.json"))("playwright-core");

const argument = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? process.argv[at + 1] : fallback;
};
const clicks = Number(argument("--clicks", 40));
const origin = "http://localhost:8787";
const RATE = 48000;
const PERIOD_S = 0.5;

// Detects clicks in its input and posts the context time of each; outputs silence.
const detectorSource = `
class ClickDetector extends AudioWorkletProcessor {
  constructor() { super(); this.quiet = 0; }
  process(inputs, outputs) {
    const input = inputs[0] && inputs[0][0];
    if (input) for (let i = 0; i < input.length; i++) {
      if (Math.abs(input[i]) > 0.3) {
        if (this.quiet > 0.2 * sampleRate) this.port.postMessage(currentTime + i / sampleRate);
        this.quiet = 0;
      } else this.quiet++;
    }
    for (const channel of outputs[0]) channel.fill(0);
    return true;
  }
}
registerProcessor("click-detector", ClickDetector);`;

// In a page: a detector on `source` (an AudioNode), whose clicks land in `list`
// as wall-clock milliseconds, taken when the main thread hears of them.
async function installDetector(page, which) {
  await page.evaluate(
    async ({ source, which }) => {
      const url = URL.createObjectURL(new Blob([source], { type: "text/javascript" }));
      window.clicks = window.clicks ?? {};
      const list = (window.clicks[which] = []);
      let context;
      let input;
      if (which === "stream") {
        context = window.hostPage.live.context;
        input = window.hostPage.live.audio.node;
      } else {
        context = new AudioContext();
        input = context.createMediaStreamSource(document.getElementById("player").srcObject);
        window.clicks.outputLatencyMs = () => 1000 * ((context.outputLatency || 0) + (context.baseLatency || 0));
      }
      await context.audioWorklet.addModule(url);
      const node = new AudioWorkletNode(context, "click-detector");
      node.port.onmessage = () => list.push(performance.timeOrigin + performance.now());
      input.connect(node);
      node.connect(context.destination);
    },
    { source: detectorSource, which },
  );
}

const desktop = new Desktop();
let browser;
try {
  await desktop.startDisplay();
  await desktop.startSoundServer();
  await desktop.serve(exampleFolder, 8787);
  await desktop.startAgent({ AllowedOrigins: [origin], HostPageURL: `${origin}/host.html` });

  // The click player: pacat fed from here, as fast as the server takes it.
  const pacat = desktop.start("click-player", "pacat", [
    "--playback", "-d", "players", "--format=float32le", `--rate=${RATE}`, "--channels=2", "--latency-msec=20",
    "--client-name=Click Player", "--property=application.name=Click Player",
  ], { stdio: ["pipe", "pipe", "pipe"] });
  const period = new Float32Array(2 * RATE * PERIOD_S);
  for (let f = 0; f < 0.002 * RATE; f++) period.fill(0.8 * Math.sin((2 * Math.PI * 1000 * f) / RATE), 2 * f, 2 * f + 2);
  const bytes = Buffer.from(period.buffer);
  const feed = () => {
    while (pacat.stdin.write(bytes));
  };
  pacat.stdin.on("drain", feed);
  pacat.stdin.on("error", () => {});
  feed();

  // The reference: the sink's monitor.
  const sinkClicks = [];
  const parec = desktop.start("parec", "parec", [
    "-d", "players.monitor", "--format=float32le", `--rate=${RATE}`, "--channels=1", "--latency-msec=5", "--raw",
  ], { raw: true });
  let quiet = 0;
  let carry = Buffer.alloc(0);
  parec.stdout.on("data", (chunk) => {
    const now = performance.timeOrigin + performance.now();
    const data = Buffer.concat([carry, chunk]);
    const whole = data.length - (data.length % 4);
    carry = data.subarray(whole);
    const samples = new Float32Array(data.buffer.slice(data.byteOffset, data.byteOffset + whole));
    for (let i = 0; i < samples.length; i++) {
      if (Math.abs(samples[i]) > 0.3) {
        // The click came this many frames before the end of what just arrived.
        if (quiet > 0.2 * RATE) sinkClicks.push(now - (1000 * (samples.length - i)) / RATE);
        quiet = 0;
      } else quiet++;
    }
  });

  const executablePath = execFileSync("bash", ["-c", "command -v chromium"], { encoding: "utf8" }).trim();
  browser = await chromium.launchPersistentContext(mkdtempSync(join(desktop.folder, "chromium-")), {
    executablePath,
    headless: false,
    env: desktop.env,
    args: [
      "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update",
      "--disable-sync", "--password-store=basic", "--autoplay-policy=no-user-gesture-required",
      "--disable-features=WebRtcHideLocalIpsWithMdns", "--disable-background-timer-throttling",
      "--disable-renderer-backgrounding", "--disable-backgrounding-occluded-windows",
    ],
  });
  const host = browser.pages()[0] ?? (await browser.newPage());
  await host.goto(`${origin}/host.html`);
  await until("the host page ready", async () => (await host.locator("#status").getAttribute("data-state")) === "ready", 15);
  const row = host.locator("tr[data-target]", { hasText: "Click Player" });
  await until("the click player in the list", async () => {
    await host.click("#refresh");
    return (await row.count()) === 1;
  }, 15);
  await row.locator("button.share").click();
  await desktop.answerDialog("Return");
  await until("the format", async () => (await host.locator("#format").getAttribute("data-sample-rate")) !== null, 15);
  await host.click("#go-live");
  await until("the stream playing", () => host.evaluate(() => window.hostPage.live?.audio.state.playing === true), 10);

  // Clicks as the host page's client hands them over.
  await host.evaluate(() => {
    window.clicks = { page: [] };
    let quiet = 0;
    window.hostPage.host.addEventListener("audio", ({ detail }) => {
      const now = performance.timeOrigin + performance.now();
      const { samples, channels, sampleRate, frames } = detail;
      for (let f = 0; f < frames; f++) {
        if (Math.abs(samples[f * channels]) > 0.3) {
          // When the page has it, the wait for the rest of the chunk included.
          if (quiet > 0.2 * sampleRate) window.clicks.page.push(now);
          quiet = 0;
        } else quiet++;
      }
    });
  });
  await installDetector(host, "stream");

  const listener = await browser.newPage();
  await listener.goto(`${origin}/listener.html`);
  await until("the listener connected", () => listener.evaluate(() => window.listener.stats.state === "connected"), 20);
  await until("the listener's track", () => listener.evaluate(() => Boolean(document.getElementById("player").srcObject)), 10);
  await installDetector(listener, "listener");

  // Let the receiver's jitter buffer settle, then collect.
  await sleep(3000);
  const from = performance.timeOrigin + performance.now();
  await sleep((clicks + 1) * PERIOD_S * 1000);
  const page = await host.evaluate(() => window.clicks.page);
  const stream = await host.evaluate(() => window.clicks.stream);
  const heard = await listener.evaluate(() => window.clicks.listener);
  const outputLatencyMs = await listener.evaluate(() => window.clicks.outputLatencyMs());
  const ring = await host.evaluate(() => window.hostPage.live.audio.state);
  const rtc = await listener.evaluate(() => ({ ...window.listener.stats }));

  // Each click of the sink, followed through the stages: the first time of each
  // stage after the previous one, within one period.
  const after = (list, t) => list.find((x) => x >= t - 2 && x < t + 1000 * PERIOD_S);
  const rows = { "sink → page (capture, agent, WebSocket)": [], "page → stream (the ring)": [], "stream → listener (WebRTC)": [], "sink → listener": [] };
  let followed = 0;
  for (const t0 of sinkClicks.filter((t) => t >= from)) {
    const t1 = after(page, t0);
    const t2 = t1 && after(stream, t1);
    const t3 = t2 && after(heard, t2);
    if (!t3) continue;
    followed += 1;
    rows["sink → page (capture, agent, WebSocket)"].push(t1 - t0);
    rows["page → stream (the ring)"].push(t2 - t1);
    rows["stream → listener (WebRTC)"].push(t3 - t2);
    rows["sink → listener"].push(t3 - t0);
  }
  const quantile = (values, q) => {
    const sorted = [...values].sort((a, b) => a - b);
    return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  };
  console.log(`live_delay: ${followed} of ${sinkClicks.filter((t) => t >= from).length} clicks followed to the listener; ` +
    `stream target ${ring.targetMs.toFixed(0)} ms, ${ring.sampleRate} Hz into a ${ring.contextRate} Hz context`);
  console.log("part                                        median     p10     p90   (ms)");
  for (const [name, values] of Object.entries(rows)) {
    if (!values.length) continue;
    const f = (q) => quantile(values, q).toFixed(1).padStart(7);
    console.log(`${name.padEnd(42)} ${f(0.5)} ${f(0.1)} ${f(0.9)}`);
  }
  console.log(`${"listener's output (its context reports)".padEnd(42)} ${outputLatencyMs.toFixed(1).padStart(7)}`);
  if (rows["sink → listener"].length) {
    console.log(`${"end to end, sink to the listener's ear".padEnd(42)} ${(quantile(rows["sink → listener"], 0.5) + outputLatencyMs).toFixed(1).padStart(7)}`);
  }
  console.log(`the ring: ${ring.smoothedFillMs.toFixed(1)} ms smoothed fill, ${ring.underruns} underruns, ${ring.overruns} overruns; ` +
    `the receiver: jitter buffer ${rtc.jitterBufferMs.toFixed(1)} ms, ${rtc.packetsLost} packets lost`);
  console.log("Times are taken on each page's main thread (and on parec's 5 ms fragments), so each part carries a few ms of scheduling.");
} catch (error) {
  console.error(`live_delay failed: ${error.message}\n${desktop.logs()}`);
  process.exitCode = 1;
} finally {
  await browser?.close();
  if (process.argv.includes("--keep")) process.env.TANDEL_KEEP_LOGS = "1";
  await desktop.stopAll();
}
