// The viewer's page: both displays live, the controls, snapshots.
extern const char* const viewer_page_html;

// The page reads each frame from /api/frames?after=<last change count>. The reply holds a
// little-endian 32-bit change count at byte 4, then the contrast, sleep and ready bytes at 8 to
// 10. Next come 3456 front bytes (72 × 16 × 3, RGB) from byte 12, and the back's 160 × 80 grey
// bytes after them. A failed fetch waits a second and tries again. Back pixels are scaled by a
// gain: 0 when asleep or not ready, otherwise 0.35 + 0.65 × contrast/255, so contrast 0 still
// shows grey 255 as 89. Controls go as text lines to /api/control, one after another, and the
// status is asked for every two seconds.
const char* const viewer_page_html = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Zuvo device</title>
<link rel="icon" href="data:,">
<style>
  body { background:#1b1d21; color:#d8dade; font:14px system-ui, sans-serif; margin:0; padding:24px; }
  h1 { font-size:18px; font-weight:600; margin:0 0 16px; }
  .panel { background:#0c0d0f; border-radius:14px; padding:18px; display:inline-block; margin-bottom:18px;
           box-shadow:0 4px 24px #0008; }
  .label { color:#8a8f98; font-size:12px; margin-bottom:8px; text-transform:uppercase; letter-spacing:.08em; }
  canvas { display:block; image-rendering:pixelated; }
  .row { display:flex; gap:24px; flex-wrap:wrap; align-items:flex-start; }
  button { background:#2b2f36; color:#e8eaed; border:1px solid #3b4049; border-radius:8px; padding:8px 14px;
           font-size:14px; cursor:pointer; user-select:none; }
  button:active, button.down { background:#4a5260; }
  button.on { background:#d9822b; border-color:#d9822b; color:#111; }
  .controls { display:flex; flex-direction:column; gap:12px; width:340px; }
  .group { display:flex; gap:8px; align-items:center; }
  .status { font-family:ui-monospace, monospace; font-size:12px; color:#9aa0aa; white-space:pre-wrap; overflow-wrap:anywhere; }
  a { color:#e7a35a; }
  kbd { background:#2b2f36; border-radius:4px; padding:1px 5px; font-size:12px; }
</style>
</head>
<body>
<h1>Zuvo device</h1>
<div class="row">
  <div>
    <div class="panel"><div class="label">Front &middot; 72 &times; 16 LED matrix</div>
      <canvas id="front" width="720" height="160"></canvas></div><br>
    <div class="panel"><div class="label">Back &middot; 160 &times; 80 grey screen</div>
      <canvas id="back" width="640" height="320"></canvas></div>
  </div>
  <div class="controls">
    <div class="label">Mode switch <kbd>1</kbd>&ndash;<kbd>5</kbd></div>
    <div class="group" id="switch"></div>
    <div class="label">Buttons <kbd>Enter</kbd> <kbd>Backspace</kbd> <kbd>Space</kbd></div>
    <div class="group">
      <button data-key="ok">Ok</button><button data-key="back">Back</button><button data-key="start">Start</button>
    </div>
    <div class="label">Encoder <kbd>&larr;</kbd> <kbd>&rarr;</kbd> or the mouse wheel</div>
    <div class="group"><button id="encL">&#x27F2; &minus;1</button><button id="encR">+1 &#x27F3;</button></div>
    <div class="label">Snapshots</div>
    <div class="group">
      <a href="/api/front.png" target="_blank">front.png</a> <a href="/api/front.raw">front.raw</a>
      <a href="/api/back.png" target="_blank">back.png</a> <a href="/api/back.raw">back.raw</a>
    </div>
    <div class="label">Link</div>
    <div class="status" id="status">&hellip;</div>
  </div>
</div>
<script>
const positions = ["zuvo", "status", "off", "apps", "settings"];
const front = document.getElementById("front").getContext("2d");
const back = document.getElementById("back").getContext("2d");
let change = -1;

function send(line) {
  return fetch("/api/control", {method: "POST", body: line}).then(r => r.text()).catch(() => "error");
}

// Each request travels on its own connection, so a release sent at once after
// its press could overtake it; commands go one after the other.
let queue = Promise.resolve();
function control(line) {
  const reply = queue.then(() => send(line));
  queue = reply;
  return reply;
}

// A button is down while the pointer or its key holds it: one press when the
// first holder comes, one release when the last one lets go.
const holders = {ok: new Set(), back: new Set(), start: new Set()};
function hold(key, holder) {
  if (holders[key].has(holder)) return;
  holders[key].add(holder);
  if (holders[key].size === 1) control("press " + key);
}
function letGo(key, holder) {
  if (!holders[key].delete(holder)) return;
  if (holders[key].size === 0) control("release " + key);
}

function drawFront(rgb) {
  front.fillStyle = "#050506"; front.fillRect(0, 0, 720, 160);
  for (let y = 0; y < 16; y++) for (let x = 0; x < 72; x++) {
    const i = (y * 72 + x) * 3, r = rgb[i], g = rgb[i + 1], b = rgb[i + 2];
    const cx = x * 10 + 5, cy = y * 10 + 5;
    if (r | g | b) {
      front.fillStyle = `rgba(${r},${g},${b},0.25)`;
      front.beginPath(); front.arc(cx, cy, 5, 0, 6.283); front.fill();
      front.fillStyle = `rgb(${r},${g},${b})`;
    } else front.fillStyle = "#16171a";
    front.beginPath(); front.arc(cx, cy, 3.4, 0, 6.283); front.fill();
  }
}

// Drawn through a panel-sized canvas and scaled at once, so that frames appear
// in the order they came.
const backPixels = document.createElement("canvas");
backPixels.width = 160; backPixels.height = 80;
const backPixelsContext = backPixels.getContext("2d");

function drawBack(grey, contrast, sleeping, ready) {
  const image = backPixelsContext.createImageData(160, 80);
  const gain = sleeping || !ready ? 0 : 0.35 + 0.65 * Math.min(contrast, 255) / 255;
  for (let i = 0; i < 160 * 80; i++) {
    const v = Math.round(grey[i] * gain);
    image.data[i * 4] = v; image.data[i * 4 + 1] = v; image.data[i * 4 + 2] = v; image.data[i * 4 + 3] = 255;
  }
  backPixelsContext.putImageData(image, 0, 0);
  back.imageSmoothingEnabled = false;
  back.drawImage(backPixels, 0, 0, 640, 320);
}

async function poll() {
  for (;;) {
    try {
      const r = await fetch("/api/frames?after=" + change);
      const data = new Uint8Array(await r.arrayBuffer());
      const view = new DataView(data.buffer);
      change = view.getUint32(4, true);
      drawFront(data.subarray(12, 12 + 3456));
      drawBack(data.subarray(12 + 3456), data[8], data[9], data[10]);
    } catch (e) {
      await new Promise(done => setTimeout(done, 1000));
    }
  }
}

async function status() {
  const text = await control("status");
  let shown = text;
  if (text.startsWith("ok {")) {
    try {
      const s = JSON.parse(text.slice(3));
      shown = `link ${s.state}${s.connected ? "" : " (device not connected)"}\n` +
              `revision ${s.revision}\nchannels open ${s.device_open || "none"}`;
    } catch (e) {}
  }
  document.getElementById("status").textContent = shown;
  setTimeout(status, 2000);
}

const switchGroup = document.getElementById("switch");
positions.forEach((name, index) => {
  const b = document.createElement("button");
  b.textContent = `${index + 1} ${name}`;
  b.onclick = () => selectSwitch(index);
  switchGroup.appendChild(b);
});
function selectSwitch(index) {
  [...switchGroup.children].forEach((b, i) => b.classList.toggle("on", i === index));
  control("switch " + index);
}

document.querySelectorAll("button[data-key]").forEach(b => {
  const key = b.dataset.key;
  b.addEventListener("pointerdown", e => {
    if (e.button !== 0) return;
    b.setPointerCapture(e.pointerId);
    b.classList.add("down");
    hold(key, "pointer" + e.pointerId);
  });
  // A cancelled touch or a lost capture ends the press like a pointer going up.
  const up = e => {
    if (!holders[key].has("pointer" + e.pointerId)) return;
    b.classList.remove("down");
    letGo(key, "pointer" + e.pointerId);
  };
  b.addEventListener("pointerup", up);
  b.addEventListener("pointercancel", up);
  b.addEventListener("lostpointercapture", up);
  b.addEventListener("contextmenu", e => e.preventDefault());
});
document.getElementById("encL").onclick = () => control("encoder -1");
document.getElementById("encR").onclick = () => control("encoder 1");
document.addEventListener("wheel", e => { if (e.deltaY) control("encoder " + (e.deltaY > 0 ? 1 : -1)); }, {passive: true});

const keys = {Enter: "ok", Backspace: "back", " ": "start"};
document.addEventListener("keydown", e => {
  if (e.repeat) { if (keys[e.key]) e.preventDefault(); return; }
  if (keys[e.key]) { e.preventDefault(); hold(keys[e.key], "key"); }
  else if (e.key >= "1" && e.key <= "5") selectSwitch(Number(e.key) - 1);
  else if (e.key === "ArrowLeft" || e.key === "ArrowUp") { e.preventDefault(); control("encoder -1"); }
  else if (e.key === "ArrowRight" || e.key === "ArrowDown") { e.preventDefault(); control("encoder 1"); }
});
document.addEventListener("keyup", e => { if (keys[e.key]) { e.preventDefault(); letGo(keys[e.key], "key"); } });
// Keys let go while the page had no focus send no keyup.
window.addEventListener("blur", () => Object.keys(holders).forEach(key => letGo(key, "key")));

poll();
status();
</script>
</body>
</html>
)HTML";
