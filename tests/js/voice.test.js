import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { installStorage } from "./lib/stub-storage.js";

installStorage();
const { settings, PROFILES, DEFAULTS } = await import("../../public/js/settings.js");
const voice = await import("../../public/js/voice.js");
const stage = await import("../../public/js/stage.js");
const { camKbps, screenKbps, cameraConstraints, applyCamAdjust, CAM_ADJUST, mungeSdp, mergeFmtp, splitOpusTypes, videoCodecOrder } = voice;

/** Runs fn with some settings changed, restoring them afterwards. */
async function withSettings(patch, fn) {
  const old = Object.fromEntries(Object.keys(patch).map((k) => [k, settings[k]]));
  Object.assign(settings, patch);
  try {
    return await fn();
  } finally {
    Object.assign(settings, old);
  }
}

describe("bitrate caps", () => {
  test("camera caps for every offered height and frame rate", () => {
    const table = {
      360: [289, 420, 508, 630],
      540: [578, 840, 1015, 1260],
      720: [1073, 1560, 1885, 2340],
      1080: [2145, 3120, 3770, 4680],
      1440: [3465, 5040, 6090, 7560],
    };
    for (const [res, caps] of Object.entries(table)) {
      [15, 24, 30, 60].forEach((fps, i) => assert.equal(camKbps({ camRes: Number(res), camFps: fps }), caps[i], `${res}@${fps}`));
    }
    assert.equal(camKbps({ camRes: 480, camFps: 24 }), 840, "unknown height uses 700 as its base");
  });

  test("screen caps", () => {
    const table = { 720: [1200, 1800, 2640], 1080: [2500, 3750, 5500], 1440: [4200, 6300, 9240] };
    for (const [res, caps] of Object.entries(table)) {
      [15, 30, 60].forEach((fps, i) => assert.equal(screenKbps({ screenRes: Number(res), screenFps: fps }), caps[i]));
    }
    assert.equal(screenKbps({ screenRes: 900, screenFps: 10 }), 2500);
    assert.equal(screenKbps({ screenRes: "__proto__", screenFps: 10 }), 2500);
  });

  test("profiles", () => {
    const rows = [
      [PROFILES.saver, 289, 1200],
      [PROFILES.balanced, 840, 2500],
      [PROFILES.quality, 1885, 3750],
      [DEFAULTS.custom, 3770, 6300],
    ];
    for (const [q, cam, screen] of rows) {
      assert.equal(camKbps(q), cam);
      assert.equal(screenKbps(q), screen);
    }
  });
});

describe("camera", () => {
  test("constraints from the settings, overrides, and blur that overrides cannot turn off", async () => {
    await withSettings({ camId: "", camRes: 720, camFps: 30, camBlur: false }, () => {
      assert.deepEqual(cameraConstraints(), {
        width: { ideal: 1280 },
        height: { ideal: 720 },
        aspectRatio: { ideal: 16 / 9 },
        frameRate: { ideal: 30, max: 30 },
      });
    });
    for (const [res, width] of [[360, 640], [540, 960], [1080, 1920], [1440, 2560]]) {
      await withSettings({ camRes: res }, () => assert.equal(cameraConstraints().width.ideal, width));
    }
    await withSettings({ camId: "cam-2", camBlur: true }, () => {
      const c = cameraConstraints({ deviceId: { exact: "other" }, backgroundBlur: false, width: { ideal: 10 } });
      assert.deepEqual(c.deviceId, { exact: "other" });
      assert.deepEqual(c.width, { ideal: 10 });
      assert.equal(c.backgroundBlur, true);
      assert.deepEqual(Object.keys(c), ["deviceId", "width", "height", "aspectRatio", "frameRate", "backgroundBlur"]);
    });
    const odd = cameraConstraints(JSON.parse('{"__proto__": {"x": 1}}'));
    assert.equal(Object.getPrototypeOf(odd), Object.prototype, "an override named __proto__ stays a plain key");
  });

  test("adjustments are clamped to the track's capabilities and applied in one call", async () => {
    const calls = [];
    const track = {
      getCapabilities: () => ({ brightness: { min: 0, max: 100 }, zoom: { min: 1, max: 4 }, backgroundBlur: [false, true] }),
      applyConstraints: async (c) => calls.push(c),
    };
    await withSettings({ camAdjust: { brightness: 150, zoom: 2, contrast: 50, sharpness: "7" }, camBlur: true }, () => applyCamAdjust(track));
    assert.deepEqual(calls, [{ advanced: [{ brightness: 100 }, { zoom: 2 }, { backgroundBlur: true }] }]);

    calls.length = 0;
    const bare = { getCapabilities: () => ({}), applyConstraints: async (c) => calls.push(c) };
    await withSettings({ camAdjust: { brightness: 1 }, camBlur: true }, () => applyCamAdjust(bare));
    assert.equal(calls.length, 0, "nothing to apply, nothing applied");

    const refusing = { getCapabilities: () => ({ zoom: { min: 1, max: 2 } }), applyConstraints: async () => { throw new Error("no"); } };
    await withSettings({ camAdjust: { zoom: 0 } }, () => applyCamAdjust(refusing));
    const blind = { applyConstraints: async (c) => calls.push(c) };
    await withSettings({ camAdjust: { zoom: 2 } }, () => applyCamAdjust(blind));
    assert.equal(calls.length, 0);
    assert.deepEqual(CAM_ADJUST, ["brightness", "contrast", "saturation", "sharpness", "exposureCompensation", "zoom"]);
  });
});

describe("session description", () => {
  const head = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1 2 3";
  const audio = (mid, extra = "") => `\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\na=mid:${mid}\r\na=rtpmap:111 OPUS/48000/2${extra}\r\na=rtpmap:0 PCMU/8000`;
  const video = "\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\na=rtpmap:96 VP8/90000";

  test("microphone and screen sound get their Opus parameters", async () => {
    await withSettings({ audioKbps: 24 }, () => {
      const sdp = head + audio(0, "\r\na=fmtp:111 minptime=10; useinbandfec=1") + video + audio(3) + "\r\n";
      const out = mungeSdp(sdp);
      assert.match(out, /\r\na=fmtp:111 minptime=10;useinbandfec=1;usedtx=1;stereo=0;maxaveragebitrate=24000\r\n/);
      assert.match(out, /a=mid:3\r\na=rtpmap:111 OPUS\/48000\/2\r\na=fmtp:111 useinbandfec=1;usedtx=0;stereo=1;sprop-stereo=1;cbr=0;maxplaybackrate=48000;maxaveragebitrate=160000\r\n/);
      assert.ok(out.startsWith(head + "\r\nm=audio"));
      assert.ok(out.includes(video));
    });
  });

  test("sections without Opus and line-feed-only descriptions stay unchanged", () => {
    const noOpus = head + "\r\nm=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=rtpmap:0 PCMU/8000" + video + "\r\n";
    assert.equal(mungeSdp(noOpus), noOpus);
    const lf = (head + audio(0) + "\n").replaceAll("\r\n", "\n");
    assert.equal(mungeSdp(lf), lf);
  });

  test("the screen sound's Opus gets a payload type of its own in an offer, without redundancy", async () => {
    const section = (mid) =>
      `\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111 63 0\r\na=mid:${mid}\r\na=rtpmap:111 opus/48000/2\r\na=rtcp-fb:111 transport-cc` +
      "\r\na=fmtp:111 minptime=10;useinbandfec=1\r\na=rtpmap:63 red/48000/2\r\na=fmtp:63 111/111\r\na=rtpmap:0 PCMU/8000";
    const busy = "\r\nm=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=mid:1\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:97 rtx/90000";
    const offer = head + section(0) + busy + section(3) + "\r\n";
    const out = splitOpusTypes(offer);
    assert.ok(out.startsWith(head + section(0) + busy), "the voice section and the rest stay as they were");
    assert.equal(
      out.slice((head + section(0) + busy).length),
      "\r\nm=audio 9 UDP/TLS/RTP/SAVPF 98 0\r\na=mid:3\r\na=rtpmap:98 opus/48000/2\r\na=rtcp-fb:98 transport-cc" +
        "\r\na=fmtp:98 minptime=10;useinbandfec=1\r\na=rtpmap:0 PCMU/8000\r\n",
    );
    await withSettings({ audioKbps: 24 }, () => {
      const munged = mungeSdp(out);
      assert.match(munged, /a=fmtp:111 minptime=10;useinbandfec=1;usedtx=1;stereo=0;maxaveragebitrate=24000\r\n/);
      assert.match(munged, /a=fmtp:98 minptime=10;useinbandfec=1;usedtx=0;stereo=1;sprop-stereo=1;cbr=0;maxplaybackrate=48000;maxaveragebitrate=160000\r\n/);
    });
    // already apart (a later offer on the same link), a single audio section, or no Opus: unchanged
    for (const sdp of [splitOpusTypes(offer), head + section(0) + busy + "\r\n", head + busy + "\r\n"]) assert.equal(splitOpusTypes(sdp), sdp);
  });

  test("merging format parameters", () => {
    assert.equal(mergeFmtp(" a=1 ;b; ;c=2=3;=4", [["b", 5], ["d", 0]]), "a=1;b=5;c=2;d=0");
    assert.equal(mergeFmtp("", [["x", 1]]), "x=1");
  });
});

describe("codec order", () => {
  const caps = [
    { mimeType: "video/VP8" },
    { mimeType: "video/rtx", sdpFmtpLine: "apt=96" },
    { mimeType: "video/H264", sdpFmtpLine: "level-asymmetry-allowed=1;packetization-mode=0" },
    { mimeType: "video/AV1" },
    { mimeType: "video/H264", sdpFmtpLine: "level-asymmetry-allowed=1;packetization-mode=1" },
    { mimeType: "video/VP9" },
    { mimeType: "video/red" },
    { mimeType: "video/ulpfec" },
  ];
  const names = (list) => list.map((c) => `${c.mimeType.slice(6)}${c.sdpFmtpLine?.includes("mode=1") ? "/1" : c.mimeType.endsWith("H264") ? "/0" : ""}`);

  test("each preferred codec first, hardware-friendly H.264 ahead of the rest", () => {
    assert.deepEqual(names(videoCodecOrder(caps, "vp9")), ["VP9", "H264/1", "H264/0", "VP8", "AV1", "rtx", "red", "ulpfec"]);
    assert.deepEqual(names(videoCodecOrder(caps, "auto")), ["H264/1", "H264/0", "VP8", "VP9", "AV1", "rtx", "red", "ulpfec"]);
    assert.deepEqual(names(videoCodecOrder(caps, "av1")), ["AV1", "H264/1", "H264/0", "VP8", "VP9", "rtx", "red", "ulpfec"]);
    assert.deepEqual(videoCodecOrder(caps, "bogus"), videoCodecOrder(caps, "h264"));
    assert.deepEqual(videoCodecOrder(caps, "__proto__"), videoCodecOrder(caps, "h264"));
  });
});

describe("stage geometry and pointers", () => {
  const { wheelZoom, clampZoom, contentBox, readPointer } = stage;

  test("wheel zoom keeps the point under the cursor and stays within 1 to 6", () => {
    assert.equal(wheelZoom(null, false, 50, 50, 400, 300), null, "zooming out at scale 1 changes nothing");
    let z = null;
    for (let i = 0; i < 6; i++) z = wheelZoom(z, true, 100, 80, 400, 300);
    assert.ok(Math.abs(z.s - 1.18 ** 6) < 1e-9);
    // the picture point under the cursor is the same before and after
    const before = wheelZoom(null, true, 100, 80, 400, 300);
    const after = wheelZoom(before, true, 100, 80, 400, 300);
    assert.ok(Math.abs((100 - before.x) / before.s - (100 - after.x) / after.s) < 1e-9);
    for (let i = 0; i < 20; i++) z = wheelZoom(z, true, 0, 0, 400, 300);
    assert.equal(z.s, 6);
    assert.deepEqual(clampZoom({ s: 2, x: 50, y: -900 }, 400, 300), { s: 2, x: 0, y: -300 });
  });

  test("picture box fitted into the element", () => {
    assert.deepEqual(contentBox({ width: 400, height: 400 }, 1600, 900), { left: 0, top: 87.5, width: 400, height: 225 });
    assert.deepEqual(contentBox({ width: 400, height: 300 }, 0, 0), { left: 0, top: 0, width: 400, height: 300 });
  });

  test("received pointer checks", () => {
    const cases = [
      [{ s: "a", x: 0.5, y: 0.25 }, { s: "a", x: 0.5, y: 0.25, click: false }],
      [{ s: "a", x: "0.5", y: "1", c: 1 }, { s: "a", x: 0.5, y: 1, click: true }],
      [{ s: "a", x: -1, y: 0 }, { s: "a", x: -1, y: 0, click: false }],
      [{ s: "a", x: 0.1, y: 0.1, c: false }, { s: "a", x: 0.1, y: 0.1, click: false }],
      [{ s: "a", x: 0.1, y: 0.1, c: "" }, { s: "a", x: 0.1, y: 0.1, click: false }],
      [{ s: "a", x: 1.5, y: 0 }, null],
      [{ s: "a", x: 0, y: -2 }, null],
      [{ s: "a", x: "left", y: 0 }, null],
      [{ s: "a", x: "", y: 0 }, null],
      [{ s: "a", x: Infinity, y: 0 }, null],
      [{ s: "a", x: [0.5], y: 0 }, null],
      [{ s: 7, x: 0, y: 0 }, null],
      [null, null],
    ];
    for (const [body, want] of cases) assert.deepEqual(readPointer(body), want, JSON.stringify(body));
  });
});
