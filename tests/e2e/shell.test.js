// The real desktop shell under a private X display.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startDisplay } from './lib/display.js';
import { spawn } from 'node:child_process';
import {
  SHELL, freePort, launch, makeHome, shellEnv, startShell, waitForDebugger, windowsNamed, x11,
} from './lib/shell.js';

describe('desktop shell', { timeout: 180000 }, () => {
  let display;
  let shell;

  before(async () => {
    display = await startDisplay();
    // Fake capture devices, but no fake prompt: the permission hook is really asked.
    shell = await startShell(display.display, {
      engineFlags: ['--use-fake-device-for-media-stream'],
    });
  });

  after(async () => {
    await shell?.stop();
    await display?.stop();
  });

  test('opens one window "zell chat" of 1200 x 780 that keeps its minimum size', async () => {
    const ids = await windowsNamed(display.display, 'zell chat');
    assert.equal(ids.length, 1);
    const geometry = await x11(display.display, 'xdotool', ['getwindowgeometry', ids[0]]);
    assert.match(geometry, /Geometry: 1200x780/);
    const hints = await x11(display.display, 'xprop', ['-id', ids[0], 'WM_NORMAL_HINTS']);
    assert.match(hints, /minimum size: 380 by 560/);
    assert.deepEqual(await shell.page.evaluate(() => [innerWidth, innerHeight]), [1200, 780]);
    assert.equal(await shell.page.title(), 'zell chat');
  });

  test('serves its page as a secure context with Web Crypto', async () => {
    const facts = await shell.page.evaluate(() => ({
      url: location.href,
      secure: isSecureContext,
      subtle: typeof crypto.subtle?.importKey,
      policy: document.head.firstElementChild?.getAttribute('http-equiv'),
    }));
    assert.deepEqual(facts, {
      url: 'zell://localhost/index.html',
      secure: true,
      subtle: 'function',
      policy: 'Content-Security-Policy',
    });
  });

  test('an inline script injected into the page does not run', async () => {
    const result = await shell.page.evaluate(async () => {
      const violation = new Promise((done) => {
        document.addEventListener('securitypolicyviolation', (e) => done(e.violatedDirective), {
          once: true,
        });
        setTimeout(() => done('none'), 3000);
      });
      const s = document.createElement('script');
      s.textContent = 'window.__injected = true';
      document.head.append(s);
      return { ran: window.__injected === true, violated: await violation };
    });
    assert.equal(result.ran, false);
    assert.match(result.violated, /^script-src/);
  });

  test('the bridge exists and an unknown command rejects with a text', async () => {
    const answer = await shell.page.evaluate(async () => {
      try {
        await window.__DESKTOP_BRIDGE__.invoke('no_such_command', {});
        return { resolved: true };
      } catch (e) {
        return { resolved: false, type: typeof e, text: String(e) };
      }
    });
    assert.equal(answer.resolved, false);
    assert.equal(answer.type, 'string');
    assert.match(answer.text, /no_such_command/);
  });

  test('camera and microphone are granted to its own page without a prompt', async () => {
    const kinds = await shell.page.evaluate(async () => {
      const out = [];
      for (const want of [{ audio: true }, { video: true }, { audio: true, video: true }]) {
        const stream = await navigator.mediaDevices.getUserMedia(want);
        out.push(stream.getTracks().map((t) => t.kind).sort().join('+'));
        stream.getTracks().forEach((t) => t.stop());
      }
      return out;
    });
    assert.deepEqual(kinds, ['audio', 'video', 'audio+video']);
  });

  test('a second launch hands over, exits 0 and opens no window', async () => {
    const env = { ...shell.env };
    delete env.QTWEBENGINE_REMOTE_DEBUGGING;
    const second = launch(env, ['zell-chat://join#orbit-maple-sugar-velvet', '--anything']);
    const timer = setTimeout(() => second.proc.kill('SIGKILL'), 30000);
    const { code } = await second.exited;
    clearTimeout(timer);
    assert.equal(code, 0, second.output());
    assert.equal((await windowsNamed(display.display, 'zell chat')).length, 1);
    assert.equal(shell.browser.contexts()[0].pages().length, 1);
  });

  test('starts with standard input, output and error closed', async () => {
    const home = makeHome();
    const port = await freePort();
    const env = shellEnv(display.display, home, { debugPort: port });
    const proc = spawn('bash', ['-c', 'exec "$0" <&- >&- 2>&-', SHELL], { env, stdio: 'ignore' });
    try {
      await waitForDebugger(port, 45000);
      assert.equal(proc.exitCode, null);
    } finally {
      proc.kill('SIGKILL');
      home.remove();
    }
  });
});
