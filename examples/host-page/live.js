// Sending the shared audio to listener pages over WebRTC: the host page's
// LiveSender offers one RTCPeerConnection to each listener that asks; the
// listener page (listener.js) answers and plays what arrives.
//
// The two pages find each other through a signalling channel: any object with
// send(message) and "message" events whose `data` is a message sent by another
// page. BroadcastSignalling is one for pages of one origin in one browser; a real
// service passes its own (a WebSocket to its server, say) with the same two
// members, and RTC configuration with its STUN and TURN servers.
//
// Messages, plain objects: { type, from, to } and
//   "live"       from the sender when it goes live: listeners answer with "listen"
//   "listen"     from a listener: asks the sender (or every sender) for an offer
//   "offer"      { sdp } from the sender to one listener
//   "answer"     { sdp } from that listener
//   "candidate"  { candidate } either way
//   "bye"        either side ended the connection

export class BroadcastSignalling extends EventTarget {
  constructor(name = "tandel-host-live") {
    super();
    this.channel = new BroadcastChannel(name);
    this.channel.onmessage = (event) => this.dispatchEvent(new MessageEvent("message", { data: event.data }));
  }

  send(message) {
    this.channel.postMessage(message);
  }

  close() {
    this.channel.close();
  }
}

export const newId = () => Math.random().toString(36).slice(2, 10);

// Events: "listeners" when a listener connected or left; detail { count }.
export class LiveSender extends EventTarget {
  constructor(track, stream, signalling, { rtcConfiguration = {} } = {}) {
    super();
    this.id = newId();
    this.track = track;
    this.stream = stream;
    this.signalling = signalling;
    this.rtcConfiguration = rtcConfiguration;
    this.live = false;
    this.peers = new Map(); // listener id → RTCPeerConnection
    this._onSignal = (event) => this._receive(event.data);
    signalling.addEventListener("message", this._onSignal);
  }

  get connectedListeners() {
    return [...this.peers.values()].filter((peer) => peer.connectionState === "connected").length;
  }

  start() {
    this.live = true;
    this.signalling.send({ type: "live", from: this.id });
  }

  stop() {
    this.live = false;
    for (const id of [...this.peers.keys()]) {
      this.signalling.send({ type: "bye", from: this.id, to: id });
      this._drop(id);
    }
  }

  async _receive(message) {
    if (!message || message.from === this.id || (message.to && message.to !== this.id)) return;
    const peer = this.peers.get(message.from);
    switch (message.type) {
      case "listen":
        if (this.live) await this._offer(message.from);
        return;
      case "answer":
        await peer?.setRemoteDescription({ type: "answer", sdp: message.sdp });
        return;
      case "candidate":
        await peer?.addIceCandidate(message.candidate);
        return;
      case "bye":
        this._drop(message.from);
        return;
      default:
    }
  }

  async _offer(listener) {
    this._drop(listener);
    const peer = new RTCPeerConnection(this.rtcConfiguration);
    this.peers.set(listener, peer);
    peer.addTrack(this.track, this.stream);
    peer.onicecandidate = (event) => {
      if (event.candidate) this.signalling.send({ type: "candidate", from: this.id, to: listener, candidate: event.candidate.toJSON() });
    };
    peer.onconnectionstatechange = () => {
      if (peer.connectionState === "failed" || peer.connectionState === "closed") this._drop(listener);
      else this._changed();
    };
    await peer.setLocalDescription(await peer.createOffer());
    this.signalling.send({ type: "offer", from: this.id, to: listener, sdp: peer.localDescription.sdp });
  }

  _drop(listener) {
    const peer = this.peers.get(listener);
    if (!peer) return;
    this.peers.delete(listener);
    peer.close();
    this._changed();
  }

  _changed() {
    this.dispatchEvent(new CustomEvent("listeners", { detail: { count: this.connectedListeners } }));
  }

  close() {
    this.stop();
    this.signalling.removeEventListener("message", this._onSignal);
  }
}

// Asks for Opus in stereo at up to 128 kbit/s (browsers send mono at about 32 by
// default): the listener sets it on its answer's Opus format line.
export function preferStereo(sdp) {
  return sdp.replace(/a=fmtp:(\d+) (.*)\r\n/g, (line, payload, params) => {
    if (!new RegExp(`a=rtpmap:${payload} opus/`, "i").test(sdp)) return line;
    const kept = params.split(";").filter((p) => !/^\s*(stereo|sprop-stereo|maxaveragebitrate)=/.test(p));
    return `a=fmtp:${payload} ${[...kept, "stereo=1", "sprop-stereo=1", "maxaveragebitrate=128000"].join(";")}\r\n`;
  });
}
