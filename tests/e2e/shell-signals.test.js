// The real desktop shell ended by a signal, as a session's end or a terminal
// ends it: what the page saved is there after the next start.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startDisplay } from './lib/display.js';
import { makeHome, processTree, startShell, stillRunning, storedOnDisk } from './lib/shell.js';

const KEY = 'zell.settings.v1';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** The page's stored settings with `name` in them, as the page itself stores them. */
const saveName = (page, name) =>
  page.evaluate(([key, value]) => {
    const record = JSON.parse(localStorage.getItem(key) || '{}');
    localStorage.setItem(key, JSON.stringify({ ...record, name: value }));
  }, [KEY, name]);

describe('desktop shell ended by a signal', { timeout: 240000 }, () => {
  let display;

  before(async () => {
    display = await startDisplay();
  });

  after(async () => {
    await display?.stop();
  });

  /** The name in the stored settings, as a new shell in `home` finds it. */
  async function savedNameAfterStart(home) {
    const shell = await startShell(display.display, { home });
    try {
      const text = await shell.page.evaluate((key) => localStorage.getItem(key), KEY);
      return JSON.parse(text ?? '{}').name;
    } finally {
      await shell.stop();
    }
  }

  for (const signal of ['SIGTERM', 'SIGINT']) {
    test(`${signal} quits with status 0, keeps the settings and leaves no process`, async () => {
      const home = makeHome();
      try {
        const shell = await startShell(display.display, { home });
        try {
          await saveName(shell.page, 'Tester');
          await storedOnDisk(home, 'Tester');
          const tree = processTree(shell.shell.proc.pid);
          assert.ok(tree.length > 1, 'the engine runs helper processes');
          shell.shell.proc.kill(signal);
          const timer = setTimeout(() => shell.shell.proc.kill('SIGKILL'), 30000);
          const ended = await shell.shell.exited;
          clearTimeout(timer);
          assert.deepEqual(ended, { code: 0, signal: null }, shell.shell.output());
          for (let i = 0; i < 50 && stillRunning(tree).length; i++) await sleep(100);
          assert.deepEqual(stillRunning(tree), []);
        } finally {
          await shell.stop();
        }

        assert.equal(await savedNameAfterStart(home), 'Tester');
      } finally {
        home.remove();
      }
    });
  }

  test('a kill with no time to close keeps what the page saved a few seconds before', async () => {
    const home = makeHome();
    try {
      const shell = await startShell(display.display, { home });
      try {
        await saveName(shell.page, 'Killed');
        // the engine writes local storage out within a second of a change, not
        // its default five: what a kill leaves is what is on disk by then
        await storedOnDisk(home, 'Killed', 3000);
        shell.shell.proc.kill('SIGKILL');
        await shell.shell.exited;
      } finally {
        await shell.stop();
      }

      assert.equal(await savedNameAfterStart(home), 'Killed');
    } finally {
      home.remove();
    }
  });
});
