// The example host page in Debian's Chromium against the real tandel-host, its
// tray and a private sound server, under a virtual display: the page lists a tone
// player, shares it after a key press in the consent dialog, receives the tone at
// its rate, level and pitch, plays it (heard on the speakers' monitor), ends it
// with Stop, and a page of an origin that is not allowed cannot connect and says so.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { join } from "node:path";
import { chromium } from "playwright-core";

import { Desktop, exampleFolder, until } from "./support/desktop.mjs";
import { toneOf } from "./support/tone.mjs";

const origin = "http://localhost:8787";
const otherOrigin = "http://localhost:8788";
const tone = { name: "Tone Player", id: "org.example.tone", frequency: 440, amplitude: 0.5 };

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
  await desktop.startSoundServer();
  await desktop.serve(exampleFolder, 8787);
  await desktop.serve(exampleFolder, 8788);
  await desktop.startAgent({
    AllowedOrigins: [origin],
    HostPageURL: `${origin}/host.html`,
    UpdateCheckURL: `${origin}/version.json`,
  });
  const executablePath = execFileSync("bash", ["-c", "command -v chromium"], { encoding: "utf8" }).trim();
  browser = await chromium.launchPersistentContext(mkdtempSync(join(desktop.folder, "chromium-")), {
    executablePath,
    headless: false,
    env: desktop.env,
    viewport: { width: 1000, height: 800 },
    args: [
      "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--password-store=basic",
    ],
  });
  page = browser.pages()[0] ?? (await browser.newPage());
}

after(async () => {
  await browser?.close();
  await desktop?.stopAll();
});

const text = (selector) => page.locator(selector).innerText();
const stats = () => page.evaluate(() => ({ ...window.hostPage.stats }));

test("the served folder holds every page the menu opens, and the version file the update check reads", async () => {
  for (const name of ["index.html", "host.html", "terms.html", "privacy.html"]) {
    const response = await page.goto(`${origin}/${name}`);
    assert.equal(response.status(), 200, name);
  }
  const version = await (await page.goto(`${origin}/version.json`)).json();
  assert.equal(typeof version.host, "string");
  await until("the agent's update check", () => /update check: this is .*, the site offers /.test(desktop.log("tandel-host")), 15);
  assert.match(desktop.log("tandel-host"), new RegExp(`the site offers ${version.host.replaceAll(".", "\\.")}`));
});

test("shares the tone player after a key press in the dialog, receives and plays the tone, and Stop ends it", async (t) => {
  await desktop.startPlayer(tone);
  await page.goto(`${origin}/host.html`);
  await until("ready", async () => (await page.locator("#status").getAttribute("data-state")) === "ready", 15);
  assert.match(await text("#status"), /^Connected to Tandel Host \d/);

  // The list is live: the player appears with its playing state.
  const row = page.locator(`tr[data-target="${tone.id}"]`);
  await until("the player in the list", async () => {
    await page.click("#refresh");
    return (await row.count()) === 1 && (await row.getAttribute("data-playing")) === "true";
  }, 10);
  assert.equal(await row.locator("td").first().innerText(), tone.name);

  await row.locator("button.share").click();
  await desktop.answerDialog("Return");
  await until("the format", async () => (await page.locator("#format").getAttribute("data-sample-rate")) !== null, 15);
  assert.match(await text("#format"), new RegExp(`^${tone.name}: 48\\.0 kHz`));
  assert.equal(await row.locator("button.share").innerText(), "Stop");

  // Rate, level and pitch of what arrives, measured in the page.
  await until("two seconds of audio", async () => (await stats()).framesReceived > 2 * 48000, 15);
  const received = await stats();
  assert.ok(Math.abs(received.measuredRate - 48000) < 48000 * 0.05, `received at ${received.measuredRate} frames/s`);
  assert.ok(Math.abs(received.rms - tone.amplitude / Math.SQRT2) < 0.05, `level ${received.rms}`);
  await page.evaluate(`window.toneOf = ${toneOf.toString()}`);
  const heardInPage = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const parts = [];
        let frames = 0;
        const take = (event) => {
          const { samples, channels } = event.detail;
          const mono = new Float32Array(samples.length / channels);
          for (let i = 0; i < mono.length; i++) mono[i] = samples[i * channels];
          parts.push(mono);
          frames += mono.length;
          if (frames < 24000) return;
          window.hostPage.host.removeEventListener("audio", take);
          const all = new Float32Array(frames);
          let at = 0;
          for (const part of parts) all.set(part, (at += part.length) - part.length);
          resolve(window.toneOf(all, event.detail.sampleRate));
        };
        window.hostPage.host.addEventListener("audio", take);
      }),
  );
  assert.ok(Math.abs(heardInPage.frequency - tone.frequency) <= 2, `pitch in the page ${heardInPage.frequency} Hz`);

  // The page plays it: the tone is on the speakers' monitor, where only the browser plays.
  await until("playback", async () => (await stats()).playing, 10);
  assert.match(await text("#playback"), /^playing, \d+ ms buffered, \d+ underruns?, \d+ overflows?/);
  const heard = toneOf(await desktop.record("speakers", 1.5), 48000);
  assert.ok(Math.abs(heard.frequency - tone.frequency) <= 2, `pitch on the speakers ${heard.frequency} Hz`);
  assert.ok(heard.rms > 0.1, `level on the speakers ${heard.rms}`);
  const played = await stats();
  t.diagnostic(
    `received ${received.measuredRate.toFixed(0)} frames/s, RMS ${received.rms.toFixed(3)}, ` +
      `${heardInPage.frequency} Hz in the page; heard ${heard.frequency} Hz at RMS ${heard.rms.toFixed(3)}; ` +
      `${played.underruns} underruns, ${played.overflows} overflows, ${played.bufferedMs.toFixed(0)} ms buffered`,
  );
  if (process.env.TANDEL_ARTEFACTS) await page.screenshot({ path: join(process.env.TANDEL_ARTEFACTS, "sharing.png"), fullPage: true });

  // Stop ends the frames.
  await row.locator("button.share").click();
  await until("stopped", () => page.evaluate(() => window.hostPage.host.format === null), 10);
  assert.equal(await text("#format"), "Nothing is shared.");
  const atStop = (await stats()).framesReceived;
  await new Promise((resolve) => setTimeout(resolve, 600));
  assert.equal((await stats()).framesReceived, atStop, "no frames after Stop");
  assert.equal(await row.locator("button.share").innerText(), "Share");

  // With "muteApp" the player is silent on its own sink while shared (approved on
  // this connection already: no dialog), and audible again after Stop.
  await page.check("#mute-app");
  await row.locator("button.share").click();
  await until("the muted share", async () => /muted on this computer/.test(await text("#format")), 10);
  await until("audio again", async () => (await stats()).rms > 0.2, 10);
  const muted = toneOf(await desktop.record("players", 0.5), 48000);
  assert.ok(muted.rms < 0.01, `the player is still heard on its sink at RMS ${muted.rms}`);
  await row.locator("button.share").click();
  await until("stopped", () => page.evaluate(() => window.hostPage.host.format === null), 10);
  await until("the player heard again", async () => toneOf(await desktop.record("players", 0.3), 48000).rms > 0.2, 10);

  // Its own browser is now in the agent's list; the page does not offer it.
  await page.click("#refresh");
  await until("the browser hidden", async () => /Chromium/.test(await text("#hidden-apps").catch(() => "")), 10);
});

test("a page of an origin that is not allowed cannot connect and names the likely causes", async () => {
  const other = await browser.newPage();
  await other.goto(`${otherOrigin}/host.html`);
  await until("retrying", async () => (await other.locator("#status").getAttribute("data-state")) === "retrying", 15);
  assert.match(await other.locator("#status").innerText(), /Tandel Host is not reachable at ws:\/\/127\.0\.0\.1:47800/);
  assert.equal(await other.locator("#causes").isVisible(), true);
  assert.match(await other.locator("#causes").innerText(), /origin is not allowed/);
  assert.equal(await other.locator("#origin").innerText(), otherOrigin);
  if (process.env.TANDEL_ARTEFACTS) await other.screenshot({ path: join(process.env.TANDEL_ARTEFACTS, "refused.png"), fullPage: true });
  assert.match(desktop.log("tandel-host"), /rejected connection from origin 'http:\/\/localhost:8788'/);
  await other.close();
});
