// The host page goes live: the shared tone, turned into a MediaStream by
// createMediaStream(), reaches the listener page over WebRTC at its pitch and
// level. The tone player and the browser play on sinks of their own, pipe sinks
// whose readers set their clocks: the browser's at the system clock's pace, the
// player's 200 ppm fast, then 200 ppm slow. That is a real drift between the
// captured audio's clock and the browser's audio clock, which the stream's ring
// must follow with no underrun and no overrun, measuring it.
//
// TANDEL_DRIFT_SECONDS sets the length of each of the two drift phases (45 s; 0
// leaves them out).

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { chromium } from "playwright-core";

import { Desktop, exampleFolder, until } from "./support/desktop.mjs";
import { toneOf } from "./support/tone.mjs";

const origin = "http://localhost:8787";
const tone = { name: "Tone Player", id: "org.example.tone", frequency: 440, amplitude: 0.5 };
const DRIFT_PPM = 200;
const phaseSeconds = Number(process.env.TANDEL_DRIFT_SECONDS ?? 45);

let desktop;
let playersClock;
let speakersClock;
let browser;
let host;
let listener;
let underrunsAtOneSecond = null;

before(async () => {
  desktop = new Desktop();
  try {
    await setUp();
  } catch (error) {
    error.message += `\n${desktop.logs()}`;
    throw error;
  }
});

async function setUp() {
  await desktop.startDisplay();
  await desktop.startSoundServer({ pipeSinks: ["players", "speakers"] });
  playersClock = desktop.startSinkClock("players", DRIFT_PPM);
  speakersClock = desktop.startSinkClock("speakers", 0);
  await desktop.serve(exampleFolder, 8787);
  await desktop.startAgent({ AllowedOrigins: [origin], HostPageURL: `${origin}/host.html` });
  const executablePath = execFileSync("bash", ["-c", "command -v chromium"], { encoding: "utf8" }).trim();
  browser = await chromium.launchPersistentContext(mkdtempSync(join(desktop.folder, "chromium-")), {
    executablePath,
    headless: false,
    env: desktop.env,
    viewport: { width: 1000, height: 800 },
    args: [
      "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--password-store=basic",
      // The listener plays without a click; WebRTC candidates carry addresses, not
      // mDNS names, which nothing answers in the tests' network namespace.
      "--autoplay-policy=no-user-gesture-required",
      "--disable-features=WebRtcHideLocalIpsWithMdns",
      // Both pages keep their timers while the other is in front.
      "--disable-background-timer-throttling", "--disable-renderer-backgrounding", "--disable-backgrounding-occluded-windows",
    ],
  });
  host = browser.pages()[0] ?? (await browser.newPage());
}

after(async () => {
  await browser?.close();
  await desktop?.stopAll();
});

const streamState = () => host.evaluate(() => ({ ...window.hostPage.live.audio.state }));

test("the listener page receives the shared tone over WebRTC at its pitch and level", async (t) => {
  await desktop.startPlayer(tone);
  await host.goto(`${origin}/host.html`);
  await until("ready", async () => (await host.locator("#status").getAttribute("data-state")) === "ready", 15);
  const row = host.locator(`tr[data-target="${tone.id}"]`);
  await until("the player in the list", async () => {
    await host.click("#refresh");
    return (await row.count()) === 1;
  }, 10);
  await row.locator("button.share").click();
  await desktop.answerDialog("Return");
  await until("the format", async () => (await host.locator("#format").getAttribute("data-sample-rate")) !== null, 15);

  await host.click("#go-live");
  await until("live", async () => (await host.locator("#live-status").getAttribute("data-state")) === "live", 10);
  await until("the stream playing", async () => (await host.evaluate(() => window.hostPage.live?.audio.state.playing)) === true, 10);
  await sleep(1000);
  underrunsAtOneSecond = (await streamState()).underruns;

  listener = await browser.newPage();
  await listener.goto(`${origin}/listener.html`);
  await until("the listener connected", async () => (await listener.evaluate(() => window.listener.stats.state)) === "connected", 20);
  await until("the listener's count on the host page", async () => /Live, 1 listener\./.test(await host.locator("#live-status").innerText()), 10);
  await until("sound at the listener", async () => (await listener.evaluate(() => window.listener.stats.rms)) > 0.1, 15);

  // Three of the analyser's windows of 0.7 s, measured here: the median, as the
  // receiver's jitter buffer may stretch one of them while it settles.
  const windows = [];
  for (let i = 0; i < 3; i++) {
    const { data, sampleRate } = await listener.evaluate(() => window.listener.samples());
    windows.push({ ...toneOf(Float32Array.from(data), sampleRate), sampleRate });
    await sleep(800);
  }
  const median = (key) => windows.map((w) => w[key]).sort((a, b) => a - b)[1];
  const heard = { frequency: median("frequency"), rms: median("rms") };
  const sampleRate = windows[0].sampleRate;
  assert.ok(Math.abs(heard.frequency - tone.frequency) <= 2, `pitch at the listener ${heard.frequency} Hz`);
  const sent = tone.amplitude / Math.SQRT2;
  const dB = 20 * Math.log10(heard.rms / sent);
  assert.ok(Math.abs(dB) < 1, `level at the listener ${heard.rms.toFixed(3)} RMS, ${dB.toFixed(2)} dB from what was sent`);
  assert.match(await listener.locator("#level-text").innerText(), /^-\d+\.\d dBFS/);
  t.diagnostic(`listener: ${heard.frequency} Hz (windows ${windows.map((w) => w.frequency).join(", ")}) at RMS ${heard.rms.toFixed(3)} (${dB.toFixed(2)} dB), context ${sampleRate} Hz`);
  if (process.env.TANDEL_ARTEFACTS) {
    await host.screenshot({ path: join(process.env.TANDEL_ARTEFACTS, "live-host.png"), fullPage: true });
    await listener.screenshot({ path: join(process.env.TANDEL_ARTEFACTS, "live-listener.png"), fullPage: true });
  }
});

// Samples the stream's state four times a second for `seconds`.
async function observe(seconds) {
  const samples = [];
  const end = Date.now() + seconds * 1000;
  while (Date.now() < end) {
    samples.push({ at: Date.now(), ...(await streamState()) });
    await sleep(250);
  }
  return samples;
}

test("with the captured clock 200 ppm fast, then slow, the ring holds its fill and measures the drift", { skip: phaseSeconds <= 0 && "TANDEL_DRIFT_SECONDS is 0" }, async (t) => {
  assert.notEqual(underrunsAtOneSecond, null, "the stream went live");
  const settle = Math.min(20, phaseSeconds / 2);
  const phases = [];
  for (const ppm of [DRIFT_PPM, -DRIFT_PPM]) {
    // The fast phase began at the start of the run; the slow one begins here.
    if (ppm < 0) phases.at(-1).players = await playersClock.setPpm(ppm);
    const samples = await observe(phaseSeconds);
    phases.push({ ppm, samples });
  }
  phases.at(-1).players = await playersClock.setPpm(0);
  const speakers = await speakersClock.setPpm(0);

  for (const { ppm, players, samples } of phases) {
    // What the ring should find: the players' clock against the browser's.
    const measured = ((1 + players * 1e-6) / (1 + speakers * 1e-6) - 1) * 1e6;
    const settled = samples.filter((s) => s.at - samples[0].at >= settle * 1000);
    const last = samples.at(-1);
    const worst = Math.max(...settled.map((s) => Math.abs(s.smoothedFillMs - s.targetMs)));
    const found = settled.reduce((sum, s) => sum + s.driftPpm, 0) / settled.length;
    t.diagnostic(
      `${ppm > 0 ? "fast" : "slow"}: the clocks read ${players} ppm (players) and ${speakers} ppm (browser), ` +
        `${measured.toFixed(1)} ppm apart; the stream measured ${found.toFixed(1)} ppm ` +
        `(${Math.min(...settled.map((s) => s.driftPpm)).toFixed(0)} to ${Math.max(...settled.map((s) => s.driftPpm)).toFixed(0)}) once settled; ` +
        `fill ${settled.map((s) => s.smoothedFillMs).reduce((a, b) => Math.min(a, b)).toFixed(1)}–` +
        `${settled.map((s) => s.smoothedFillMs).reduce((a, b) => Math.max(a, b)).toFixed(1)} ms smoothed ` +
        `(${Math.min(...samples.map((s) => s.fillMs)).toFixed(1)}–${Math.max(...samples.map((s) => s.fillMs)).toFixed(1)} ms now and then) ` +
        `around ${last.targetMs.toFixed(1)}, peaks up to ${Math.max(...samples.map((s) => s.peakFillMs)).toFixed(1)} ms; ${last.underruns} underruns, ${last.overruns} overruns`,
    );
    assert.ok(Math.abs(measured - ppm) < 20, `the clocks were ${measured} ppm apart instead of ${ppm}`);
    assert.ok(samples.every((s) => s.playing), "the stream kept playing");
    assert.equal(last.underruns, underrunsAtOneSecond, "no underrun after the first second");
    assert.equal(last.overruns, 0, "no overrun");
    assert.ok(worst < 10, `the smoothed fill strayed ${worst.toFixed(1)} ms from its target`);
    // Arrivals jitter by tens of ms, so a loop that settles in 20 s measures a
    // drift of 200 ppm to within a few tens of ppm; wrong sign or none fails.
    assert.ok(Math.abs(found - measured) < 100, `the stream measured ${found} ppm against ${measured}`);
  }
  // The listener heard it all along.
  assert.ok((await listener.evaluate(() => window.listener.stats.rms)) > 0.1);
});
