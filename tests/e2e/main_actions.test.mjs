// Item actions on the main page in Chromium against the real backend: delete with undo, paste
// as new, copying by keyboard, the shortcuts while locked, the context menu and dropped images.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import {
  commandOf,
  holdCommand,
  nextPaint,
  openPage,
  recordCalls,
  startServerAndBrowser,
  waitForToast,
} from './harness.mjs';

const PNG_BASE64 =
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwAD' +
  'hgGAWjR9awAAAABJRU5ErkJggg==';
const FILLERS = 30;
const ID = { card: FILLERS + 1, victim: FILLERS + 2, image: FILLERS + 3 };

const SEED = [
  ...Array.from({ length: FILLERS }, (_, i) => ({
    cmd: 'create_item',
    args: { content: `filler line ${i + 1}` },
  })),
  { cmd: 'create_item', args: { content: '378282246310005' } },
  { cmd: 'create_item', args: { content: 'victim to delete' } },
  { cmd: 'save_image', args: { data: PNG_BASE64 } },
];

const { server, browser } = await startServerAndBrowser({ seed: SEED });

async function openMain() {
  const { tab } = await openPage(browser, server, 'index.html', { ready: true });
  await tab.waitForSelector('#list-items .item');
  return tab;
}

async function select(tab, id) {
  await tab.click(`#list-items .item[data-id="${id}"]`);
  await tab.waitForSelector(`#list-items .item.selected[data-id="${id}"]`);
}

function openToasts(tab) {
  return tab.$$eval('#toast-stack .sonner-toast:not([data-closing]) .toast-msg', (nodes) =>
    nodes.map((node) => node.textContent),
  );
}

async function sent(tab, calls, n) {
  while (calls.length < n) {
    await nextPaint(tab);
  }
  return calls;
}

// Hands the window a drop (with drag-enter first) of `files` ({name, type, base64}).
function dropFiles(tab, files) {
  return tab.evaluate((list) => {
    const transfer = new DataTransfer();
    for (const { name, type, base64 } of list) {
      const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
      transfer.items.add(new File([bytes], name, { type }));
    }
    const how = { bubbles: true, cancelable: true, dataTransfer: transfer };
    document.body.dispatchEvent(new DragEvent('dragenter', how));
    const dragging = document.body.classList.contains('dragging');
    document.body.dispatchEvent(new DragEvent('drop', how));
    return { dragging, after: document.body.classList.contains('dragging') };
  }, files);
}

// Puts the page into the locked state the way a LOCKED answer does.
async function lockPage(tab) {
  const gate = await holdCommand(tab, 'list_items');
  await tab.fill('#search', 'anything');
  await gate.release(await gate.call(0), {
    ok: false,
    error: { code: 'LOCKED', message_key: '已锁定，请先输入口令解锁' },
  });
  await gate.stop();
  await tab.waitForSelector('#lock', { state: 'visible' });
  // The lock screen takes the focus; the keys below then reach the page itself.
  await tab.waitForFunction(() => document.activeElement?.id === 'lock-pass');
  await tab.evaluate(() => document.activeElement.blur());
}

const PICTURE = { name: 'a.png', type: 'image/png', base64: PNG_BASE64 };

describe('item actions', { timeout: 300000 }, () => {
  it('deletes without a question; Undo within 8 s restores and reselects', async (t) => {
    const tab = await openMain();
    // The page's timers move only when the test moves the clock.
    await tab.clock.install();
    await tab.clock.pauseAt(Date.now() + 60000);
    t.after(() => tab.clock.resume());
    const dialogs = [];
    tab.on('dialog', (dialog) => {
      dialogs.push(dialog.message());
      dialog.dismiss();
    });
    const deletes = recordCalls(tab, 'delete_item');
    const restores = recordCalls(tab, 'restore_item');
    await select(tab, ID.victim);
    await tab.keyboard.press('Delete');
    await tab.waitForSelector(`#list-items .item[data-id="${ID.victim}"]`, { state: 'detached' });
    assert.deepEqual(deletes, [{ id: ID.victim }]);
    assert.deepEqual(dialogs, []);
    assert.notEqual(
      await tab.getAttribute('#list-items .item.selected', 'data-id'),
      String(ID.victim),
    );

    await tab.clock.runFor(7800);
    assert.deepEqual(await openToasts(tab), ['已移到回收站']);
    await tab.click('.toast-action-btn');
    await tab.waitForSelector(`#list-items .item.selected[data-id="${ID.victim}"]`);
    assert.deepEqual(restores, [{ id: ID.victim }]);
    await waitForToast(tab, '已恢复这条记录');

    // Left alone, the offer goes after 8 seconds.
    await tab.click('#btn-del');
    await waitForToast(tab, '已移到回收站');
    await tab.clock.runFor(8300);
    assert.ok(!(await openToasts(tab)).includes('已移到回收站'));
    await tab.evaluate((id) => window.tekamo.invoke('restore_item', { id }), ID.victim);
    await tab.close();
  });

  it('does nothing on Ctrl+V, Delete, Ctrl+C or typing while locked', async () => {
    const tab = await openMain();
    await select(tab, ID.card);
    const calls = ['paste_new', 'delete_item', 'copy_text', 'copy_image', 'record_use'].map(
      (command) => [command, recordCalls(tab, command)],
    );
    await lockPage(tab);
    for (const key of ['Control+v', 'Delete', 'Control+c', 'q', 'ArrowDown']) {
      await tab.keyboard.press(key);
    }
    await nextPaint(tab);
    for (const [command, made] of calls) {
      assert.deepEqual(made, [], command);
    }
    assert.equal(await tab.inputValue('#search'), 'anything');
    // Dropped pictures are refused too.
    const saves = recordCalls(tab, 'save_image');
    await dropFiles(tab, [PICTURE]);
    await waitForToast(tab, '已锁定，解锁后再拖入图片');
    assert.deepEqual(saves, []);
    await tab.close();
  });

  it('pastes as new into the full list, selecting the new row', async () => {
    const tab = await openMain();
    await tab.evaluate(() =>
      window.tekamo.invoke('e2e_set_clipboard', { text: 'a note from the clipboard' }),
    );
    await tab.click('.chip[data-type="card"]');
    await tab.waitForFunction(() => document.querySelectorAll('#list-items .item').length === 1);
    await tab.keyboard.press('Control+v');
    await waitForToast(tab, '已新建 文本');
    assert.equal(await tab.getAttribute('.chip.active', 'data-type'), 'all');
    const selected = tab.locator('#list-items .item.selected .title');
    assert.equal(await selected.textContent(), 'a note from the clipboard');
    assert.equal(await tab.textContent('#detail .body-text'), 'a note from the clipboard');

    // The backend's own sentence about the clipboard shows as it is; others get a prefix.
    const failures = [
      [{}, '剪贴板里没有可粘贴的文字或图片'],
      [{ text: '   ' }, '粘贴失败：内容为空'],
    ];
    for (const [clipboard, notice] of failures) {
      await tab.evaluate((args) => window.tekamo.invoke('e2e_set_clipboard', args), clipboard);
      await tab.keyboard.press('Control+v');
      await waitForToast(tab, notice);
    }
    await tab.close();
  });

  it('copies the item on Ctrl+C unless text is selected; an image goes as a picture', async () => {
    const tab = await openMain();
    const copies = recordCalls(tab, 'copy_text');
    const uses = recordCalls(tab, 'record_use');
    await select(tab, ID.card);
    await tab.keyboard.press('Control+c');
    assert.deepEqual((await sent(tab, copies, 1))[0], { text: '378282246310005', sensitive: true });
    assert.deepEqual(uses, [{ id: ID.card }]);

    await tab.evaluate(() => {
      const range = document.createRange();
      range.selectNodeContents(document.querySelector('#detail .card-number'));
      window.getSelection().removeAllRanges();
      window.getSelection().addRange(range);
    });
    await tab.keyboard.press('Control+c');
    await nextPaint(tab);
    assert.equal(copies.length, 1, 'the browser copies a selection');
    assert.equal(uses.length, 1);

    const images = recordCalls(tab, 'copy_image');
    await select(tab, ID.image);
    await tab.keyboard.press('Control+c');
    await waitForToast(tab, '图片已复制');
    assert.deepEqual(images, [{ id: ID.image }]);
    const clipboard = await tab.evaluate(() => window.tekamo.invoke('e2e_read_clipboard'));
    assert.equal(clipboard.image, true);
    assert.equal(copies.length, 1);
    await tab.close();
  });

  it('starts a search with a typed letter; a space scrolls the list instead', async () => {
    const tab = await openMain();
    const lists = recordCalls(tab, 'list_items');
    await tab.keyboard.press('f');
    assert.equal(await tab.evaluate(() => document.activeElement.id), 'search');
    assert.equal(await tab.inputValue('#search'), 'f');
    assert.equal((await sent(tab, lists, 1))[0].query, 'f');
    // The whole list's answer must have replaced the search's rows before the space: a fresh
    // page starts at the top, which would undo a scroll made while it was on its way.
    const whole = tab.waitForResponse((response) => {
      const body = commandOf(response.request());
      return body?.cmd === 'list_items' && !body.args?.query;
    });
    await tab.keyboard.press('Escape');
    await sent(tab, lists, 2);
    await (await whole).finished();
    await tab.waitForFunction(() => document.querySelectorAll('#list-items .item').length > 20);
    await nextPaint(tab);
    await tab.keyboard.press(' ');
    await tab.waitForFunction(() => document.getElementById('list').scrollTop > 0);
    assert.equal(await tab.inputValue('#search'), '');
    await tab.close();
  });

  it('puts the selected item on the desktop with Alt+S and marks its sticky button', async () => {
    const tab = await openMain();
    const opens = recordCalls(tab, 'open_sticky_window');
    await select(tab, ID.card);
    assert.equal(await tab.textContent('#btn-stick-desktop'), '贴到桌面');
    await tab.keyboard.press('Alt+s');
    await tab.waitForSelector('#btn-stick-desktop.sticky-active');
    assert.equal(await tab.textContent('#btn-stick-desktop'), '已贴在桌面');
    assert.deepEqual(opens, [{ itemId: ID.card }]);
    await tab.evaluate(
      (id) => window.tekamo.invoke('close_sticky_window', { itemId: id }),
      ID.card,
    );
    await tab.close();
  });

  it('keeps the context menu inside the window and runs its entries', async () => {
    const tab = await openMain();
    const size = tab.viewportSize();
    await tab.mouse.click(size.width - 2, size.height - 2, { button: 'right' });
    await tab.waitForSelector('#ctxmenu:not([hidden])');
    const box = await tab.locator('#ctxmenu').boundingBox();
    assert.ok(box.x >= 6 && box.y >= 6, JSON.stringify(box));
    assert.ok(box.x + box.width <= size.width - 6 + 0.5, JSON.stringify(box));
    assert.ok(box.y + box.height <= size.height - 6 + 0.5, JSON.stringify(box));
    assert.deepEqual(await tab.$$eval('#ctxmenu .ctx-label', (n) => n.map((e) => e.textContent)), [
      '粘贴为新条目',
    ]);
    await tab.keyboard.press('Escape');
    await tab.waitForSelector('#ctxmenu', { state: 'hidden' });

    const pins = recordCalls(tab, 'set_pinned');
    await tab.click(`#list-items .item[data-id="${ID.card}"]`, { button: 'right' });
    assert.deepEqual(await tab.$$eval('#ctxmenu .ctx-label', (n) => n.map((e) => e.textContent)), [
      '复制',
      '置顶',
      '贴到桌面',
      '删除',
      '粘贴为新条目',
    ]);
    await tab.click('#ctxmenu .ctx-item:nth-of-type(2)');
    assert.deepEqual(await sent(tab, pins, 1), [{ id: ID.card, pinned: true }]);
    assert.equal(await tab.isHidden('#ctxmenu'), true);
    await tab.waitForSelector(`#list-items .item[data-id="${ID.card}"] .pin`);
    await tab.evaluate((id) => window.tekamo.invoke('set_pinned', { id, pinned: false }), ID.card);
    await tab.close();
  });

  it('saves dropped pictures one by one and ignores other files', async () => {
    const tab = await openMain();
    const saves = recordCalls(tab, 'save_image');
    const before = await tab.locator('#list-items .item.t-image').count();
    const drop = await dropFiles(tab, [
      PICTURE,
      { name: 'b.png', type: 'image/png', base64: PNG_BASE64 },
      { name: 'c.pdf', type: 'application/pdf', base64: btoa('%PDF-1.4') },
    ]);
    assert.deepEqual(drop, { dragging: true, after: false });
    await waitForToast(tab, '已保存 2 张图片');
    assert.deepEqual(saves, [{ data: PNG_BASE64 }, { data: PNG_BASE64 }]);
    await tab.waitForFunction(
      (n) => document.querySelectorAll('#list-items .item.t-image').length === n,
      before + 2,
    );
    await dropFiles(tab, [{ name: 'c.pdf', type: 'application/pdf', base64: btoa('%PDF') }]);
    await nextPaint(tab);
    assert.equal(saves.length, 2);
    await tab.close();
  });
});
