// The real desktop shell whose storage folder cannot be written: the engine
// keeps local storage in memory alone and never says so, and the page tells
// the user once that their settings could not be saved.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { settingsChecked } from './lib/app.js';
import { startDisplay } from './lib/display.js';
import { makeHome, startShell } from './lib/shell.js';

const SAVE_FAILED = "Couldn't save your settings.";

describe('desktop shell with a storage folder it cannot write', { timeout: 180000 }, () => {
  let display;

  before(async () => {
    display = await startDisplay();
  });

  after(async () => {
    await display?.stop();
  });

  // A file where the engine's folder should be cannot be written into, by
  // root either.
  const cases = [
    ['a folder that cannot be written', true, [SAVE_FAILED]],
    ['a folder that takes the writes', false, []],
  ];
  for (const [what, broken, want] of cases) {
    test(`${what}: ${want.length} toast after two saves`, async () => {
      const home = makeHome();
      const blocker = join(home.dir, '.local/share/zell-chat/webengine');
      if (broken) {
        mkdirSync(join(home.dir, '.local/share/zell-chat'), { recursive: true });
        writeFileSync(blocker, 'in the way');
      }
      const shell = await startShell(display.display, { home });
      try {
        const { page } = shell;
        const save = (patch) =>
          page.evaluate(async (p) => {
            // the page's own module: the same instance the app runs
            const settings = await import('/js/settings.js');
            settings.save(p);
            return settings.settings.compact;
          }, patch);
        // every toast, however soon it fades
        await page.evaluate(() => {
          const seen = [];
          Object.defineProperty(window, '__toastsSeen', { value: seen });
          new MutationObserver((records) => {
            for (const r of records) {
              for (const n of r.addedNodes) if (n instanceof Element && n.matches('.toast')) seen.push(n.textContent);
            }
          }).observe(document, { childList: true, subtree: true });
        });
        assert.equal(await save({ compact: true }), true);
        assert.equal(await settingsChecked(page), !broken);
        assert.equal(await save({ sounds: false }), true, 'the change lives on in memory');
        assert.equal(await settingsChecked(page), !broken);
        assert.deepEqual(await page.evaluate(() => window.__toastsSeen.slice()), want);
        if (broken) assert.equal(readFileSync(blocker, 'utf8'), 'in the way');
      } finally {
        await shell.stop();
        home.remove();
      }
    });
  }
});
