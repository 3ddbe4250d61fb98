// The main page's start-up, theme, language and notices in Chromium against the real backend.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import {
  holdCommand,
  nextPaint,
  openPage,
  recordCalls,
  startServerAndBrowser,
  waitForToast,
} from './harness.mjs';

const HOSTILE_TITLE = '<img src=x onerror=alert(1)>';

const { server, browser } = await startServerAndBrowser({
    seed: [
      { cmd: 'create_item', args: { content: 'plain words to keep' } },
      { cmd: 'update_title', args: { id: 1, title: HOSTILE_TITLE } },
      { cmd: 'create_item', args: { content: 'second item' } },
    ],
  });

async function openMain() {
  const { tab } = await openPage(browser, server, 'index.html', { ready: true });
  return tab;
}

function toastTexts(tab) {
  return tab.$$eval('#toast-stack .sonner-toast:not([data-closing]) .toast-msg', (nodes) =>
    nodes.map((node) => node.textContent),
  );
}

describe('main page start-up', { timeout: 300000 }, () => {
  it('shows an item title that looks like markup as text', async () => {
    const tab = await openMain();
    const dialogs = [];
    tab.on('dialog', (dialog) => {
      dialogs.push(dialog.message());
      dialog.dismiss();
    });
    const hostile = tab.locator('#list-items .item[data-id="1"]');
    assert.equal(await hostile.locator('.title').textContent(), HOSTILE_TITLE);
    assert.equal(await hostile.locator('.title').getAttribute('title'), HOSTILE_TITLE);
    await hostile.click();
    await tab.waitForFunction(
      (title) => document.querySelector('#detail .detail-title')?.textContent === title,
      HOSTILE_TITLE,
    );
    assert.equal(await tab.locator('#list img, #detail img').count(), 0);
    await nextPaint(tab);
    assert.deepEqual(dialogs, []);
    await tab.close();
  });

  it('keeps the lock screen up and the list unasked until the vault status answers', async () => {
    const cases = [
      { status: { enabled: false, unlocked: false, remembered: false }, locked: false },
      { status: { enabled: true, unlocked: true, remembered: true }, locked: false },
      { status: { enabled: true, unlocked: false, remembered: false }, locked: true },
    ];
    for (const { status, locked } of cases) {
      const tab = await browser.context.newPage();
      const gate = await holdCommand(tab, 'security_status');
      const lists = recordCalls(tab, 'list_items');
      await tab.goto(`${server.url}/index.html`);
      const asked = await gate.call(0);
      await nextPaint(tab);
      assert.equal(
        await tab.isVisible('#lock'),
        true,
        'the lock screen is up from the first paint',
      );
      assert.equal(lists.length, 0, 'no list request before the vault status');

      await gate.release(asked, { ok: true, value: { ...status, warning: null } });
      await tab.waitForFunction(() => document.documentElement.dataset.ready === '1');
      assert.equal(await tab.isVisible('#lock'), locked, JSON.stringify(status));
      assert.equal(lists.length, locked ? 0 : 1, JSON.stringify(status));
      if (locked) {
        assert.equal(await tab.textContent('#stat-count'), '0 条');
        // The remember box shows what the backend said, whatever the markup ticks.
        assert.equal(await tab.isChecked('#lock-remember'), false);
      }
      await tab.close();
    }
  });

  it('treats a failed vault status as locked', async () => {
    const tab = await browser.context.newPage();
    const gate = await holdCommand(tab, 'security_status');
    const lists = recordCalls(tab, 'list_items');
    await tab.goto(`${server.url}/index.html`);
    await gate.release(await gate.call(0), { ok: false, error: 'the vault cannot be read' });
    await tab.waitForFunction(() => document.documentElement.dataset.ready === '1');
    assert.equal(await tab.isVisible('#lock'), true);
    assert.equal(lists.length, 0);
    await tab.close();
  });

  it('empties the page and locks when a list load answers LOCKED', async () => {
    const tab = await openMain();
    const gate = await holdCommand(tab, 'list_items');
    await tab.fill('#search', 'second');
    await gate.release(await gate.call(0), {
      ok: false,
      error: { code: 'LOCKED', message_key: '已锁定，请先输入口令解锁' },
    });
    await tab.waitForSelector('#lock', { state: 'visible' });
    assert.equal(await tab.locator('#list-items .item').count(), 0);
    assert.equal(await tab.textContent('#stat-count'), '0 条');
    await tab.close();
  });
});

describe('main page notices', { timeout: 300000 }, () => {
  it('keeps at most three notices open, dismissing the oldest', async () => {
    const tab = await openMain();
    await tab.evaluate(async () => {
      const { toast } = await import('/notices.js');
      for (const n of [1, 2, 3, 4]) {
        toast(`notice ${n}`, 60000);
      }
    });
    assert.deepEqual(await toastTexts(tab), ['notice 2', 'notice 3', 'notice 4']);
    await tab.waitForFunction(
      () => document.querySelectorAll('#toast-stack .sonner-toast').length === 3,
    );
    await tab.close();
  });
});

describe('main page theme', { timeout: 300000 }, () => {
  it('toggles between dark and light, stores the choice and saves the whole settings record', async () => {
    const tab = await openMain();
    assert.equal(await tab.getAttribute('html', 'data-theme'), 'dark');
    const saves = recordCalls(tab, 'update_settings');
    const settings = await tab.evaluate(() => window.tekamo.invoke('get_settings'));

    await tab.click('#btn-theme-toggle');
    await waitForToast(tab, '已切换：纸感浅色主题');
    assert.equal(await tab.getAttribute('html', 'data-theme'), 'light');
    assert.equal(await tab.evaluate(() => localStorage.getItem('pv_theme')), 'light');
    assert.deepEqual(saves, [{ cfg: { ...settings, theme: 'light' } }]);
    // The colours come from the tokens of the chosen theme.
    assert.equal(
      await tab.evaluate(() => getComputedStyle(document.body).backgroundColor),
      'rgb(244, 247, 251)',
    );

    await tab.click('#btn-theme-toggle');
    await waitForToast(tab, '已切换：极客青蓝深色主题');
    assert.equal(await tab.getAttribute('html', 'data-theme'), 'dark');
    assert.equal(await tab.evaluate(() => localStorage.getItem('pv_theme')), 'dark');
    assert.equal(saves.at(-1).cfg.theme, 'dark');
    await tab.close();
  });

  it('follows the system scheme while the preference is "system"', async () => {
    const tab = await openMain();
    const settings = await tab.evaluate(() => window.tekamo.invoke('get_settings'));
    await tab.emulateMedia({ colorScheme: 'light' });
    await tab.evaluate((cfg) => window.tekamo.emit('settings-changed', cfg), {
      ...settings,
      theme: 'system',
    });
    await tab.waitForFunction(() => document.documentElement.dataset.theme === 'light');
    assert.equal(await tab.evaluate(() => localStorage.getItem('pv_theme')), 'system');
    await tab.emulateMedia({ colorScheme: 'dark' });
    await tab.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    await tab.emulateMedia({ colorScheme: 'light' });
    await tab.waitForFunction(() => document.documentElement.dataset.theme === 'light');

    // The button switches the look it shows, and never stores "system".
    await tab.click('#btn-theme-toggle');
    await tab.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    assert.equal(await tab.evaluate(() => localStorage.getItem('pv_theme')), 'dark');
    await tab.evaluate((cfg) => window.tekamo.emit('settings-changed', cfg), settings);
    await tab.close();
  });
  it('draws no pointer glow and moves nothing when the system asks for less motion', async () => {
    const tab = await openMain();
    const look = () =>
      tab.evaluate(() => {
        const row = document.querySelector('#list-items .item');
        row.classList.add('stagger-in');
        return {
          halo: getComputedStyle(document.getElementById('ambient-halo')).display,
          row: getComputedStyle(row).animationName,
          sheet: getComputedStyle(document.querySelector('#recycle-mask .sheet')).transform,
        };
      });
    const normal = await look();
    assert.deepEqual([normal.halo, normal.row], ['block', 'row-in']);
    assert.notEqual(normal.sheet, 'none');
    await tab.emulateMedia({ reducedMotion: 'reduce' });
    // The sheet's change of look itself takes the short transition.
    await tab.waitForFunction(
      () => getComputedStyle(document.querySelector('#recycle-mask .sheet')).transform === 'none',
    );
    assert.deepEqual(await look(), { halo: 'none', row: 'none', sheet: 'none' });
    await tab.close();
  });
});

describe('main page language', { timeout: 300000 }, () => {
  it('switches main, the open quick window and a sticky note opened later to English', async () => {
    const main = await openMain();
    const { tab: quick } = await openPage(browser, server, 'quick.html', { ready: true });
    assert.equal(await quick.textContent('.drag-region'), '拖动标题栏可移动');
    assert.equal(
      await main.textContent('#stat-hint'),
      '↑↓ 选择 · Ctrl+C 复制 · Ctrl+V 粘贴新建 · Del 删除',
    );
    const saves = recordCalls(main, 'update_settings');

    await main.evaluate(async () => {
      const { chooseLanguage } = await import('/preferences.js');
      await chooseLanguage('en');
    });
    assert.equal(await main.getAttribute('html', 'lang'), 'en');
    assert.equal(await main.evaluate(() => localStorage.getItem('parvilo_lang')), 'en');
    assert.equal(await main.textContent('#stat-count'), '2 items total');
    assert.equal(
      await main.getAttribute('#search', 'placeholder'),
      'Search titles, content, notes...',
    );
    assert.equal(await main.textContent('.chip[data-type="card"]'), 'Card');
    assert.equal(await main.textContent('#list-items .item[data-id="2"] .row2 .type-name'), 'Text');
    assert.equal(await main.title(), 'Parvilo');
    assert.equal(saves.at(-1)?.cfg.language, 'en');

    await quick.waitForFunction(() => document.documentElement.lang === 'en');
    assert.equal(await quick.textContent('.drag-region'), 'Drag titlebar to move');
    assert.equal(await quick.textContent('#badge-text'), 'Auto Detect');
    assert.equal(await quick.title(), 'Quick Capture');

    const { tab: sticky } = await openPage(browser, server, 'sticky.html?id=2', { ready: true });
    assert.equal(await sticky.getAttribute('html', 'lang'), 'en');
    assert.equal(await sticky.textContent('#foot-meta'), 'Text · on desktop');

    // Back to Chinese for the other tests of this origin.
    await main.evaluate(async () => {
      const { chooseLanguage } = await import('/preferences.js');
      await chooseLanguage('zh');
    });
    await quick.waitForFunction(() => document.documentElement.lang === 'zh-CN');
    await Promise.all([main.close(), quick.close(), sticky.close()]);
  });
});

describe('main page helpers', { timeout: 300000 }, () => {
  it('escape, cut by code points and mask without splitting a character', async () => {
    const tab = await openMain();
    const got = await tab.evaluate(async () => {
      const h = await import('/helpers.js');
      const emoji = '😀'.repeat(13);
      return {
        esc: [h.esc(`<a href="x">'&'</a>`), h.esc(null)],
        lengths: [h.charLength(emoji), h.firstChars(emoji, 2), h.lastChars('ab😀', 1)],
        masks: [
          h.maskKey(''),
          h.maskKey('abcdefghijkl'),
          h.maskKey('sk-abcdefghij1234'),
          h.maskKey(emoji),
        ],
        previews: [
          h.copyPreview('short', false),
          h.copyPreview('abcdefghijkl', false),
          h.copyPreview(emoji, false),
          h.copyPreview('secret', true),
        ],
        wellFormed: [h.wellFormed('a\ud800b'), h.wellFormed('\udc00'), h.wellFormed('😀')],
        bytes: [h.fmtBytes(0), h.fmtBytes(1023), h.fmtBytes(1536), h.fmtBytes(3 * 1024 ** 3)],
      };
    });
    assert.deepEqual(got, {
      esc: ['&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;', ''],
      lengths: [13, '😀😀', '😀'],
      masks: ['', 'abc••••', 'sk-abc••••••••1234', '😀😀😀😀😀😀••••••••😀😀😀😀'],
      previews: ['short', 'abcdef', '😀😀😀😀😀😀…😀😀😀😀', '••••••'],
      wellFormed: ['a\ufffdb', '\ufffd', '😀'],
      bytes: ['0 B', '1023 B', '1.5 KB', '3.0 GB'],
    });
    await tab.close();
  });

  it('tells times relative to now, and older ones as a date', async () => {
    const tab = await openMain();
    const got = await tab.evaluate(async () => {
      const { relTime } = await import('/helpers.js');
      const now = Date.parse('2025-03-10T12:00:00Z');
      const ago = (ms) => new Date(now - ms).toISOString();
      const stamps = [
        '',
        'not a time',
        ago(59000),
        ago(5 * 60000),
        ago(3 * 3600000),
        ago(29 * 86400000),
      ];
      return [
        ...stamps.map((stamp) => relTime(stamp, now)),
        relTime(ago(40 * 86400000), now) !== '',
      ];
    });
    assert.deepEqual(got, ['', '', '刚刚', '5 分钟前', '3 小时前', '29 天前', true]);
    await tab.close();
  });
});
