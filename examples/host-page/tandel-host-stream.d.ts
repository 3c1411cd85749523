// Types of tandel-host-stream.js.

import type { TandelHostClient } from "./tandel-host-client.js";

export declare const DEFAULT_TARGET_MS: 40;

export interface MediaStreamOptions {
  /** The fill to hold, in ms (default 40; at least 1.5 chunks when chunks are longer). */
  targetMs?: number;
  /** The ring's room before an overrun drops the oldest audio (default 3 × targetMs). */
  maxMs?: number;
  /** Where tandel-host-stream-worklet.js is served, when not beside the module. */
  moduleURL?: string | URL;
}

export interface StreamState {
  playing: boolean;
  /** The capture's rate and channels; 0 while nothing is shared. */
  sampleRate: number;
  channels: number;
  contextRate: number;
  /** The context's time when the state was taken. */
  contextTime: number;
  fillMs: number;
  /** The fill the loop holds near targetMs. */
  smoothedFillMs: number;
  targetMs: number;
  /** The fill beyond which an overrun drops the oldest audio. */
  capacityMs: number;
  /** The most buffered since the last update. */
  peakFillMs: number;
  /** The capture's clock against the context's, positive when the capture runs fast. */
  driftPpm: number;
  /** The rate bend applied now. */
  correctionPpm: number;
  underruns: number;
  overruns: number;
  framesIn: number;
  framesOut: number;
}

export declare class HostAudioStream extends EventTarget {
  constructor(client: TandelHostClient, audioContext: AudioContext, options?: MediaStreamOptions);
  readonly client: TandelHostClient;
  readonly context: AudioContext;
  readonly node: AudioWorkletNode;
  readonly destination: MediaStreamAudioDestinationNode;
  /** One audio track: the shared audio, or silence. */
  readonly stream: MediaStream;
  readonly track: MediaStreamTrack;
  /** Updated about ten times a second, each time with a "state" event. */
  readonly state: StreamState;
  close(): void;
}

export declare function createMediaStream(
  client: TandelHostClient,
  audioContext: AudioContext,
  options?: MediaStreamOptions,
): Promise<HostAudioStream>;
