// A bare WebRTC mesh: one peer connection to every other page, the same
// streams the app sends (constraints, codec order, encodings and Opus
// parameters come from the bench in `cfg`), nothing drawn but the videos.
// The newest page offers to everyone already there; the bench's own
// WebSocket passes the descriptions and candidates on. With `cfg.four` every
// link has the app's four transceivers, as its peers negotiate them.

const params = new URLSearchParams(location.search);
const cfg = JSON.parse(params.get("cfg") ?? "{}");
const grid = /** @type {HTMLElement} */ (document.getElementById("grid"));
/** @type {Map<string, RTCPeerConnection>} */
const pcs = new Map();
/** @type {{mic: MediaStreamTrack | null, video: MediaStreamTrack | null, screenAudio: MediaStreamTrack | null}} */
const local = { mic: null, video: null, screenAudio: null };
let ws = /** @type {WebSocket | null} */ (null);
const ROLE_KINDS = ["audio", "video", "video", "audio"];

function layout() {
  const n = grid.children.length;
  grid.style.setProperty("--cols", String(n <= 1 ? 1 : n <= 4 ? 2 : 3));
}

/** @param {MediaStream} stream */
function show(stream) {
  const v = document.createElement("video");
  v.autoplay = true;
  v.playsInline = true;
  v.muted = true;
  v.srcObject = stream;
  grid.appendChild(v);
  layout();
}

/**
 * The Opus lines the app writes: mono voice with FEC and DTX at its bitrate,
 * stereo screen sound at a music bitrate; in an offer the screen sound's Opus
 * takes a payload type of its own, since both share one bundle.
 * @param {string} sdp @param {boolean} offer
 */
function opus(sdp, offer) {
  const used = new Set([...sdp.matchAll(/\r\nm=\S+ \S+ \S+ ([^\r\n]*)/g)].flatMap((m) => m[1].split(" ")));
  let n = 0;
  return sdp
    .split(/(?=\r\nm=)/)
    .map((sec) => {
      if (!sec.startsWith("\r\nm=audio")) return sec;
      const wanted = n++ === 0 ? cfg.opus : cfg.screenOpus;
      let pt = /\r\na=rtpmap:(\d+) opus\/48000/i.exec(sec)?.[1];
      if (!pt) return sec;
      if (offer && n > 1) {
        const red = /\r\na=rtpmap:(\d+) red\/48000/i.exec(sec)?.[1];
        if (red) sec = sec.replace(new RegExp(`\\r\\na=(rtpmap|fmtp|rtcp-fb):${red} [^\\r\\n]*`, "g"), "").replace(new RegExp(`^(\\r\\nm=[^\\r\\n]*) ${red}\\b`), "$1");
        let free = 96;
        while (used.has(String(free))) free++;
        used.add(String(free));
        sec = sec.replace(new RegExp(`^(\\r\\nm=[^\\r\\n]*) ${pt}\\b`), `$1 ${free}`).replace(new RegExp(`(a=(rtpmap|fmtp|rtcp-fb):)${pt} `, "g"), `$1${free} `);
        pt = String(free);
      }
      return sec.replace(new RegExp(`(\\r\\na=fmtp:${pt} )([^\\r\\n]*)`), (_all, head, rest) => `${head}${rest};${wanted}`);
    })
    .join("");
}

/** @param {RTCRtpSender} sender @param {Record<string, any>} enc */
async function cap(sender, enc) {
  const p = sender.getParameters();
  if (!p.encodings || p.encodings.length === 0) return;
  Object.assign(p.encodings[0], enc);
  await sender.setParameters(p).catch((e) => console.warn("setParameters", e));
}

/** @param {string} id @param {boolean} offerer */
function link(id, offerer) {
  const pc = new RTCPeerConnection({ iceServers: [], bundlePolicy: "max-bundle", rtcpMuxPolicy: "require" });
  pcs.set(id, pc);
  pc.onicecandidate = (e) => e.candidate && send({ to: id, c: e.candidate.toJSON() });
  const remote = new MediaStream();
  let shown = false;
  pc.ontrack = (e) => {
    // of the app's two video roles only the one this profile sends is shown
    if (cfg.four && e.track.kind === "video" && pc.getTransceivers().indexOf(e.transceiver) !== (cfg.display ? 2 : 1)) return;
    remote.addTrack(e.track);
    if (e.track.kind === "video" && !shown) {
      shown = true;
      show(remote);
    }
    if (e.track.kind === "audio") {
      const a = new Audio();
      a.autoplay = true;
      a.srcObject = new MediaStream([e.track]);
    }
  };
  if (offerer && cfg.four) {
    for (const kind of ROLE_KINDS) pc.addTransceiver(kind, { direction: "sendrecv" });
  } else if (offerer) {
    pc.addTransceiver(local.mic ?? "audio", { direction: local.mic ? "sendrecv" : "recvonly" });
    prefer(pc.addTransceiver(local.video ?? "video", { direction: local.video ? "sendrecv" : "recvonly" }));
    if (cfg.display) pc.addTransceiver(local.screenAudio ?? "audio", { direction: local.screenAudio ? "sendrecv" : "recvonly" });
  }
  return pc;
}

/** H.264 as the app prefers it (packetization mode 1) ahead of the rest. @param {RTCRtpTransceiver} t */
function prefer(t) {
  const caps = RTCRtpReceiver.getCapabilities("video");
  if (!caps || !cfg.codec) return;
  const first = caps.codecs.filter((c) => c.mimeType === cfg.codec && (c.sdpFmtpLine ?? "").includes("packetization-mode=1"));
  t.setCodecPreferences([...first, ...caps.codecs.filter((c) => !first.includes(c))]);
}

/** The answering side sends on the transceivers the offer made. @param {RTCPeerConnection} pc */
async function attach(pc) {
  if (cfg.four) return placeFour(pc);
  let audio = 0;
  for (const t of pc.getTransceivers()) {
    const track = t.receiver.track.kind === "video" ? local.video : audio++ === 0 ? local.mic : local.screenAudio;
    t.direction = track ? "sendrecv" : "recvonly";
    if (track) await t.sender.replaceTrack(track);
    if (t.receiver.track.kind === "video") prefer(t);
  }
}

/**
 * The app's link: four transceivers in role order, all "sendrecv", the two
 * video ones with the codec order, each sender with its role's track or none.
 * @param {RTCPeerConnection} pc
 */
async function placeFour(pc) {
  // microphone, camera, screen, screen sound
  const tracks = [local.mic, cfg.display ? null : local.video, cfg.display ? local.video : null, local.screenAudio];
  for (const [i, t] of pc.getTransceivers().slice(0, 4).entries()) {
    t.direction = "sendrecv";
    if (ROLE_KINDS[i] === "video") prefer(t);
    if (tracks[i]) await t.sender.replaceTrack(tracks[i]);
  }
}

/** @param {RTCPeerConnection} pc */
async function tune(pc) {
  for (const s of pc.getSenders()) {
    if (!s.track) continue;
    if (s.track === local.screenAudio) await cap(s, cfg.screenAudioEnc);
    else if (s.track.kind === "audio") await cap(s, cfg.audioEnc);
    else await cap(s, cfg.videoEnc);
  }
}

/** @param {Record<string, any>} msg */
function send(msg) {
  ws?.send(JSON.stringify(msg));
}

/** @param {string} id */
async function offer(id) {
  const pc = link(id, true);
  if (cfg.four) await placeFour(pc);
  const o = await pc.createOffer();
  await pc.setLocalDescription({ type: "offer", sdp: opus(o.sdp ?? "", true) });
  send({ to: id, d: pc.localDescription });
  await tune(pc);
}

/** @param {{from: string, d?: RTCSessionDescriptionInit, c?: RTCIceCandidateInit}} msg */
async function onMessage(msg) {
  if (msg.d?.type === "offer") {
    const pc = link(msg.from, false);
    await pc.setRemoteDescription(msg.d);
    await attach(pc);
    const a = await pc.createAnswer();
    await pc.setLocalDescription({ type: "answer", sdp: opus(a.sdp ?? "", false) });
    send({ to: msg.from, d: pc.localDescription });
    await tune(pc);
  } else if (msg.d?.type === "answer") {
    await pcs.get(msg.from)?.setRemoteDescription(msg.d);
  } else if (msg.c) {
    await pcs.get(msg.from)?.addIceCandidate(msg.c).catch(() => {});
  }
}

async function start() {
  const mic = await navigator.mediaDevices.getUserMedia({ audio: cfg.audio });
  local.mic = mic.getAudioTracks()[0];
  local.mic.contentHint = "speech";
  if (cfg.cam) {
    const cam = await navigator.mediaDevices.getUserMedia({ video: cfg.cam });
    local.video = cam.getVideoTracks()[0];
    local.video.contentHint = "motion";
    show(new MediaStream([local.video]));
  } else if (cfg.display && cfg.shares) {
    const screen = await navigator.mediaDevices.getDisplayMedia(cfg.display);
    local.video = screen.getVideoTracks()[0];
    local.video.contentHint = cfg.screenHint;
    local.screenAudio = screen.getAudioTracks()[0] ?? null;
    if (local.screenAudio) local.screenAudio.contentHint = "music";
  }
  ws = new WebSocket(`${params.get("sig")}?id=${encodeURIComponent(params.get("id") ?? "")}`);
  let q = Promise.resolve();
  ws.onmessage = (e) => {
    const msg = JSON.parse(e.data);
    q = q.then(() => (msg.peers ? Promise.all(msg.peers.map(offer)) : onMessage(msg))).then(
      () => {},
      (err) => console.warn(err),
    );
  };
}

Object.assign(window, { start });
document.documentElement.dataset.ready = "1";
