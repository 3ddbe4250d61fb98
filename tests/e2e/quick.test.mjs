// The quick-capture page against the real backend: live detection, saving by Ctrl+Enter with
// the automatic or a chosen type, hiding after a save or staying open, pictures by paste (also
// one only the backend can read from the clipboard) and by drop, and the keys that close the menu
// or the window.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import {
  holdCommand,
  nextPaint,
  openPage,
  recordCalls,
  startServer,
  startServerAndBrowser,
} from './harness.mjs';

// A wallet address whose mixed case is a correct checksum.
const WALLET = '0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed';
// A 1 x 1 PNG.
const PNG_BASE64 =
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwAD' +
  'hgGAWjR9awAAAABJRU5ErkJggg==';

const { server, browser } = await startServerAndBrowser();

async function openQuick() {
  const { tab } = await openPage(browser, server, 'quick.html', { ready: true });
  return tab;
}

// A quick page whose timers run only when the test advances its clock, and which notes the
// command of every call it sends (synchronously, unlike the browser's request events).
async function openQuickOnPausedClock() {
  const tab = await browser.context.newPage();
  await tab.addInitScript(() => {
    window.sentCommands = [];
    const send = window.fetch;
    window.fetch = (url, init) => {
      if (String(url).endsWith('/__tekamo/invoke')) {
        window.sentCommands.push(JSON.parse(init.body).cmd);
      } else if (String(url).endsWith('/__tekamo/emit')) {
        window.sentCommands.push('emit');
      }
      return send(url, init);
    };
  });
  await tab.clock.install();
  await tab.goto(`${server.url}/quick.html`);
  await tab.waitForFunction(() => document.documentElement.dataset.ready === '1');
  await tab.clock.pauseAt(Date.now() + 60000);
  await tab.evaluate(() => {
    window.sentCommands.length = 0;
  });
  return tab;
}

function sentCommands(tab) {
  return tab.evaluate(() => [...window.sentCommands]);
}

function view(tab) {
  return tab.evaluate(() => ({
    badge: document.getElementById('badge-text').textContent,
    locked: !document.getElementById('badge-lock').hidden,
    color: document.documentElement.style.getPropertyValue('--quick-color'),
    status: document.getElementById('status').className,
    active: [...document.querySelectorAll('.type-menu-item.active')].map((e) => e.dataset.type),
    input: document.getElementById('input').value,
  }));
}

function statusIs(tab, text) {
  return tab.waitForFunction(
    (want) => document.getElementById('status').textContent === want,
    text,
  );
}

function setHideAfterSave(tab, on) {
  return tab.evaluate(async (value) => {
    const cfg = await window.tekamo.invoke('get_settings');
    const changed = { ...cfg, quick_hide_after_save: value };
    await window.tekamo.invoke('update_settings', { cfg: changed });
  }, on);
}

// Hands the page a paste or drop event carrying `files` ({name, type, base64}); answers whether
// the page took the event over.
function deliverFiles(tab, kind, files) {
  return tab.evaluate(
    ({ kind, files }) => {
      const transfer = new DataTransfer();
      for (const { name, type, base64 } of files) {
        const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
        transfer.items.add(new File([bytes], name, { type }));
      }
      const target = document.getElementById('input');
      const how = { bubbles: true, cancelable: true };
      const event =
        kind === 'paste'
          ? new ClipboardEvent('paste', { ...how, clipboardData: transfer })
          : new DragEvent('drop', { ...how, dataTransfer: transfer });
      return !target.dispatchEvent(event);
    },
    { kind, files },
  );
}

const PICTURE = { name: 'shot.png', type: 'image/png', base64: PNG_BASE64 };
const NOTE = { name: 'note.txt', type: 'text/plain', base64: btoa('just text') };

describe('quick capture', { timeout: 300000 }, () => {
  it('detects a wallet once, saves it, hides after the message and main lists it', async (t) => {
    const { tab: main } = await openPage(browser, server, 'index.html', { ready: true });
    const tab = await openQuickOnPausedClock();
    // The clock belongs to the whole browser: the other tests run on real time.
    t.after(() => main.clock.resume());
    const creates = recordCalls(tab, 'create_item');

    assert.equal(await tab.evaluate(() => document.activeElement.id), 'input');
    await tab.keyboard.type(WALLET);
    await tab.clock.runFor(119);
    assert.deepEqual(await sentCommands(tab), []);
    await tab.clock.runFor(1);
    assert.deepEqual(await sentCommands(tab), ['detect_text']);
    await statusIs(tab, '✓ 校验和通过');
    assert.deepEqual(await view(tab), {
      badge: '钱包地址',
      locked: false,
      color: '#3ddc84',
      status: 'status ok',
      active: ['auto'],
      input: WALLET,
    });

    await tab.keyboard.press('Control+Enter');
    await statusIs(tab, '✓ 已保存');
    assert.deepEqual(creates, [{ content: WALLET, typeHint: null }]);
    assert.equal(await tab.inputValue('#input'), '');
    await tab.clock.runFor(219);
    assert.equal((await sentCommands(tab)).at(-1), 'emit');
    await tab.clock.runFor(1);
    assert.equal((await sentCommands(tab)).at(-1), 'hide_quick');
    await statusIs(tab, '');
    await main.waitForFunction(() => document.querySelectorAll('#list-items .item').length === 1);
    assert.match(await main.textContent('#list-items .item'), /0x5aAe/);

    // Summoned again before the hide: the page stays up, empty, and never hides itself.
    await tab.fill('#input', 'second note');
    await tab.keyboard.press('Control+Enter');
    await statusIs(tab, '✓ 已保存');
    await tab.clock.runFor(100);
    await tab.evaluate(() => window.tekamo.invoke('open_quick'));
    await statusIs(tab, '');
    await tab.evaluate(() => {
      window.sentCommands.length = 0;
    });
    await tab.clock.runFor(1000);
    assert.ok(!(await sentCommands(tab)).includes('hide_quick'));
    assert.equal(await tab.inputValue('#input'), '');
    await tab.close();
    await main.close();
  });

  it('keeps a type chosen by hand until the save, then stays open to continue', async () => {
    const tab = await openQuick();
    await setHideAfterSave(tab, false);
    // Summoning again resets the page and reads the settings anew.
    const reread = tab.waitForResponse((r) => r.request().postData()?.includes('"get_settings"'));
    await tab.fill('#input', 'left over');
    await tab.evaluate(() => window.tekamo.invoke('open_quick'));
    await reread;
    assert.equal(await tab.inputValue('#input'), '');

    const creates = recordCalls(tab, 'create_item');
    const hides = recordCalls(tab, 'hide_quick');
    await tab.keyboard.type('meeting notes');
    await tab.waitForFunction(() => document.getElementById('badge-text').textContent === '文本');
    await tab.keyboard.press('Alt+3');
    assert.deepEqual(await view(tab), {
      badge: '钱包地址',
      locked: true,
      color: '#3ddc84',
      status: 'status',
      active: ['wallet'],
      input: 'meeting notes',
    });
    assert.equal(await tab.textContent('#status'), '— 该链无校验和');

    // A failure keeps the text, and its message reaches the page as text.
    const gate = await holdCommand(tab, 'create_item');
    await tab.keyboard.press('Control+Enter');
    const failing = await gate.call(0);
    assert.equal(await tab.textContent('#status'), '保存中…');
    await tab.keyboard.press('Meta+Enter');
    await gate.release(failing, { ok: false, error: { code: 'X', message_key: '<b>boom</b>' } });
    await statusIs(tab, '保存失败：<b>boom</b>');
    assert.equal(await tab.locator('#status b').count(), 0);
    assert.equal(gate.held.length, 1, 'a save while one is under way is ignored');
    await gate.stop();

    await tab.keyboard.press('Control+Enter');
    await statusIs(tab, '✓ 已保存，可继续输入');
    assert.deepEqual(creates.at(-1), { content: 'meeting notes', typeHint: 'wallet' });
    assert.deepEqual(await view(tab), {
      badge: '自动识别',
      locked: false,
      color: '#7c7f87',
      status: 'status ok',
      active: ['auto'],
      input: '',
    });
    assert.equal(await tab.evaluate(() => document.activeElement.id), 'input');
    assert.equal(hides.length, 0);

    // Alt+0 gives the detected type back without asking again.
    await tab.fill('#input', 'https://example.org/a');
    await tab.waitForFunction(() => document.getElementById('badge-text').textContent === '网址');
    const detects = recordCalls(tab, 'detect_text');
    await tab.keyboard.press('Alt+7');
    assert.equal((await view(tab)).badge, '账号');
    await tab.keyboard.press('Alt+0');
    assert.deepEqual([(await view(tab)).badge, (await view(tab)).locked], ['网址', false]);
    assert.equal(detects.length, 0);
    await tab.close();
  });

  // Hide after save is still off from the test before.
  it('saves pasted and dropped pictures, keeps the text; Escape shuts the menu first', async () => {
    const tab = await openQuick();
    const images = recordCalls(tab, 'save_image');
    const hides = recordCalls(tab, 'hide_quick');
    await tab.fill('#input', 'draft');
    await tab.waitForFunction(() => document.getElementById('badge-text').textContent === '文本');

    assert.equal(await deliverFiles(tab, 'paste', [PICTURE]), true);
    await statusIs(tab, '✓ 图片已保存，可继续输入');
    assert.deepEqual(images, [{ data: PNG_BASE64 }]);
    assert.equal(await tab.inputValue('#input'), 'draft');
    assert.equal(await deliverFiles(tab, 'paste', [NOTE]), false, 'a paste without a picture');

    // A drop is always taken; only a picture among the files is saved.
    assert.equal(await deliverFiles(tab, 'drop', [NOTE]), true);
    await tab.evaluate(() => {
      document.getElementById('status').textContent = '';
    });
    assert.equal(await deliverFiles(tab, 'drop', [NOTE, PICTURE]), true);
    await statusIs(tab, '✓ 图片已保存，可继续输入');
    assert.equal(images.length, 2);

    await tab.click('#badge');
    assert.equal(await tab.getAttribute('#badge', 'aria-expanded'), 'true');
    assert.equal(await tab.evaluate(() => document.activeElement.id), 'input');
    await tab.keyboard.press('Escape');
    assert.equal(await tab.getAttribute('#badge', 'aria-expanded'), 'false');
    assert.equal(await tab.evaluate(() => document.getElementById('type-menu').className), '');
    assert.equal(await tab.inputValue('#input'), 'draft');
    assert.equal(hides.length, 0);

    const hidden = tab.waitForRequest((r) => r.postData()?.includes('"hide_quick"'));
    await tab.keyboard.press('Escape');
    await hidden;
    assert.equal(await tab.inputValue('#input'), '');
    await tab.close();
  });

  // The page was loaded under one language (handed over with the settings); the user then chose
  // the other in the main window. Summoning the window again keeps that choice.
  it('keeps the language chosen after its load when it is summoned again', async (t) => {
    const saveLanguage = (tab, lang) =>
      tab.evaluate(async (language) => {
        const cfg = await window.tekamo.invoke('get_settings');
        await window.tekamo.invoke('update_settings', { cfg: { ...cfg, language } });
      }, lang);
    const texts = (tab) =>
      tab.evaluate(() => [
        document.documentElement.lang,
        document.getElementById('badge-text').textContent,
        ...[...document.querySelectorAll('footer [data-i18n]')].map((e) => e.textContent),
      ]);
    const cases = [
      ['auto', 'en', ['en', 'Auto Detect', 'Cancel', 'Save']],
      ['en', 'zh', ['zh-CN', '自动识别', '取消', '保存']],
    ];
    for (const [loadedIn, chosen, expected] of cases) {
      const tab = await openQuick();
      t.after(async () => {
        await saveLanguage(tab, 'auto');
        await tab.evaluate(() => localStorage.setItem('parvilo_lang', 'auto'));
        await tab.close();
      });
      await saveLanguage(tab, loadedIn);
      await tab.reload();
      await tab.waitForFunction(() => document.documentElement.dataset.ready === '1');

      await tab.evaluate((lang) => window.tekamo.emit('language-changed', { lang }), chosen);
      await tab.waitForFunction((want) => document.documentElement.lang === want, expected[0]);
      assert.deepEqual(await texts(tab), expected);
      await saveLanguage(tab, chosen);

      const reread = tab.waitForResponse((r) => r.request().postData()?.includes('"get_settings"'));
      await tab.evaluate(() => window.tekamo.invoke('open_quick'));
      await reread;
      assert.deepEqual(await texts(tab), expected, `loaded in ${loadedIn}, then ${chosen}`);
    }
  });

  // The page's paste event brings no data for a picture another program put on the clipboard
  // (so in WebKitGTK); the backend reads the clipboard itself. Hide after save is still off.
  it('saves a picture on the clipboard that the paste event does not carry', async () => {
    const tab = await openQuick();
    const pastes = recordCalls(tab, 'paste_image');
    const images = () =>
      tab.evaluate(async () => {
        const page = await window.tekamo.invoke('list_items', { typeFilter: 'image' });
        return page.items.map((item) => item.title);
      });
    const before = await images();
    await tab.evaluate(() =>
      window.tekamo.invoke('e2e_set_clipboard', { imageWidth: 3, imageHeight: 2 }),
    );
    await tab.fill('#input', 'draft');
    await tab.waitForFunction(() => document.getElementById('badge-text').textContent === '文本');
    await tab.keyboard.press('Control+v');
    await statusIs(tab, '✓ 图片已保存，可继续输入');
    assert.equal(pastes.length, 1);
    assert.deepEqual(await images(), ['图片 3×2', ...before]);
    assert.equal(await tab.inputValue('#input'), 'draft');

    // Nothing on the clipboard: the backend's sentence, as it is.
    await tab.evaluate(() => window.tekamo.invoke('e2e_set_clipboard', {}));
    await tab.keyboard.press('Control+v');
    await statusIs(tab, '剪贴板里没有可粘贴的图片');
    assert.equal(await tab.getAttribute('#status', 'class'), 'status bad');
    assert.equal((await images()).length, before.length + 1);

    // A paste that carries text is the text area's own.
    const taken = await tab.evaluate(() => {
      const transfer = new DataTransfer();
      transfer.setData('text/plain', 'words');
      const event = new ClipboardEvent('paste', {
        bubbles: true,
        cancelable: true,
        clipboardData: transfer,
      });
      return !document.getElementById('input').dispatchEvent(event);
    });
    assert.equal(taken, false);
    assert.equal(pastes.length, 2);
    await tab.close();
  });
});

// A vault under a passphrase this session does not remember: the backend refuses every save.
describe('quick capture on a locked vault', { timeout: 300000 }, () => {
  let sealed;

  before(async () => {
    sealed = await startServer({
      seed: [{ cmd: 'enable_encryption', args: { pass: 'vault pass 1', remember: false } }],
    });
  });

  after(() => sealed?.stop());

  // Ctrl+Enter soon after typing: the text's detection answers after the refused save.
  it('keeps the refusal in view when a detection answers after it', async (t) => {
    const cases = [
      ['zh', '保存失败：已锁定，请先输入口令解锁'],
      ['en', 'Save failed: Locked. Enter the passphrase to unlock'],
    ];
    for (const [lang, refusal] of cases) {
      const { tab } = await openPage(browser, sealed, 'quick.html', { ready: true });
      t.after(() => tab.close());
      await tab.evaluate(
        (language) => window.tekamo.emit('language-changed', { lang: language }),
        lang,
      );
      await tab.waitForFunction((want) => document.documentElement.lang.startsWith(want), lang);
      const detection = await holdCommand(tab, 'detect_text');
      // One input event, so one detection: typed key by key on a slow machine, each pause
      // would ask for its own.
      await tab.fill('#input', 'a note for later');
      const late = await detection.call(0);

      await tab.keyboard.press('Control+Enter');
      await statusIs(tab, refusal);
      await detection.release(late);
      await nextPaint(tab);
      assert.deepEqual(
        [await tab.textContent('#status'), await tab.getAttribute('#status', 'class')],
        [refusal, 'status bad'],
        lang,
      );
      assert.equal(await tab.inputValue('#input'), 'a note for later');

      // Editing the text gives the line back to the detection.
      await tab.keyboard.type('!');
      await detection.release(await detection.call(1));
      await statusIs(tab, '');
      await detection.stop();
    }
  });
});
