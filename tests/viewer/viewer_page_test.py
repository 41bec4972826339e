#!/usr/bin/python3
"""The viewer's page in headless Chromium: a click on Ok travels to the device as
a press and a release, the controls reach the co-processor in order, and the
page's picture is what the panels hold (the device's own frames, and known
pictures served by zuvo-viewer-pattern).

Chromium is driven through Debian's chromedriver (python3-selenium); the few
inputs WebDriver has no words for (a cancelled touch, a key the browser
repeats) go through the DevTools protocol of the same session.

Programs come from the environment (set by ctest): ZUVO_DEVICE, ZUVO_COPROC,
ZUVO_VIEWER_PATTERN. Run one case as
  viewer_page_test.py ViewerPage.test_NAME
Exit status 77 (skipped) only when Chromium cannot start.
"""
import json
import math
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

LIMIT = 60.0
UNLIT_LED = [0x16, 0x17, 0x1A]
FRONT = {'width': 72, 'height': 16, 'pitch': 10}
BACK = {'width': 160, 'height': 80, 'scale': 4}
CHROMIUM = os.environ.get('ZUVO_CHROMIUM', '/usr/bin/chromium')
CHROMEDRIVER = os.environ.get('ZUVO_CHROMEDRIVER', '/usr/bin/chromedriver')
CHROMIUM_FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
                  '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic',
                  '--window-size=1280,1024']

# Everything here talks to loopback only; a proxy from the environment must not
# stand in between (neither for us nor for chromedriver's own connection).
for variable in ('http_proxy', 'https_proxy', 'HTTP_PROXY', 'HTTPS_PROXY', 'all_proxy', 'ALL_PROXY'):
    os.environ.pop(variable, None)
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))

# Collects what the page reports as errors (uncaught exceptions, rejected
# promises, console errors), installed before the page's own script runs.
ERROR_COLLECTOR = """
window.__pageErrors = [];
window.addEventListener('error', e => window.__pageErrors.push(String(e.error || e.message)));
window.addEventListener('unhandledrejection', e => window.__pageErrors.push('unhandled rejection: ' + String(e.reason)));
const consoleError = console.error.bind(console);
console.error = (...args) => { window.__pageErrors.push(args.map(String).join(' ')); consoleError(...args); };
"""

# Runs in the page: the centre of every LED dot, and every back block's grey
# (-1 where the block is not one grey).
PAGE_PICTURE = """
return (function ({FRONT, BACK}) {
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
  return {front, back, sizes: [frontCanvas.width, frontCanvas.height, backCanvas.width, backCanvas.height]};
})(arguments[0]);
"""

# The DevTools key events of the keys the page knows (as a keyboard sends them).
KEYS = {
    'Enter': {'key': 'Enter', 'code': 'Enter', 'windowsVirtualKeyCode': 13, 'text': '\r'},
    'Backspace': {'key': 'Backspace', 'code': 'Backspace', 'windowsVirtualKeyCode': 8},
    'Space': {'key': ' ', 'code': 'Space', 'windowsVirtualKeyCode': 32, 'text': ' '},
}

browser = None


def program(variable):
    file = os.environ.get(variable)
    assert file and os.path.exists(file), f'{variable} names no program ({file})'
    return file


def eventually(check, what, limit=LIMIT):
    """Calls check until it returns True; anything else is the reason to go on
    waiting, shown if the limit passes."""
    end = time.monotonic() + limit
    reason = 'never checked'
    while True:
        try:
            result = check()
            if result is True:
                return
            reason = str(result)
        except Exception as error:  # the reason to wait on, shown at the end
            reason = f'{type(error).__name__}: {error}'
        if time.monotonic() > end:
            raise AssertionError(f'waited {limit} s for {what}: {reason}')
        time.sleep(0.05)


class Program:
    """A program whose standard output and error are collected, to wait for lines.
    In an instrumented build its sanitizers write their reports to files of its
    own; stopping it checks that it ended with status 0 and reported nothing."""

    def __init__(self, name, file, args):
        self.name = name
        self.output = ''
        self.exit = None
        self.changed = threading.Condition()
        self.report_dir = tempfile.mkdtemp(prefix='zuvo-sanitizer-')
        environment = dict(os.environ)
        for variable in ('ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'TSAN_OPTIONS'):
            given = environment.get(variable)
            log_path = 'log_path=' + os.path.join(self.report_dir, 'report')
            environment[variable] = f'{given}:{log_path}' if given else log_path
        self.child = subprocess.Popen([file, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, text=True, encoding='utf-8',
                                      errors='replace', bufsize=1, env=environment)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        with self.child.stdout:
            for text in self.child.stdout:
                with self.changed:
                    self.output += text
                    self.changed.notify_all()
        code = self.child.wait()
        with self.changed:
            self.exit = f'killed by signal {-code}' if code < 0 else f'exit {code}'
            self.changed.notify_all()

    def wait_for(self, pattern, start=0, limit=LIMIT):
        """The first match of pattern in the output from start on (offsets of the
        match are in the whole output)."""
        pattern = re.compile(pattern, re.M)
        end = time.monotonic() + limit
        with self.changed:
            while True:
                match = pattern.search(self.output, start)
                if match:
                    return match
                if self.exit:
                    raise AssertionError(f'{self.name} ended ({self.exit}) before {pattern.pattern}:\n{self.tail()}')
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError(f'waited {limit} s for {pattern.pattern} from {self.name}:\n{self.tail()}')
                self.changed.wait(left)

    def tail(self):
        return self.output[-3000:]

    def send(self, line):
        self.child.stdin.write(line + '\n')
        self.child.stdin.flush()

    def reports(self):
        """Every sanitizer report written so far, each after its file's name;
        empty when there is none (a report ends with its summary line)."""
        texts = []
        for name in sorted(os.listdir(self.report_dir)):
            with open(os.path.join(self.report_dir, name), encoding='utf-8', errors='replace') as report:
                texts.append(f'---- {name} ----\n{report.read()}')
        return ''.join(texts) if any('SUMMARY: ' in text for text in texts) else ''

    def close(self):
        """Ends the program by closing its standard input (as zuvo-viewer-pattern
        ends), then as stop()."""
        if not self.child.stdin.closed:
            self.child.stdin.close()
        try:
            self.child.wait(LIMIT)
        except subprocess.TimeoutExpired:
            pass
        self.stop()

    def stop(self):
        if self.child.poll() is None:
            self.child.terminate()
            try:
                self.child.wait(LIMIT)
            except subprocess.TimeoutExpired:
                self.child.kill()
                self.child.wait()
        self.reader.join(10)
        if not self.child.stdin.closed:
            self.child.stdin.close()
        reports = self.reports()
        shutil.rmtree(self.report_dir, ignore_errors=True)
        if reports:
            raise AssertionError(f'{self.name} reported errors:\n{reports}')
        code = self.child.returncode
        if code != 0:
            ended = f'killed by signal {-code}' if code < 0 else f'exit {code}'
            raise AssertionError(f'{self.name} did not end cleanly ({ended}):\n{self.tail()}')


class FakeControlSocket:
    """A stand-in for the co-processor simulator's control socket that keeps
    every command it is given (the page's periodic "status" aside)."""

    def __init__(self, directory):
        self.file = os.path.join(directory, 'control.sock')
        self.lines = []
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(self.file)
        self.server.listen(16)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                connection, _ = self.server.accept()
            except OSError:
                return
            with connection:
                connection.settimeout(LIMIT)
                text = b''
                try:
                    while b'\n' not in text:
                        chunk = connection.recv(4096)
                        if not chunk:
                            break
                        text += chunk
                    if b'\n' not in text:
                        continue
                    line = text.split(b'\n', 1)[0].decode()
                    if line == 'status':
                        connection.sendall(b'ok {"state":"up","connected":true,"revision":"00000000",'
                                           b'"device_open":"0,4,9"}\n')
                    else:
                        self.lines.append(line)
                        connection.sendall(b'ok\n')
                except OSError:
                    continue

    def close(self):
        try:
            self.server.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.server.close()
        self.thread.join(10)


def fetch_bytes(url):
    with OPENER.open(url, timeout=LIMIT) as response:
        assert response.status == 200, url
        return response.read()


def fetch_json(url):
    return json.loads(fetch_bytes(url))


def control(base, line):
    request = urllib.request.Request(base + '/api/control', data=line.encode(), method='POST',
                                     headers={'Content-Type': 'text/plain;charset=UTF-8'})
    with OPENER.open(request, timeout=LIMIT) as response:
        return response.read().decode().strip()


def js_round(value):
    """Math.round of the page (half up), not Python's half to even."""
    return math.floor(value + 0.5)


def expected_picture(front_raw, back_raw, state):
    """What the page should show for the panels' bytes: each LED dot's centre in
    the LED's colour (unlit ones in the page's dark dot colour), each 4x4 block
    of the back canvas in the pixel's grey scaled by the contrast (dark while
    asleep)."""
    front = []
    for i in range(FRONT['width'] * FRONT['height']):
        blue, green, red = front_raw[i * 3:i * 3 + 3]
        front.extend([red, green, blue] if red | green | blue else UNLIT_LED)
    gain = 0 if state['back_sleeping'] else 0.35 + 0.65 * min(state['back_contrast'], 255) / 255
    back = []
    for byte in back_raw:
        back.extend([js_round((byte & 0x0F) * 17 * gain), js_round((byte >> 4) * 17 * gain)])
    return {'front': front, 'back': back}


class Page:
    """A tab of the shared browser on the viewer's page."""

    def __init__(self, base):
        global browser
        self.driver = browser
        self.driver.switch_to.new_window('tab')
        self.driver.execute_cdp_cmd('Emulation.setTouchEmulationEnabled', {'enabled': True, 'maxTouchPoints': 1})
        self.driver.execute_cdp_cmd('Page.addScriptToEvaluateOnNewDocument', {'source': ERROR_COLLECTOR})
        self.driver.get(base + '/')

    def close(self):
        self.driver.close()
        self.driver.switch_to.window(self.driver.window_handles[0])

    def errors(self):
        return self.driver.execute_script('return window.__pageErrors;')

    def element(self, selector):
        from selenium.webdriver.common.by import By
        return self.driver.find_element(By.CSS_SELECTOR, selector)

    def click(self, selector):
        self.element(selector).click()

    def actions(self):
        from selenium.webdriver.common.action_chains import ActionChains
        return ActionChains(self.driver, duration=0)

    def cdp(self, command, **params):
        return self.driver.execute_cdp_cmd(command, params)

    def centre(self, selector):
        box = self.driver.execute_script(
            'const r = document.querySelector(arguments[0]).getBoundingClientRect();'
            'return [r.x + r.width / 2, r.y + r.height / 2];', selector)
        return {'x': box[0], 'y': box[1]}

    def key_down(self, name, repeat=False):
        key = KEYS[name]
        self.cdp('Input.dispatchKeyEvent', type='keyDown' if 'text' in key else 'rawKeyDown',
                 autoRepeat=repeat, unmodifiedText=key.get('text', ''), **key)

    def key_up(self, name):
        key = {field: value for field, value in KEYS[name].items() if field != 'text'}
        self.cdp('Input.dispatchKeyEvent', type='keyUp', **key)

    def picture_matches(self, base):
        """True when the page shows what the panels hold, else what differs. The
        panels are read twice around the page so that a frame arriving in
        between is noticed rather than compared."""
        before = fetch_json(base + '/api/state')
        front_raw = fetch_bytes(base + '/api/front.raw')
        back_raw = fetch_bytes(base + '/api/back.raw')
        shown = self.driver.execute_script(PAGE_PICTURE, {'FRONT': FRONT, 'BACK': BACK})
        afterwards = fetch_json(base + '/api/state')
        if before['change'] != afterwards['change']:
            return 'the panels changed while being read'
        assert shown['sizes'] == [FRONT['width'] * FRONT['pitch'], FRONT['height'] * FRONT['pitch'],
                                  BACK['width'] * BACK['scale'], BACK['height'] * BACK['scale']], shown['sizes']
        expected = expected_picture(front_raw, back_raw, before)
        differences = []
        for i in range(0, len(expected['front']), 3):
            want = expected['front'][i:i + 3]
            got = shown['front'][i:i + 3]
            if want != got:
                led = i // 3
                differences.append(f'front LED {led % FRONT["width"]},{led // FRONT["width"]}: page {got}, frame {want}')
        for i, want in enumerate(expected['back']):
            if want != shown['back'][i]:
                differences.append(f'back pixel {i % BACK["width"]},{i // BACK["width"]}: page {shown["back"][i]}, '
                                   f'frame {want} (contrast {before["back_contrast"]}, sleeping {before["back_sleeping"]})')
        if not differences:
            return True
        return f'{len(differences)} differences, first {"; ".join(differences[:3])}'


class ViewerPage(unittest.TestCase):
    def temporary_directory(self):
        directory = tempfile.mkdtemp(prefix='zuvo-viewer-')
        self.addCleanup(shutil.rmtree, directory, ignore_errors=True)
        return directory

    def start(self, name, variable, args):
        started = Program(name, program(variable), args)
        # The viewer pattern server ends when its input closes; the others on SIGTERM.
        self.addCleanup(started.close if variable == 'ZUVO_VIEWER_PATTERN' else started.stop)
        return started

    def start_pattern(self, args=()):
        server = self.start('zuvo-viewer-pattern', 'ZUVO_VIEWER_PATTERN', list(args))
        base = server.wait_for(r'Panel: (http://127\.0\.0\.1:\d+)').group(1)
        return server, base

    def command(self, server, line):
        """Sends one command to zuvo-viewer-pattern and waits for its answer."""
        start = len(server.output)
        server.send(line)
        answer = server.wait_for(r'^(ok|error.*)$', start=start)
        self.assertEqual(answer.group(1), 'ok', line)

    def open_page(self, base):
        page = Page(base)
        self.addCleanup(page.close)
        return page

    def test_click_on_ok_reaches_the_device_as_press_and_release_and_the_page_shows_its_frames(self):
        directory = self.temporary_directory()
        link = os.path.join(directory, 'coproc.sock')
        coproc = self.start('zuvo-coproc', 'ZUVO_COPROC', ['--socket', link, '--no-forward'])
        coproc.wait_for(r'control socket')
        device = self.start('zuvo-device', 'ZUVO_DEVICE',
                            ['--state', directory, '--debug', '--viewer', '--viewer-port', '0',
                             '--coproc-socket', link])
        base = device.wait_for(r'Panel: (http://127\.0\.0\.1:\d+)').group(1)
        device.wait_for(r'Startup complete')

        def link_up():
            reply = control(base, 'status')
            status = json.loads(re.sub(r'^ok ', '', reply))
            return (status['state'] == 'up' and '0' in status['device_open'].split(',')) or reply
        eventually(link_up, 'the link up with the input channel open')

        page = self.open_page(base)
        eventually(lambda: page.driver.execute_script(
            "return document.getElementById('status').textContent.startsWith('link up');"), 'the page to show the link up')

        start = len(device.output)
        page.click('button[data-key="ok"]')
        press = device.wait_for(r'key: InputKeyOk type: InputTypePress sequence: (\d+)', start=start)
        release = device.wait_for(rf'key: InputKeyOk type: InputTypeRelease sequence: {press.group(1)}\b', start=start)
        self.assertGreater(release.start(), press.start(), 'the release came after the press')
        presses = re.findall(r'key: InputKeyOk type: InputTypePress', device.output[start:])
        self.assertEqual(len(presses), 1, 'one click is one press')

        eventually(lambda: page.picture_matches(base), "the page's picture to match the panels")
        self.assertEqual(page.errors(), [])

    def test_page_shows_known_pictures_live_with_the_contrast_and_the_sleep_state(self):
        server, base = self.start_pattern()
        page = self.open_page(base)
        steps = [
            (None, 'the first picture at full contrast'),
            ('pattern 1', 'a second picture, drawn while the page is open'),
            ('contrast 0', 'the lowest contrast'),
            ('contrast 128', 'a middle contrast'),
            ('sleep 1', 'the back panel asleep'),
            ('sleep 0', 'the back panel awake again'),
        ]
        for line, what in steps:
            if line:
                self.command(server, line)
            eventually(lambda: page.picture_matches(base), what)
        # The pictures are worth comparing: lit and dark LEDs, all sixteen greys.
        state = fetch_json(base + '/api/state')
        expected = expected_picture(fetch_bytes(base + '/api/front.raw'), fetch_bytes(base + '/api/back.raw'), state)
        dots = [expected['front'][i:i + 3] for i in range(0, len(expected['front']), 3)]
        self.assertIn(UNLIT_LED, dots)
        self.assertTrue(any(dot != UNLIT_LED for dot in dots))
        self.assertEqual(len(set(expected['back'])), 16)
        self.assertEqual(page.errors(), [])

    def test_buttons_and_keys_reach_the_coprocessor_as_presses_and_releases_in_order(self):
        directory = self.temporary_directory()
        fake = FakeControlSocket(directory)
        self.addCleanup(fake.close)
        _, base = self.start_pattern(['--control', fake.file])
        page = self.open_page(base)
        expected = []

        def expect_lines(what, *lines):
            expected.extend(lines)
            eventually(lambda: len(fake.lines) >= len(expected) or f'{len(fake.lines)} lines so far', what)
            self.assertEqual(fake.lines, expected, what)

        for key in ('ok', 'back', 'start'):
            page.click(f'button[data-key="{key}"]')
            expect_lines(f'a click on {key}', f'press {key}', f'release {key}')

        # Quick clicks must not overtake each other on the way.
        ok = page.element('button[data-key="ok"]')
        page.actions().move_to_element(ok).perform()
        quick = page.actions()
        for _ in range(20):
            quick.click_and_hold().release()
        quick.perform()
        expect_lines('twenty quick clicks', *['press ok', 'release ok'] * 20)

        # A long press is a press until the pointer goes up.
        page.actions().click_and_hold().perform()
        expect_lines('the pointer held down', 'press ok')
        page.actions().release().perform()
        expect_lines('the pointer let go', 'release ok')

        # A touch the browser takes back (a scroll, a lost capture) still lets go.
        page.cdp('Input.dispatchTouchEvent', type='touchStart', touchPoints=[page.centre('button[data-key="ok"]')])
        expect_lines('a touch', 'press ok')
        page.cdp('Input.dispatchTouchEvent', type='touchCancel', touchPoints=[])
        expect_lines('the touch cancelled', 'release ok')

        # The encoder's buttons and the wheel; a sideways scroll turns nothing.
        page.click('#encR')
        page.click('#encL')
        expect_lines('the encoder buttons', 'encoder 1', 'encoder -1')
        from selenium.webdriver.common.actions.wheel_input import ScrollOrigin
        over_ok = ScrollOrigin.from_element(ok)
        page.actions().scroll_from_origin(over_ok, 0, 100).perform()
        page.actions().scroll_from_origin(over_ok, 100, 0).perform()
        page.actions().scroll_from_origin(over_ok, 0, -100).perform()
        expect_lines('the wheel', 'encoder 1', 'encoder -1')

        # Keys on the keyboard, also while a switch button has the focus.
        page.click('#switch button:nth-child(2)')
        expect_lines('a switch position', 'switch 1')
        for name, key in (('Enter', 'ok'), ('Backspace', 'back'), ('Space', 'start')):
            page.key_down(name)
            page.key_down(name, repeat=True)  # held: the browser repeats it
            page.key_up(name)
            expect_lines(f'the {name} key', f'press {key}', f'release {key}')
        self.assertEqual(page.errors(), [])


def start_browser(profile):
    """The shared headless Chromium with a new empty profile, or None and the
    reason when it cannot start."""
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError as error:
        sys.exit(f'python3-selenium is missing ({error}); run scripts/setup')
    if not os.access(CHROMEDRIVER, os.X_OK):
        sys.exit(f'{CHROMEDRIVER} is missing (Debian package chromium-driver); run scripts/setup')
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in CHROMIUM_FLAGS:
        options.add_argument(flag)
    options.add_argument(f'--user-data-dir={profile}')
    try:
        driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
    except Exception as error:  # any failure to start is the reason to skip
        return None, str(error).strip().split('\n')[0]
    driver.set_page_load_timeout(LIMIT)
    driver.set_script_timeout(LIMIT)
    return driver, None


def main():
    global browser
    profile = tempfile.mkdtemp(prefix='zuvo-viewer-profile-')
    try:
        browser, reason = start_browser(profile)
        if browser is None:
            print(f'SKIP: Chromium cannot start: {reason}')
            return 77
        try:
            result = unittest.main(argv=sys.argv, exit=False, verbosity=2).result
        finally:
            browser.quit()
        return 0 if result.wasSuccessful() else 1
    finally:
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
