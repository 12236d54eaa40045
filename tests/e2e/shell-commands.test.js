// The shell's native commands and invite links, from the page of the real shell.
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startDisplay } from './lib/display.js';
import { launch, startShell } from './lib/shell.js';

const SECRET = 'orbit-maple-sugar-velvet';

/** A stand-in for the system's opener, found first on the shell's PATH. */
function standInOpener() {
  const dir = mkdtempSync(join(tmpdir(), 'zell-opener-'));
  const program = (shell) => {
    writeFileSync(join(dir, 'xdg-open'),
      `#!${shell}\nprintf '%s\\n' "$1" >> "$(dirname "$0")/opened"\n. "$(dirname "$0")/then"\n`);
    chmodSync(join(dir, 'xdg-open'), 0o755);
  };
  const behave = (script) => writeFileSync(join(dir, 'then'), `${script}\n`);
  program('/bin/sh');
  behave('exit 0');
  return {
    path: `${dir}:${process.env.PATH}`,
    behave,
    // An interpreter that does not exist: the opener cannot be started at all.
    unstartable: (yes) => program(yes ? join(dir, 'no-such-shell') : '/bin/sh'),
    opened: () => (existsSync(join(dir, 'opened')) ? readFileSync(join(dir, 'opened'), 'utf8') : ''),
    remove: () => rmSync(dir, { recursive: true, force: true }),
  };
}

/** Hands `args` to the running shell as a later launch; resolves when it has ended. */
async function secondLaunch(shell, args) {
  const env = { ...shell.env };
  delete env.QTWEBENGINE_REMOTE_DEBUGGING;
  const second = launch(env, args);
  const timer = setTimeout(() => second.proc.kill('SIGKILL'), 30000);
  const { code } = await second.exited;
  clearTimeout(timer);
  assert.equal(code, 0, second.output());
  return second;
}

describe('desktop shell commands', { timeout: 180000 }, () => {
  let display;
  let shell;
  let opener;

  before(async () => {
    display = await startDisplay();
    opener = standInOpener();
    shell = await startShell(display.display, { env: { PATH: opener.path } });
  });

  after(async () => {
    await shell?.stop();
    await display?.stop();
    opener?.remove();
  });

  const invoke = (command, args, options) => shell.page.evaluate(
    async ([c, a, o]) => {
      try {
        return { ok: true, value: await window.__DESKTOP_BRIDGE__.invoke(c, a, o) };
      } catch (e) {
        return { ok: false, value: e };
      }
    },
    [command, args, options],
  );

  test('a link given to a second launch reaches the page through "zell-link" and take_links',
    async () => {
      await shell.page.evaluate(() => {
        window.__events = 0;
        window.addEventListener('zell-link', () => { window.__events += 1; });
      });
      const link = `ZELL-CHAT://join?s=relay.example#${SECRET}`;
      const second = await secondLaunch(shell, ['--unknown-flag', link]);

      // The page drains the queue on the event and routes to the link's room.
      await shell.page.waitForFunction((ref) => location.hash === `#${ref}`, SECRET,
        { timeout: 15000 });
      const seen = await shell.page.evaluate(() => ({
        events: window.__events,
        server: JSON.parse(localStorage.getItem('zell.settings.v1') || '{}').server,
      }));
      assert.deepEqual(seen, { events: 1, server: 'https://relay.example' });
      assert.deepEqual(await invoke('take_links', {}), { ok: true, value: [] });

      // Neither copy wrote the link anywhere.
      assert.ok(!second.output().includes(SECRET), second.output());
      assert.ok(!shell.shell.output().includes(SECRET), shell.shell.output());
    });

  test('a link with spaces, as a chat program hands it over, opens its room', async () => {
    await secondLaunch(shell, ['zell-chat://join?s=relay.example#river stone apple music']);
    await shell.page.waitForFunction(() => location.hash === '#river-stone-apple-music', null,
      { timeout: 15000 });
  });

  test('media_open and media_folder answer when the opener has finished, with its failure',
    async () => {
      const name = 'shot 1.png';
      const file = join(shell.home.dir, 'Pictures', 'zell chat', name);
      assert.equal(await shell.page.evaluate((n) => window.__DESKTOP_BRIDGE__.invoke('media_write',
        new Uint8Array([1, 2, 3]), { headers: { 'x-kind': 'picture', 'x-name': n } }), name), file);

      opener.behave('exit 3');
      const failed = await invoke('media_open', { kind: 'picture', name });
      assert.equal(failed.ok, false);
      assert.match(failed.value, /exit status 3/);

      opener.unstartable(true);
      const unstarted = await invoke('media_folder', { kind: 'video' });
      opener.unstartable(false);
      assert.equal(unstarted.ok, false);
      assert.match(unstarted.value, /could not be started/);

      opener.behave('exit 0');
      assert.deepEqual(await invoke('media_folder', { kind: 'video' }), { ok: true, value: null });

      // A slow opener holds up only its own answer.
      opener.behave('sleep 5');
      const order = await shell.page.evaluate(async (n) => {
        const bridge = window.__DESKTOP_BRIDGE__;
        const seen = [];
        const open = bridge.invoke('media_open', { kind: 'picture', name: n })
          .then((v) => seen.push(`opened ${v}`));
        await bridge.invoke('rec_status', {}).then(() => seen.push('rec_status'));
        await bridge.invoke('media_list', {}).then(() => seen.push('media_list'));
        await open;
        return seen;
      }, name);
      assert.deepEqual(order, ['rec_status', 'media_list', 'opened null']);
      assert.equal(opener.opened(),
        [file, join(shell.home.dir, 'Videos', 'zell chat'), file].map((p) => `${p}\n`).join(''));
      await invoke('media_delete', { kind: 'picture', name });
    });

  test('a link that asks for a new window opens outside the application', async () => {
    const before = opener.opened();
    opener.behave('exit 0');
    await shell.page.evaluate(() => {
      const a = document.createElement('a');
      a.href = 'https://relay.example/help';
      a.target = '_blank';
      document.body.append(a);
      a.click();
      a.remove();
    });
    for (let i = 0; i < 100 && opener.opened() === before; i++) {
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal(opener.opened().slice(before.length), 'https://relay.example/help\n');
    assert.ok(shell.page.url().startsWith('zell://localhost/index.html'), 'the window stays');
  });

  test('the page writes a recording in chunks into Videos/zell chat, lists and deletes it',
    async () => {
      const name = 'zell chat 2024-05-01 12-30-00.webm';
      const folder = join(shell.home.dir, 'Videos', 'zell chat');
      const answers = await shell.page.evaluate(async (n) => {
        const chunks = [
          Uint8Array.from({ length: 256 }, (_, i) => i),
          new TextEncoder().encode('second piece'),
          new Uint8Array(300000).fill(7),
        ];
        const out = [];
        for (let i = 0; i < chunks.length; i++) {
          out.push(await window.__DESKTOP_BRIDGE__.invoke('media_write', chunks[i], {
            headers: { 'x-kind': 'video', 'x-name': n, 'x-append': i === 0 ? '0' : '1' },
          }));
        }
        return out;
      }, name);
      const path = join(folder, name);
      assert.deepEqual(answers, [path, path, path]);

      const expected = Buffer.concat([
        Buffer.from(Array.from({ length: 256 }, (_, i) => i)),
        Buffer.from('second piece'),
        Buffer.alloc(300000, 7),
      ]);
      assert.ok(readFileSync(path).equals(expected));

      const listed = await invoke('media_list', {});
      assert.equal(listed.ok, true);
      assert.equal(listed.value.length, 1);
      const [entry] = listed.value;
      assert.deepEqual(Object.keys(entry), ['name', 'kind', 'size', 'modified']);
      assert.equal(entry.name, name);
      assert.equal(entry.kind, 'video');
      assert.equal(entry.size, expected.length);
      assert.ok(entry.modified > 1.6e12);

      assert.deepEqual(await invoke('media_delete', { kind: 'video', name }), { ok: true, value: null });
      assert.equal(existsSync(path), false);
      assert.deepEqual(await invoke('media_list', {}), { ok: true, value: [] });
      assert.deepEqual(await invoke('media_delete', { kind: 'video', name }),
        { ok: false, value: 'No such file or directory (os error 2)' });
    });

  test('names that leave the media folder, and JSON bodies, are refused', async () => {
    const write = (headers, body) => shell.page.evaluate(async ([h, b]) => {
      try {
        const args = b === null ? { any: 1 } : new TextEncoder().encode(b);
        return await window.__DESKTOP_BRIDGE__.invoke('media_write', args, { headers: h });
      } catch (e) {
        return `rejected: ${e}`;
      }
    }, [headers, body]);
    assert.equal(await write({ 'x-kind': 'video', 'x-name': '../../escape.webm' }, 'x'),
      'rejected: invalid file name');
    assert.equal(await write({ 'x-kind': 'picture', 'x-name': 'x.png;rm -rf ~' }, 'x'),
      'rejected: invalid file name');
    assert.equal(await write({ 'x-kind': 'Video', 'x-name': 'clip.webm' }, 'x'),
      'rejected: unknown folder');
    // JSON arguments carry their headers too; the folder exists before the refusal.
    assert.equal(await write({ 'x-kind': 'video', 'x-name': 'clip.webm' }, null),
      'rejected: expected raw bytes');
    assert.equal(existsSync(join(shell.home.dir, 'escape.webm')), false);
    assert.deepEqual(readdirSync(join(shell.home.dir, 'Videos', 'zell chat')), []);

    assert.deepEqual(await invoke('rec_supported', {}), { ok: true, value: false });
    assert.deepEqual(await invoke('rec_start', { args: {} }), { ok: false, value: 'unsupported' });
    assert.deepEqual(await invoke('rec_status'), { ok: true, value: null });
    assert.deepEqual(await invoke('rec_set_mic', { on: 'yes' }), {
      ok: false,
      value: 'invalid args `on` for command `rec_set_mic`: expected a boolean',
    });
  });

  test('a frame of another origin has no bridge and is not heard by the shell', async () => {
    await shell.page.evaluate(() => {
      const frame = document.createElement('iframe');
      frame.sandbox = 'allow-scripts';
      frame.srcdoc = '<p>elsewhere</p>';
      document.body.append(frame);
      return new Promise((done) => { frame.onload = done; });
    });
    const frame = shell.page.frames().find((f) => f !== shell.page.mainFrame());
    assert.ok(frame);
    const facts = await frame.evaluate(() => {
      const transport = window.qt && window.qt.webChannelTransport;
      window.__answered = 'no transport';
      if (transport) {
        // Speak the channel's protocol directly: "init" must get no answer here.
        window.__answered = 'silent';
        transport.onmessage = () => { window.__answered = 'answered'; };
        transport.send(JSON.stringify({ type: 3, id: 1 }));
      }
      return { origin: window.origin, bridge: typeof window.__DESKTOP_BRIDGE__ };
    });
    assert.equal(facts.origin, 'null');
    assert.equal(facts.bridge, 'undefined');
    // The page's own bridge still works afterwards; the shell answers in turn,
    // so an answer to the frame would have come before this one.
    assert.deepEqual(await invoke('rec_status', {}), { ok: true, value: null });
    assert.notEqual(await frame.evaluate(() => window.__answered), 'answered');
    await shell.page.evaluate(() => document.querySelector('iframe')?.remove());
  });
});
