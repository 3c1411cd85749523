// The example host page in Debian's Chromium, playing a tone of its own, finds
// its browser marked "thisPage" in the agent's list, and shares everything but
// this browser: the consent dialog names what is left out, and the page receives
// the tone player, which plays beside it on the default output, and none of its
// own sound, also from a stream the browser opens while the share runs.
// TANDEL_SOUND_SERVER=pipewire runs it on a private PipeWire instead of PulseAudio.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { join } from "node:path";
import { chromium } from "playwright-core";

import { Desktop, exampleFolder, until } from "./support/desktop.mjs";
import { amplitudeAt } from "./support/tone.mjs";

const origin = "http://localhost:8787";
const tone = { name: "Tone Player", id: "org.example.tone", frequency: 440, amplitude: 0.5, sink: "speakers" };
const pageTone = 1000; // the page's own sound
const laterPageTone = 1500; // a stream the browser opens during the share
const pageLevel = 0.3;
// "pulseaudio", or "pipewire" with pipewire-pulse for the browser and the player.
const soundServer = process.env.TANDEL_SOUND_SERVER ?? "pulseaudio";

let desktop;
let browser;
let page;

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
  if (soundServer === "pipewire") await desktop.startPipeWire();
  else await desktop.startSoundServer();
  await desktop.serve(exampleFolder, 8787);
  await desktop.startAgent({ AllowedOrigins: [origin] });
  const executablePath = execFileSync("bash", ["-c", "command -v chromium"], { encoding: "utf8" }).trim();
  browser = await chromium.launchPersistentContext(mkdtempSync(join(desktop.folder, "chromium-")), {
    executablePath,
    headless: false,
    env: desktop.env,
    viewport: { width: 1000, height: 800 },
    args: [
      "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--password-store=basic",
      // The page's own tones start without a click.
      "--autoplay-policy=no-user-gesture-required",
    ],
  });
  page = browser.pages()[0] ?? (await browser.newPage());
}

after(async () => {
  await browser?.close();
  await desktop?.stopAll();
});

// A sine the page plays through an AudioContext of its own, on the default
// output; the context's state once it was resumed.
const playInPage = (frequency) =>
  page.evaluate(async ([frequency, gain]) => {
    const context = new AudioContext();
    const oscillator = new OscillatorNode(context, { frequency });
    oscillator.connect(new GainNode(context, { gain })).connect(context.destination);
    oscillator.start();
    await context.resume();
    return context.state;
  }, [frequency, pageLevel]);

// The next `seconds` of audio the page receives, after `skip` seconds, as the first channel.
const receivedInPage = (seconds, skip) =>
  page.evaluate(
    ([seconds, skip]) =>
      new Promise((resolve) => {
        const samples = [];
        let skipped = 0;
        const take = (event) => {
          const { samples: chunk, channels, sampleRate, frames } = event.detail;
          if (skipped < skip * sampleRate) {
            skipped += frames;
            return;
          }
          for (let f = 0; f < frames && samples.length < seconds * sampleRate; f++) samples.push(chunk[f * channels]);
          if (samples.length < seconds * sampleRate) return;
          window.hostPage.host.removeEventListener("audio", take);
          resolve({ samples, sampleRate });
        };
        window.hostPage.host.addEventListener("audio", take);
      }),
    [seconds, skip],
  );

// The amplitudes of the given tones on a sink's monitor, over half a second.
async function onSink(sink, frequencies) {
  const samples = await desktop.record(sink, 0.5);
  return frequencies.map((f) => amplitudeAt(samples, 48000, f));
}

test("the page's browser is marked thisPage, and everything but it holds the tone player and none of the page's sound", async (t) => {
  await desktop.startPlayer(tone);
  await page.goto(`${origin}/host.html`);
  await until("ready", async () => (await page.locator("#status").getAttribute("data-state")) === "ready", 15);
  assert.match(desktop.log("tandel-host"), new RegExp(`sound server backend: ${soundServer === "pipewire" ? "PipeWire" : "PulseAudio"}`));
  assert.equal(await playInPage(pageTone), "running");
  // Both tones are on the default output, so a capture of all of it without
  // exclusions would hold both.
  await until("both tones on the speakers", async () => (await onSink("speakers", [tone.frequency, pageTone])).every((a) => a > 0.1), 15);

  // Exactly one entry is this page's: the browser, which the page leaves out of its rows.
  const apps = await until("an entry marked thisPage", async () => {
    await page.click("#refresh");
    const list = await page.evaluate(() => window.hostPage.host.apps);
    return list.some((app) => app.thisPage === true) && list.some((app) => app.id === tone.id) && list;
  }, 15);
  const own = apps.filter((app) => "thisPage" in app);
  assert.equal(own.length, 1, `entries with thisPage: ${JSON.stringify(apps)}`);
  const [self] = own;
  assert.equal(self.thisPage, true);
  assert.match(`${self.id} ${self.name}`, /chromium/i);
  assert.equal(await page.locator(`tr[data-target="${self.id}"]`).count(), 0, "the browser is not offered");
  assert.match(await page.locator("#hidden-apps").innerText(), new RegExp(`Not offered: ${self.name}`));

  // "Everything but this browser", approved in the dialog, whose text is read off the screen.
  const button = page.locator("#share-but-browser");
  await until("the button enabled", () => button.isEnabled(), 5);
  await button.click();
  let dialogText = null;
  await desktop.answerDialog("Return", { inspect: async (id) => (dialogText = await desktop.windowText(id)) });
  const started = await until("the share", () => page.evaluate(() => window.hostPage.host.format), 15);
  assert.deepEqual(
    { target: started.target, exclude: started.exclude, name: started.name, muted: started.muted, waiting: started.waiting },
    { target: "__system__", exclude: [self.id], name: `All system audio except ${self.name}`, muted: false, waiting: false },
  );
  assert.equal(await button.innerText(), "Stop", "the page knows the share as its own");
  const said = (dialogText ?? "").replace(/\s+/g, " ");
  assert.match(said, new RegExp(`all system audio except\\W+${self.name}\\W+with your listeners`, "i"), `the dialog read: ${said}`);

  const first = await receivedInPage(0.5, 0.25);
  const heard = (frequency) => amplitudeAt(first.samples, first.sampleRate, frequency);
  t.diagnostic(`received: ${tone.frequency} Hz at ${heard(tone.frequency).toFixed(3)}, the page's ${pageTone} Hz at ${heard(pageTone).toExponential(1)}`);
  // Half the tone's amplitude at least: a frame skipped on a busy machine breaks
  // the sine's phase. The page's own sound must stay 35 dB below its level on the speakers.
  assert.ok(heard(tone.frequency) > tone.amplitude / 2, `the tone player at ${heard(tone.frequency)}`);
  assert.ok(heard(pageTone) < 0.005, `the page's own sound at ${heard(pageTone)}`);

  // A stream the browser opens now is left out too.
  assert.equal(await playInPage(laterPageTone), "running");
  await until("the new tone on the speakers", async () => (await onSink("speakers", [laterPageTone]))[0] > 0.1, 15);
  const later = await receivedInPage(0.5, 0);
  const heardLater = (frequency) => amplitudeAt(later.samples, later.sampleRate, frequency);
  t.diagnostic(`then: ${tone.frequency} Hz at ${heardLater(tone.frequency).toFixed(3)}, ${pageTone} Hz at ${heardLater(pageTone).toExponential(1)}, ${laterPageTone} Hz at ${heardLater(laterPageTone).toExponential(1)}`);
  assert.ok(heardLater(tone.frequency) > tone.amplitude / 2, `the tone player at ${heardLater(tone.frequency)}`);
  assert.ok(heardLater(pageTone) < 0.005 && heardLater(laterPageTone) < 0.005,
    `the page's sounds at ${heardLater(pageTone)} and ${heardLater(laterPageTone)}`);
  if (process.env.TANDEL_ARTEFACTS) await page.screenshot({ path: join(process.env.TANDEL_ARTEFACTS, "this-page.png"), fullPage: true });

  await button.click();
  await until("stopped", () => page.evaluate(() => window.hostPage.host.format === null), 10);
  assert.equal(await button.innerText(), "Share everything but this browser");
});
