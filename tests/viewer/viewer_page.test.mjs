// The viewer's page in headless Chromium: a click on Ok travels to the device as
// a press and a release, the controls reach the co-processor in order, and the
// page's picture is what the panels hold (the device's own frames, and known
// pictures served by zuvo-viewer-pattern).
//
// Programs come from the environment (set by ctest): ZUVO_DEVICE, ZUVO_COPROC,
// ZUVO_VIEWER_PATTERN. Exit status 77 (skipped) only when Chromium cannot start.
// Each program a test starts must end with status 0 and without a sanitizer
// report.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const LIMIT_MS = 60000;
const UNLIT_LED = [0x16, 0x17, 0x1a];
const FRONT = { width: 72, height: 16, pitch: 10 };
const BACK = { width: 160, height: 80, scale: 4 };

function program(variable) {
  const file = process.env[variable];
  assert.ok(file && fs.existsSync(file), `${variable} names no program (${file})`);
  return file;
}

// A new empty profile each run. Playwright adds --headless and --no-sandbox to
// these flags and downloads no browser when given one.
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'zuvo-viewer-profile-'));
const removeProfile = () => fs.rmSync(profile, { recursive: true, force: true });
let browser;
try {
  browser = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.ZUVO_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    chromiumSandbox: false,
    hasTouch: true,
    timeout: 60000,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
} catch (error) {
  removeProfile();
  console.log(`SKIP: Chromium cannot start: ${String(error.message).split('\n')[0]}`);
  process.exit(77);
}
// The sanitizer reports of every program started here (see Program).
const reportRoot = fs.mkdtempSync(path.join(os.tmpdir(), 'zuvo-sanitizer-'));
after(async () => {
  await browser.close();
  removeProfile();
  fs.rmSync(reportRoot, { recursive: true, force: true });
});

const pause = (ms) => new Promise((done) => setTimeout(done, ms));

// Calls check until it returns true; anything else is the reason to go on
// waiting, shown if the limit passes.
async function eventually(check, what, limit = LIMIT_MS) {
  const end = Date.now() + limit;
  let reason = 'never checked';
  for (;;) {
    try {
      const result = await check();
      if (result === true) return;
      reason = String(result);
    } catch (error) {
      reason = String(error.message || error);
    }
    if (Date.now() > end) throw new Error(`waited ${limit} ms for ${what}: ${reason}`);
    await pause(50);
  }
}

// The environment of a started program in an instrumented build: each sanitizer writes its reports to
// files in dir (the options given to this process stay, the log path is added).
function sanitizerEnvironment(dir) {
  const env = { ...process.env };
  for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'TSAN_OPTIONS']) {
    env[name] = (env[name] ? env[name] + ':' : '') + 'log_path=' + path.join(dir, 'report');
  }
  return env;
}

// A program whose standard output and error are collected, to wait for lines. One that ends when its
// standard input closes (zuvo-viewer-pattern) is ended that way, others with SIGTERM.
class Program {
  constructor(name, file, args, { endsWithInput = false } = {}) {
    this.name = name;
    this.endsWithInput = endsWithInput;
    this.output = '';
    this.exit = null;
    this.waiters = new Set();
    this.reportDir = fs.mkdtempSync(path.join(reportRoot, `${name}-`));
    this.child = spawn(file, args, { stdio: ['pipe', 'pipe', 'pipe'], env: sanitizerEnvironment(this.reportDir) });
    for (const stream of [this.child.stdout, this.child.stderr]) {
      stream.setEncoding('utf8');
      stream.on('data', (text) => { this.output += text; this.wake(); });
    }
    this.exited = new Promise((done) => {
      this.child.on('error', (error) => { this.exit = `cannot start: ${error.message}`; this.wake(); done(); });
      this.child.on('exit', (code, signal) => { this.exit = signal ? `killed by ${signal}` : `exit ${code}`; this.wake(); done(); });
    });
  }

  wake() {
    for (const waiter of this.waiters) waiter();
  }

  // The first match of pattern in the output from offset on.
  waitFor(pattern, { from = 0, limit = LIMIT_MS } = {}) {
    return new Promise((resolve, reject) => {
      const waiter = () => {
        const match = pattern.exec(this.output.slice(from));
        if (match) {
          finish();
          match.at = from + match.index;
          resolve(match);
        } else if (this.exit) {
          finish();
          reject(new Error(`${this.name} ended (${this.exit}) before ${pattern}:\n${this.tail()}`));
        }
      };
      const timer = setTimeout(() => {
        finish();
        reject(new Error(`waited ${limit} ms for ${pattern} from ${this.name}:\n${this.tail()}`));
      }, limit);
      const finish = () => { clearTimeout(timer); this.waiters.delete(waiter); };
      this.waiters.add(waiter);
      waiter();
    });
  }

  tail() {
    return this.output.slice(-3000);
  }

  // Every report written so far, each after the name of its file; empty when there is none (every
  // sanitizer ends a report with its summary line).
  reports() {
    let all = '';
    let any = false;
    for (const file of fs.readdirSync(this.reportDir)) {
      const text = fs.readFileSync(path.join(this.reportDir, file), 'utf8');
      any ||= text.includes('SUMMARY: ');
      all += `---- ${file} ----\n${text}`;
    }
    return any ? all : '';
  }

  // Ends it unless it has ended (SIGKILL when it does not go); never fails, so that every program a
  // failed test started is ended.
  async stop() {
    if (!this.exit && this.endsWithInput) {
      this.child.stdin.end();
      let timer;
      await Promise.race([this.exited, new Promise((done) => { timer = setTimeout(done, LIMIT_MS); })]);
      clearTimeout(timer);
    }
    if (!this.exit) this.child.kill('SIGTERM');
    const killer = setTimeout(() => this.child.kill('SIGKILL'), LIMIT_MS);
    await this.exited;
    clearTimeout(killer);
  }

  // Ends it, and fails unless it ended with status 0 and without a sanitizer report.
  async expectCleanEnd() {
    await this.stop();
    const reports = this.reports();
    assert.equal(reports, '', `${this.name} reported errors`);
    assert.equal(this.exit, 'exit 0', `${this.name} did not end cleanly:\n${this.tail()}`);
  }
}

function temporaryDirectory(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zuvo-viewer-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

async function startPattern(t, args = []) {
  const server = new Program('zuvo-viewer-pattern', program('ZUVO_VIEWER_PATTERN'), args, { endsWithInput: true });
  t.after(() => server.stop());
  const panel = await server.waitFor(/Panel: (http:\/\/127\.0\.0\.1:\d+)/);
  return { server, base: panel[1] };
}

// Sends one command to zuvo-viewer-pattern and waits for its answer.
async function command(server, line) {
  const from = server.output.length;
  server.child.stdin.write(line + '\n');
  const answer = await server.waitFor(/^(ok|error.*)$/m, { from });
  assert.equal(answer[1], 'ok', `${line}: ${answer[1]}`);
}

async function openPage(t, base) {
  const page = await browser.newPage();
  t.after(() => page.close());
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  page.on('console', (message) => { if (message.type() === 'error') errors.push(message.text()); });
  await page.goto(base + '/', { timeout: LIMIT_MS });
  return { page, errors };
}

async function fetchBytes(url) {
  const response = await fetch(url);
  assert.equal(response.status, 200, url);
  return new Uint8Array(await response.arrayBuffer());
}

// What the page should show for the panels' bytes: each LED dot's centre in the
// LED's colour (unlit ones in the page's dark dot colour), each 4x4 block of the
// back canvas in the pixel's grey scaled by the contrast (dark while asleep).
function expectedPicture(frontRaw, backRaw, state) {
  const front = [];
  for (let i = 0; i < FRONT.width * FRONT.height; i++) {
    const [blue, green, red] = frontRaw.subarray(i * 3, i * 3 + 3);
    front.push(...(red | green | blue ? [red, green, blue] : UNLIT_LED));
  }
  const gain = state.back_sleeping ? 0 : 0.35 + 0.65 * Math.min(state.back_contrast, 255) / 255;
  const back = [];
  for (const byte of backRaw) {
    back.push(Math.round((byte & 0x0f) * 17 * gain), Math.round((byte >> 4) * 17 * gain));
  }
  return { front, back };
}

// Runs in the page: the centre of every LED dot, and every back block's grey
// (-1 where the block is not one grey).
function pagePicture({ FRONT, BACK }) {
  const frontCanvas = document.getElementById('front');
  const backCanvas = document.getElementById('back');
  const f = frontCanvas.getContext('2d').getImageData(0, 0, frontCanvas.width, frontCanvas.height).data;
  const front = [];
  for (let y = 0; y < FRONT.height; y++) {
    for (let x = 0; x < FRONT.width; x++) {
      const at = ((y * FRONT.pitch + FRONT.pitch / 2) * frontCanvas.width + x * FRONT.pitch + FRONT.pitch / 2) * 4;
      front.push(f[at], f[at + 1], f[at + 2]);
    }
  }
  const b = backCanvas.getContext('2d').getImageData(0, 0, backCanvas.width, backCanvas.height).data;
  const back = [];
  for (let y = 0; y < BACK.height; y++) {
    for (let x = 0; x < BACK.width; x++) {
      const first = ((y * BACK.scale) * backCanvas.width + x * BACK.scale) * 4;
      let grey = b[first];
      for (let dy = 0; dy < BACK.scale && grey >= 0; dy++) {
        for (let dx = 0; dx < BACK.scale; dx++) {
          const at = ((y * BACK.scale + dy) * backCanvas.width + x * BACK.scale + dx) * 4;
          if (b[at] !== grey || b[at + 1] !== grey || b[at + 2] !== grey || b[at + 3] !== 255) { grey = -1; break; }
        }
      }
      back.push(grey);
    }
  }
  return {
    front, back,
    sizes: [frontCanvas.width, frontCanvas.height, backCanvas.width, backCanvas.height],
  };
}

// True when the page shows what the panels hold, else what differs. The
// panels are read twice around the page so that a frame arriving in between
// is noticed rather than compared.
async function pictureMatches(page, base) {
  const state = async () => (await (await fetch(base + '/api/state')).json());
  const before = await state();
  const frontRaw = await fetchBytes(base + '/api/front.raw');
  const backRaw = await fetchBytes(base + '/api/back.raw');
  const shown = await page.evaluate(pagePicture, { FRONT, BACK });
  const afterwards = await state();
  if (before.change !== afterwards.change) return 'the panels changed while being read';
  assert.deepEqual(shown.sizes, [FRONT.width * FRONT.pitch, FRONT.height * FRONT.pitch,
    BACK.width * BACK.scale, BACK.height * BACK.scale]);
  const expected = expectedPicture(frontRaw, backRaw, before);
  const differences = [];
  for (let i = 0; i < expected.front.length; i += 3) {
    const want = expected.front.slice(i, i + 3).join(',');
    const got = shown.front.slice(i, i + 3).join(',');
    if (want !== got) {
      const led = i / 3;
      differences.push(`front LED ${led % FRONT.width},${Math.floor(led / FRONT.width)}: page ${got}, frame ${want}`);
    }
  }
  for (let i = 0; i < expected.back.length; i++) {
    if (expected.back[i] !== shown.back[i]) {
      differences.push(`back pixel ${i % BACK.width},${Math.floor(i / BACK.width)}: page ${shown.back[i]}, ` +
        `frame ${expected.back[i]} (contrast ${before.back_contrast}, sleeping ${before.back_sleeping})`);
    }
  }
  if (differences.length === 0) return true;
  return `${differences.length} differences, first ${differences.slice(0, 3).join('; ')}`;
}

async function control(base, line) {
  const response = await fetch(base + '/api/control', { method: 'POST', body: line });
  return (await response.text()).trim();
}

test('a click on Ok reaches the device as a press and a release, and the page shows its frames', { timeout: 120000 }, async (t) => {
  const dir = temporaryDirectory(t);
  const socket = path.join(dir, 'coproc.sock');
  const coproc = new Program('zuvo-coproc', program('ZUVO_COPROC'), ['--socket', socket]);
  t.after(() => coproc.stop());
  await coproc.waitFor(/control socket/);
  const device = new Program('zuvo-device', program('ZUVO_DEVICE'),
    ['--state', dir, '--debug', '--viewer', '--viewer-port', '0', '--coproc-socket', socket]);
  t.after(() => device.stop());
  const base = (await device.waitFor(/Panel: (http:\/\/127\.0\.0\.1:\d+)/))[1];
  await device.waitFor(/Startup complete/);
  await eventually(async () => {
    const reply = await control(base, 'status');
    const status = JSON.parse(reply.replace(/^ok /, ''));
    return (status.state === 'up' && status.device_open.split(',').includes('0')) || reply;
  }, 'the link up with the input channel open');

  const { page, errors } = await openPage(t, base);
  await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('link up'),
    null, { timeout: LIMIT_MS });

  const from = device.output.length;
  await page.click('button[data-key="ok"]');
  const press = await device.waitFor(/key: InputKeyOk type: InputTypePress sequence: (\d+)/, { from });
  const release = await device.waitFor(
    new RegExp(`key: InputKeyOk type: InputTypeRelease sequence: ${press[1]}\\b`), { from });
  assert.ok(release.at > press.at, 'the release came after the press');
  const presses = device.output.slice(from).match(/key: InputKeyOk type: InputTypePress/g);
  assert.equal(presses.length, 1, 'one click is one press');

  await eventually(() => pictureMatches(page, base), "the page's picture to match the panels");
  assert.deepEqual(errors, []);
  await device.expectCleanEnd();
  await coproc.expectCleanEnd();
});

test('the page shows known pictures live, with the contrast and the sleep state', { timeout: 120000 }, async (t) => {
  const { server, base } = await startPattern(t);
  const { page, errors } = await openPage(t, base);
  const steps = [
    { command: null, what: 'the first picture at full contrast' },
    { command: 'pattern 1', what: 'a second picture, drawn while the page is open' },
    { command: 'contrast 0', what: 'the lowest contrast' },
    { command: 'contrast 128', what: 'a middle contrast' },
    { command: 'sleep 1', what: 'the back panel asleep' },
    { command: 'sleep 0', what: 'the back panel awake again' },
  ];
  for (const step of steps) {
    if (step.command) await command(server, step.command);
    await eventually(() => pictureMatches(page, base), step.what);
  }
  // The pictures are worth comparing: lit and dark LEDs, all sixteen greys.
  const state = await (await fetch(base + '/api/state')).json();
  const expected = expectedPicture(await fetchBytes(base + '/api/front.raw'),
    await fetchBytes(base + '/api/back.raw'), state);
  assert.ok(expected.front.join(',').includes(UNLIT_LED.join(',')));
  assert.equal(new Set(expected.back).size, 16);
  assert.deepEqual(errors, []);
  await server.expectCleanEnd();
});

// A stand-in for the co-processor simulator's control socket that keeps every
// command it is given (the page's periodic "status" aside).
async function fakeControlSocket(t, dir) {
  const file = path.join(dir, 'control.sock');
  const lines = [];
  const server = net.createServer((connection) => {
    let text = '';
    connection.setEncoding('utf8');
    connection.on('data', (chunk) => {
      if (text.includes('\n')) return;
      text += chunk;
      const end = text.indexOf('\n');
      if (end < 0) return;
      const line = text.slice(0, end);
      if (line === 'status') {
        connection.end('ok {"state":"up","connected":true,"revision":"00000000","device_open":"0,4,9"}\n');
      } else {
        lines.push(line);
        connection.end('ok\n');
      }
    });
    connection.on('error', () => {});
  });
  await new Promise((done) => server.listen(file, done));
  t.after(() => new Promise((done) => server.close(done)));
  return { file, lines };
}

test('buttons and keys reach the co-processor as presses and releases in order', { timeout: 120000 }, async (t) => {
  const dir = temporaryDirectory(t);
  const fake = await fakeControlSocket(t, dir);
  const { server, base } = await startPattern(t, ['--control', fake.file]);
  const { page, errors } = await openPage(t, base);
  const ok = page.locator('button[data-key="ok"]');
  const expected = [];
  const expectLines = async (what, ...lines) => {
    expected.push(...lines);
    await eventually(() => fake.lines.length >= expected.length || `${fake.lines.length} lines so far`, what);
    assert.deepEqual(fake.lines, expected, what);
  };

  for (const key of ['ok', 'back', 'start']) {
    await page.click(`button[data-key="${key}"]`);
    await expectLines(`a click on ${key}`, `press ${key}`, `release ${key}`);
  }

  // Quick clicks must not overtake each other on the way.
  await ok.hover();
  const quick = [];
  for (let i = 0; i < 20; i++) {
    await page.mouse.down();
    await page.mouse.up();
    quick.push('press ok', 'release ok');
  }
  await expectLines('twenty quick clicks', ...quick);

  // A long press is a press until the pointer goes up.
  await page.mouse.down();
  await expectLines('the pointer held down', 'press ok');
  await page.mouse.up();
  await expectLines('the pointer let go', 'release ok');

  // A touch the browser takes back (a scroll, a lost capture) still lets go.
  const box = await ok.boundingBox();
  const cdp = await browser.newCDPSession(page);
  await cdp.send('Input.dispatchTouchEvent',
    { type: 'touchStart', touchPoints: [{ x: box.x + box.width / 2, y: box.y + box.height / 2 }] });
  await expectLines('a touch', 'press ok');
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchCancel', touchPoints: [] });
  await expectLines('the touch cancelled', 'release ok');

  // The encoder's buttons and the wheel; a sideways scroll turns nothing.
  await page.click('#encR');
  await page.click('#encL');
  await expectLines('the encoder buttons', 'encoder 1', 'encoder -1');
  await page.mouse.wheel(0, 100);
  await page.mouse.wheel(100, 0);
  await page.mouse.wheel(0, -100);
  await expectLines('the wheel', 'encoder 1', 'encoder -1');

  // Keys on the keyboard, also while a switch button has the focus.
  await page.click('#switch button:nth-child(2)');
  await expectLines('a switch position', 'switch 1');
  for (const [name, key] of [['Enter', 'ok'], ['Backspace', 'back'], ['Space', 'start']]) {
    await page.keyboard.down(name);
    await page.keyboard.down(name); // held: the browser repeats it
    await page.keyboard.up(name);
    await expectLines(`the ${name} key`, `press ${key}`, `release ${key}`);
  }
  assert.deepEqual(errors, []);
  await server.expectCleanEnd();
});
