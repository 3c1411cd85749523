// Types of tandel-host-client.js.

export declare const DEFAULT_URL: "ws://127.0.0.1:47800";
export declare const SYSTEM_TARGET: "__system__";

export type ClientState = "idle" | "connecting" | "open" | "ready" | "retrying" | "closed";

export interface ClientOptions {
  /** The agent's address; DEFAULT_URL unless given. */
  url?: string;
  /** The WebSocket constructor to use; the browser's unless given. */
  WebSocket?: new (url: string) => WebSocket;
  /** Open again after the connection ended (default true). */
  reconnect?: boolean;
  /** Backoff between attempts: 500 ms doubling up to 10 s unless given. */
  minDelayMs?: number;
  maxDelayMs?: number;
}

export interface CloseInfo {
  code: number;
  reason: string;
  /** Whether the socket that ended had opened. */
  opened: boolean;
}

export interface App {
  id: string;
  name: string;
  playing: boolean;
  /** true on the application the page itself runs in; absent otherwise. */
  thisPage?: true;
}

/** What "start" asks for: an app id, several (captured together), or SYSTEM_TARGET. */
export type Target = string | string[];

/** The fields of a "started" message. */
export interface Format {
  sampleRate: number;
  channels: number;
  /** The target as the agent understood it: one id, several, or "__system__". */
  target: Target;
  /** The applications left out of all system audio; present only when there are some. */
  exclude?: string[];
  name: string;
  muted: boolean;
  device: string;
  deviceChannels: number;
  firstChannel: number;
  exact: boolean;
  waiting: boolean;
}

export interface ClientEventMap {
  state: CustomEvent<{ state: ClientState; previous: ClientState; retries: number; retryInMs: number; close: CloseInfo | null }>;
  hello: CustomEvent<{ version: number; app: string }>;
  apps: CustomEvent<{ apps: App[] }>;
  started: CustomEvent<Format & { requested: boolean }>;
  stopped: CustomEvent<Record<string, never>>;
  error: CustomEvent<{ message: string; forThisPage: boolean }>;
  message: CustomEvent<{ type: string; [key: string]: unknown }>;
  audio: CustomEvent<{ samples: Float32Array; channels: number; sampleRate: number; frames: number }>;
}

export declare class TandelHostClient extends EventTarget {
  constructor(options?: ClientOptions);
  readonly url: string;
  reconnect: boolean;
  minDelayMs: number;
  maxDelayMs: number;
  readonly state: ClientState;
  readonly isReady: boolean;
  /** Attempts scheduled since a connection last opened. */
  readonly retries: number;
  /** "app" of the last "hello". */
  readonly agentVersion: string | null;
  readonly apps: App[];
  /** The last "started", until "stopped" or the connection ends. */
  readonly format: Format | null;
  /** The target of this page's start in force, if any, as it was sent. */
  readonly requestedTarget: Target | null;
  /** The applications that start leaves out of all system audio. */
  readonly requestedExclude: string[];
  readonly lastClose: CloseInfo | null;
  readonly framesReceived: number;
  readonly chunksWithoutFormat: number;

  connect(): void;
  close(): void;
  send(message: object): boolean;
  list(): boolean;
  start(target: Target, options?: { muteApp?: boolean; firstChannel?: number; exclude?: string[] }): boolean;
  /** Whether this page's start in force is for `target` less `exclude`, compared as sets. */
  isRequested(target: Target, exclude?: string[]): boolean;
  stop(): boolean;

  addEventListener<K extends keyof ClientEventMap>(type: K, listener: (event: ClientEventMap[K]) => void, options?: boolean | AddEventListenerOptions): void;
  addEventListener(type: string, listener: EventListenerOrEventListenerObject | null, options?: boolean | AddEventListenerOptions): void;
  removeEventListener<K extends keyof ClientEventMap>(type: K, listener: (event: ClientEventMap[K]) => void, options?: boolean | EventListenerOptions): void;
  removeEventListener(type: string, listener: EventListenerOrEventListenerObject | null, options?: boolean | EventListenerOptions): void;
}
