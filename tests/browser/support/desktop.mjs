// The private desktop that the host page tests run in: a virtual display with a
// tray, a private sound server, the real tandel-host, a tone player, and static
// HTTP servers for the example folder. Everything lives in one temporary folder
// and ends with stopAll().

import { spawn, execFile } from "node:child_process";
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, rmSync, existsSync, createReadStream, statSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join, extname, normalize } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

export const program = process.env.TANDEL_HOST;
export const player = process.env.TANDEL_TEST_PLAYER;
export const exampleFolder = process.env.TANDEL_EXAMPLE_DIR;

// until(what, check, seconds): polls check() every 50 ms until it gives a truthy value.
export async function until(what, check, seconds = 10) {
  const end = Date.now() + seconds * 1000;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out after ${seconds} s waiting for ${what}`);
    await sleep(50);
  }
}

export function run(file, args, env) {
  return new Promise((resolve) => {
    execFile(file, args, { env, timeout: 10000 }, (error, stdout) => resolve(error ? null : stdout));
  });
}

export class Desktop {
  constructor() {
    this.folder = mkdtempSync(join(tmpdir(), "tandel-page-"));
    this.children = [];
    this.servers = [];
    for (const dir of ["home", "config", "run", "pulse"]) mkdirSync(join(this.folder, dir), { mode: 0o700 });
    writeFileSync(join(this.folder, "client.conf"), "autospawn = no\n");
    this.env = {
      PATH: process.env.PATH,
      LANG: "C.UTF-8",
      HOME: join(this.folder, "home"),
      XDG_CONFIG_HOME: join(this.folder, "config"),
      XDG_RUNTIME_DIR: join(this.folder, "run"),
      PULSE_SERVER: `unix:${join(this.folder, "pulse", "native")}`,
      PULSE_CLIENTCONFIG: join(this.folder, "client.conf"),
      PULSE_RUNTIME_PATH: join(this.folder, "pulse"),
      PULSE_COOKIE: join(this.folder, "pulse", "cookie"),
      // No session bus: the tray icon docks with the XEmbed protocol that trayer speaks.
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(this.folder, "no-bus")}`,
    };
  }

  log(name) {
    const path = join(this.folder, `${name}.log`);
    return existsSync(path) ? readFileSync(path, "utf8") : "";
  }

  // start(name, file, args): a child with its output in <name>.log; stopped by stopAll().
  // With `raw`, standard output is left to the caller.
  start(name, file, args, { env = this.env, stdio, raw = false } = {}) {
    const out = join(this.folder, `${name}.log`);
    const child = spawn(file, args, { env, stdio: stdio ?? ["ignore", "pipe", "pipe"] });
    child.name = name;
    child.output = "";
    const keep = (chunk) => {
      child.output += chunk;
      writeFileSync(out, child.output);
    };
    if (!raw) child.stdout?.setEncoding("utf8").on("data", keep);
    child.stderr?.setEncoding("utf8").on("data", keep);
    child.exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
    child.on("error", (error) => keep(`spawn failed: ${error.message}\n`));
    this.children.push(child);
    return child;
  }

  async stop(child) {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
    const ended = await Promise.race([child.exited, sleep(3000).then(() => null)]);
    if (!ended) child.kill("SIGKILL");
    await child.exited;
    this.children = this.children.filter((c) => c !== child);
  }

  // A virtual display with a number of its own. Xvfb's own choice (-displayfd) goes
  // by the abstract socket alone, which every private network namespace has afresh,
  // so runs at once would all take :0 and share its socket file and compiled keymap.
  // A number given explicitly is held by a lock file in /tmp, which they do share.
  async startDisplay() {
    let display = null;
    for (let n = 99; n < 199 && !display; n++) {
      if (existsSync(`/tmp/.X${n}-lock`)) continue;
      // -noreset: no server reset when the last client leaves, during which a client
      // that connects is refused.
      const xvfb = this.start("xvfb", "Xvfb", [`:${n}`, "-screen", "0", "1280x900x24", "-nolisten", "tcp", "-noreset"]);
      let gone = false;
      xvfb.exited.then(() => (gone = true));
      // Ready once its socket listens here; gone at once if another run holds the number.
      const listening = () => readFileSync("/proc/net/unix", "utf8").includes(` @/tmp/.X11-unix/X${n}\n`);
      await until("Xvfb to listen", () => gone || listening());
      if (!gone && listening()) display = `:${n}`;
      else await this.stop(xvfb);
    }
    if (!display) throw new Error("Xvfb found no free display number");
    this.env.DISPLAY = display;
    await until("the display to answer", () => run("xdpyinfo", [], this.env));
    // A tray that could not open the display ends at once; it is started again.
    for (let attempt = 1; ; attempt++) {
      const trayer = this.start("trayer", "trayer", [
        "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
        "--SetDockType", "true", "--transparent", "false", "--tint", "0xe0e0e0",
      ]);
      let ended = false;
      trayer.exited.then(() => (ended = true));
      await until("trayer to map its window",
        async () => ended || this.xdotool(["search", "--onlyvisible", "--class", "trayer"]), 20);
      if (!ended) return;
      if (attempt === 3) throw new Error(`trayer ended before it mapped its window:\n${trayer.output}`);
      this.children = this.children.filter((c) => c !== trayer);
    }
  }

  xdotool(args) {
    return run("xdotool", args, this.env).then((out) => (out && out.trim() ? out.trim() : null));
  }

  // A sound server with two sinks at 48 kHz: "speakers", the default, where the
  // browser plays, and "players", where the tone player plays. Those named in
  // `pipeSinks` are pipe sinks, timed by a startSinkClock() each, the others by
  // the system clock.
  async startSoundServer({ pipeSinks = [] } = {}) {
    const sink = (name) =>
      pipeSinks.includes(name)
        ? `--load=module-pipe-sink sink_name=${name} file=${join(this.folder, `${name}.fifo`)} format=float32le rate=48000 channels=2`
        : `--load=module-null-sink sink_name=${name} rate=48000 channels=2`;
    this.start("pulseaudio", "pulseaudio", [
      "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
      "--realtime=no", "--high-priority=no",
      `--load=module-native-protocol-unix socket=${join(this.folder, "pulse", "native")} auth-anonymous=1`,
      sink("speakers"),
      sink("players"),
    ]);
    await until("the sound server", () => run("pactl", ["info"], this.env), 10);
    await run("pactl", ["set-default-sink", "speakers"], this.env);
  }

  // The same two sinks on a PipeWire of its own, with its session manager
  // (WirePlumber, without D-Bus: no device monitors, no portal) and its PulseAudio
  // service (pipewire-pulse), which the browser, the tone player and the tools
  // here talk to; the agent finds the daemon and uses its PipeWire backend.
  async startPipeWire() {
    const sink = (name, description, priority) =>
      `{ factory = adapter args = { factory.name = support.null-audio-sink node.name = ${name} ` +
      `node.description = "${description}" media.class = Audio/Sink audio.position = [ FL FR ] ` +
      `audio.rate = 48000 priority.session = ${priority} object.linger = true monitor.channel-volumes = true } }`;
    writeFileSync(join(this.folder, "pipewire.conf"), `
context.properties = { core.daemon = true core.name = pipewire-0 default.clock.rate = 48000
  default.clock.allowed-rates = [ 48000 ] support.dbus = false mem.allow-mlock = false }
context.spa-libs = { audio.convert.* = audioconvert/libspa-audioconvert support.* = support/libspa-support }
context.modules = [
  { name = libpipewire-module-protocol-native } { name = libpipewire-module-profiler }
  { name = libpipewire-module-metadata } { name = libpipewire-module-spa-device-factory }
  { name = libpipewire-module-spa-node-factory } { name = libpipewire-module-client-node }
  { name = libpipewire-module-client-device } { name = libpipewire-module-access }
  { name = libpipewire-module-adapter } { name = libpipewire-module-link-factory }
  { name = libpipewire-module-session-manager }
]
context.objects = [
  { factory = spa-node-factory args = { factory.name = support.node.driver node.name = Dummy-Driver
      node.group = pipewire.dummy priority.driver = 20000 } }
  { factory = spa-node-factory args = { factory.name = support.node.driver node.name = Freewheel-Driver
      priority.driver = 19000 node.group = pipewire.freewheel node.freewheel = true } }
  ${sink("speakers", "Speakers", 2000)}
  ${sink("players", "Players", 1000)}
]
`);
    // WirePlumber 0.4 reads these before its own 90-enable-all.lua.
    const wireplumber = join(this.env.XDG_CONFIG_HOME, "wireplumber");
    mkdirSync(join(wireplumber, "main.lua.d"), { recursive: true });
    mkdirSync(join(wireplumber, "bluetooth.lua.d"), { recursive: true });
    writeFileSync(join(wireplumber, "main.lua.d", "60-tandel-test.lua"),
      'alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\nlibcamera_monitor.enabled = false\n' +
      'default_access.properties["enable-flatpak-portal"] = false\n');
    writeFileSync(join(wireplumber, "bluetooth.lua.d", "60-tandel-test.lua"), "bluez_monitor.enabled = false\n");
    mkdirSync(join(this.folder, "state"), { mode: 0o700 });
    Object.assign(this.env, {
      PIPEWIRE_RUNTIME_DIR: this.env.XDG_RUNTIME_DIR,
      XDG_STATE_HOME: join(this.folder, "state"),
      PULSE_SERVER: `unix:${join(this.env.XDG_RUNTIME_DIR, "pulse", "native")}`,
    });
    const daemonEnv = { ...this.env };
    for (const name of ["PULSE_SERVER", "PULSE_RUNTIME_PATH", "PULSE_COOKIE", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY"]) delete daemonEnv[name];
    this.start("pipewire", "pipewire", ["-c", join(this.folder, "pipewire.conf")], { env: daemonEnv });
    await until("PipeWire", () => existsSync(join(this.env.XDG_RUNTIME_DIR, "pipewire-0")), 10);
    this.start("wireplumber", "wireplumber", [], { env: daemonEnv });
    await until("the default sink", async () => (await run("pw-metadata", ["-n", "default", "0", "default.audio.sink"], this.env))?.includes('"speakers"'), 15);
    this.start("pipewire-pulse", "pipewire-pulse", [], { env: daemonEnv });
    await until("pipewire-pulse", () => run("pactl", ["info"], this.env), 10);
  }

  // The clock of a pipe sink: it reads the sink's audio at 48 kHz `ppm` fast (or
  // slow, when negative) against the system clock. clock.setPpm(n) changes it and
  // resolves to the offset actually read over the part that ended.
  startSinkClock(sink, ppm) {
    const clock = this.start(`${sink}-clock`, process.execPath, [
      new URL("./pipe-clock.mjs", import.meta.url).pathname, join(this.folder, `${sink}.fifo`), "48000", "2", String(ppm),
    ], { stdio: ["pipe", "pipe", "pipe"] });
    clock.setPpm = async (next) => {
      const count = clock.output.split("segment ").length;
      clock.stdin.write(`ppm ${next}\n`);
      await until("the clock's segment", () => clock.output.split("segment ").length > count);
      return Number(clock.output.trim().split("\n").at(-1).split(" ")[2]);
    };
    return clock;
  }

  // The agent with its settings; `settings` is the JSON object of com.tandel.host.json.
  async startAgent(settings) {
    writeFileSync(join(this.env.XDG_CONFIG_HOME, "com.tandel.host.json"), JSON.stringify(settings));
    const env = { ...this.env, QT_QPA_PLATFORM: this.env.DISPLAY ? "xcb" : "offscreen" };
    this.agent = this.start("tandel-host", program, [], { env });
    return this.agent;
  }

  // The tone player: a sine tone on the "players" sink (or `sink`), under its own name.
  async startPlayer({ name = "Tone Player", id = "org.example.tone", frequency = 440, amplitude = 0.5, sink = "players" } = {}) {
    const child = this.start("player", player, [
      "--name", name, "--id", id, "--freq", String(frequency), "--amp", String(amplitude), "--sink", sink,
    ], { stdio: ["pipe", "pipe", "pipe"] });
    await until("the player's streams", () => child.output.includes("streams"));
    return child;
  }

  // The consent dialog: a visible window of the agent titled "Tandel Host" that
  // is not the tray icon; answered with a real key press once it takes one.
  // `inspect(id)` is awaited first, while the dialog is open.
  async answerDialog(key = "Return", { inspect } = {}) {
    const pid = String(this.agent.pid);
    const dialog = await until("the consent dialog", async () => {
      const ids = await this.xdotool(["search", "--all", "--onlyvisible", "--pid", pid, "--name", "^Tandel Host$"]);
      for (const id of ids?.split("\n") ?? []) {
        const geometry = await this.xdotool(["getwindowgeometry", "--shell", id]);
        const width = Number(/WIDTH=(\d+)/.exec(geometry ?? "")?.[1] ?? 0);
        if (width > 64) return id;
      }
      return null;
    }, 15);
    // The dialog takes the focus when it opens; the key goes to the focused window.
    try {
      await until("the dialog to have the focus", async () => (await this.xdotool(["getwindowfocus"])) === dialog, 5);
    } catch (e) {
      const focus = await this.xdotool(["getwindowfocus"]);
      const name = await this.xdotool(["getwindowname", focus ?? "0"]);
      const pid = await this.xdotool(["getwindowpid", focus ?? "0"]);
      const all = await this.xdotool(["search", "--pid", String(this.agent.pid)]);
      throw new Error(`${e.message}: focus on ${focus} "${name}" pid ${pid}, dialog ${dialog}, agent ${this.agent.pid} windows ${all}`);
    }
    await inspect?.(dialog);
    // The dialog takes no answer in its first second on screen, and a key pressed in
    // it before then starts that wait anew: the key goes once the wait is over, and
    // once more after a longer pause while the dialog stays open (a slow machine).
    const open = async () => (await this.xdotool(["search", "--all", "--onlyvisible", "--pid", pid, "--name", "^Tandel Host$"]))?.split("\n").includes(dialog);
    for (let attempt = 0; attempt < 3; attempt++) {
      await sleep(1200);
      if (!(await open())) return dialog;
      await this.xdotool(["key", key]);
      const closed = await until("the dialog to close", async () => !(await open()), 2).then(() => true, () => false);
      if (closed) return dialog;
    }
    throw new Error(`the consent dialog ${dialog} took no ${key}`);
  }

  // The text in a window, read off the screen by OCR (ImageMagick and tesseract).
  async windowText(id) {
    const shot = join(this.folder, `window-${id}.png`);
    if ((await run("import", ["-window", id, "-resize", "300%", "-colorspace", "Gray", shot], this.env)) === null) return null;
    return run("tesseract", [shot, "-"], { ...this.env, OMP_THREAD_LIMIT: "1" });
  }

  // Records `seconds` of the monitor of a sink as mono 32-bit float at 48 kHz.
  async record(sink, seconds) {
    const child = this.start("parec", "parec", [
      "-d", `${sink}.monitor`, "--format=float32le", "--rate=48000", "--channels=1", "--latency-msec=20", "--raw",
    ], { raw: true });
    const chunks = [];
    child.stdout.on("data", (chunk) => chunks.push(chunk));
    await sleep(seconds * 1000);
    await this.stop(child);
    const bytes = Buffer.concat(chunks);
    const copy = new Uint8Array(bytes.byteLength - (bytes.byteLength % 4));
    copy.set(bytes.subarray(0, copy.byteLength));
    return new Float32Array(copy.buffer);
  }

  // A static HTTP server for `folder` on 127.0.0.1:<port>; the browser reaches it as localhost.
  async serve(folder, port) {
    const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".json": "application/json" };
    const server = createServer((request, response) => {
      const path = normalize(decodeURIComponent(new URL(request.url, "http://x").pathname)).replace(/^(\.\.[/\\])+/, "");
      const file = join(folder, path.endsWith("/") ? join(path, "index.html") : path);
      if (!file.startsWith(folder) || !existsSync(file) || !statSync(file).isFile()) {
        response.writeHead(404).end("not found");
        return;
      }
      response.writeHead(200, { "Content-Type": types[extname(file)] ?? "application/octet-stream", "Cache-Control": "no-store" });
      createReadStream(file).pipe(response);
    });
    await new Promise((resolve, reject) => server.once("error", reject).listen(port, "127.0.0.1", resolve));
    this.servers.push(server);
    return server;
  }

  async stopAll() {
    for (const child of [...this.children].reverse()) await this.stop(child);
    for (const server of this.servers) server.close();
    if (process.env.TANDEL_KEEP_LOGS) console.log(`logs in ${this.folder}`);
    else rmSync(this.folder, { recursive: true, force: true });
  }

  // The last lines of every log, for a failure's message.
  logs() {
    return this.children
      .map((child) => `--- ${child.name}\n${child.output.split("\n").slice(-20).join("\n")}`)
      .join("\n");
  }
}
