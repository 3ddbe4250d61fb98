// The sticky-note page in Chromium against the real backend: the body by type, the privacy
// blur, the copy rules and label, fold, translucency, pulse, and closing when the item is gone.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import {
  openPage,
  pauseClock,
  recordCalls,
  startServerAndBrowser,
  waitForSeen,
  watchNode,
} from './harness.mjs';

const API_KEY = 'sk-test-1234567890abcdef1234';
const WALLET = '0x52908400098527886E0F7030069857D2E4169EE7';
const HOSTILE = '<img src=x onerror=alert(1)>';
const LONG_TEXT = 'plain words to copy';

const ITEMS = {
  api: 1,
  card: 2,
  account: 3,
  wallet: 4,
  url: 5,
  bareAccount: 6,
  hostile: 7,
  unparsedCard: 8,
  longText: 9,
  oneLineAccount: 10,
};

const SEED = [
  {
    cmd: 'create_item',
    args: { content: `base_url: https://api.example.com/v1\napi_key: ${API_KEY}` },
  },
  { cmd: 'create_item', args: { content: '4111-1111 1111 1111 12/29' } },
  { cmd: 'create_item', args: { content: 'username: alice\npassword: hunter2secret' } },
  { cmd: 'create_item', args: { content: WALLET } },
  { cmd: 'create_item', args: { content: 'https://example.com/a\nhttps://example.org/b' } },
  { cmd: 'create_item', args: { content: 'nothing to parse here' } },
  { cmd: 'set_item_type', args: { id: 6, kind: 'account' } },
  { cmd: 'create_item', args: { content: 'plain <b>words</b>' } },
  { cmd: 'update_title', args: { id: 7, title: HOSTILE } },
  { cmd: 'create_item', args: { content: 'not a number at all', typeHint: 'card' } },
  { cmd: 'create_item', args: { content: LONG_TEXT } },
  { cmd: 'create_item', args: { content: 'user: alice  password: hunter2secret' } },
];

const { server, browser } = await startServerAndBrowser({ seed: SEED });

async function openNote(id, { clock = false } = {}) {
  const tab = await browser.context.newPage();
  if (clock) {
    await tab.clock.install();
  }
  await tab.goto(`${server.url}/sticky.html?id=${id}`);
  await tab.waitForFunction(() => document.documentElement.dataset.ready === '1');
  if (clock) {
    await pauseClock(tab);
  }
  return tab;
}

// The page's view of its note: title, footer, colour, mask button and body rows.
function readNote(tab) {
  return tab.evaluate(() => {
    const mask = document.getElementById('btn-mask');
    const rows = [...document.querySelectorAll('#sticky-body .kv-row')].map((row) => {
      const value = row.querySelector('.kv-v');
      const secret = value.classList.contains('sticky-secret');
      const mark = secret ? (value.classList.contains('blurred') ? ' [blurred]' : ' [secret]') : '';
      return `${row.querySelector('.kv-k').textContent}=${value.textContent}${mark}`;
    });
    const pre = document.querySelector('#sticky-body .sticky-pre');
    return {
      title: document.getElementById('sticky-title').textContent,
      foot: document.getElementById('foot-meta').textContent,
      color: document.documentElement.style.getPropertyValue('--sticky-color'),
      mask: mask.hidden ? 'none' : mask.classList.contains('active') ? 'active' : 'off',
      body: pre ? pre.textContent : rows,
    };
  });
}

// The label once the copy was answered.
async function copyOutcome(tab) {
  const label = await tab.waitForFunction(() => {
    const text = document.getElementById('copy-label').textContent;
    return text === '已复制' || text === '复制失败' ? text : null;
  });
  return label.jsonValue();
}

function openStickyWindow(tab, id) {
  return tab.evaluate((itemId) => window.tekamo.invoke('open_sticky_window', { itemId }), id);
}

function openStickies(tab) {
  return tab.evaluate(() => window.tekamo.invoke('list_open_stickies'));
}

describe('sticky note', { timeout: 300000 }, () => {
  it('shows each type as its rows or text, with secrets blurred', async () => {
    const cases = [
      {
        id: ITEMS.api,
        title: 'base_url: https://api.example.com/v1',
        foot: 'API · 置顶桌面',
        color: '#fb923c',
        mask: 'active',
        body: ['base_url=https://api.example.com/v1', `api_key=${API_KEY} [blurred]`],
      },
      {
        id: ITEMS.card,
        title: 'Visa (尾号 1111)',
        foot: '银行卡 · 置顶桌面',
        color: '#f59e0b',
        mask: 'active',
        body: ['卡号=4111111111111111 [blurred]', '有效期=12/29', 'CVV=--- [blurred]'],
      },
      {
        id: ITEMS.account,
        title: '账号 (alice)',
        foot: '账号 · 置顶桌面',
        color: '#10b981',
        mask: 'active',
        body: ['账号=alice', '密码=hunter2secret [blurred]'],
      },
      { id: ITEMS.wallet, foot: '钱包 · 置顶桌面', color: '#34d399', mask: 'none', body: WALLET },
      {
        id: ITEMS.url,
        title: 'https://example.com/a',
        color: '#2dd4bf',
        mask: 'none',
        body: ['URL=https://example.com/a', 'URL=https://example.org/b'],
      },
      {
        id: ITEMS.oneLineAccount,
        title: '账号 (alice)',
        mask: 'active',
        body: ['账号=alice', '密码=hunter2secret [blurred]'],
      },
      { id: ITEMS.bareAccount, mask: 'active', body: 'nothing to parse here' },
      { id: ITEMS.hostile, title: HOSTILE, color: '#8b9bb4', body: 'plain <b>words</b>' },
      {
        id: ITEMS.unparsedCard,
        body: ['卡号=not a number at all [blurred]', '有效期=--/--', 'CVV=--- [blurred]'],
      },
    ];
    for (const { id, ...expected } of cases) {
      const tab = await openNote(id);
      const seen = await readNote(tab);
      for (const [key, value] of Object.entries(expected)) {
        assert.deepEqual(seen[key], value, `item ${id}: ${key}`);
      }
      assert.equal(await tab.locator('#sticky-body img, #sticky-body b').count(), 0);
      await tab.close();
    }
  });

  it('waits without an item for an address whose id is not a positive number', async () => {
    for (const id of ['abc', '0', '-3', 'Infinity', '']) {
      const tab = await browser.context.newPage();
      const reads = recordCalls(tab, 'get_item');
      await tab.goto(`${server.url}/sticky.html?id=${id}`);
      await tab.waitForFunction(() => document.documentElement.dataset.ready === '1');
      assert.equal(await tab.textContent('#sticky-title'), '加载中…', id);
      assert.equal(reads.length, 0, id);
      await tab.close();
    }
  });

  it('follows the privacy setting and the theme; the mask button turns the blur over', async () => {
    const tab = await openNote(ITEMS.api);
    const saved = await tab.evaluate(async () => {
      const cfg = await window.tekamo.invoke('get_settings');
      return window.tekamo.invoke('update_settings', {
        cfg: { ...cfg, sticky_privacy_blur: false, theme: 'light' },
      });
    });
    assert.equal(saved.sticky_privacy_blur, false);
    // The theme changes at once; the blur default only at the next load.
    await tab.waitForFunction(() => document.documentElement.dataset.theme === 'light');
    assert.equal((await readNote(tab)).mask, 'active');

    const fresh = await openNote(ITEMS.api);
    assert.equal(await fresh.getAttribute('html', 'data-theme'), 'light');
    let seen = await readNote(fresh);
    assert.equal(seen.mask, 'off');
    assert.equal(seen.body[1], `api_key=${API_KEY} [secret]`);
    await fresh.click('#btn-mask');
    seen = await readNote(fresh);
    assert.equal(seen.mask, 'active');
    assert.equal(seen.body[1], `api_key=${API_KEY} [blurred]`);

    await tab.evaluate(async () => {
      const cfg = await window.tekamo.invoke('get_settings');
      await window.tekamo.invoke('update_settings', {
        cfg: { ...cfg, sticky_privacy_blur: true, theme: 'dark' },
      });
    });
    // Every reload blurs again.
    await fresh.evaluate(() => window.tekamo.emit('items-changed'));
    await fresh.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    await fresh.click('#btn-mask');
    await fresh.evaluate(() => window.tekamo.emit('items-changed'));
    await fresh.waitForFunction(() =>
      document.getElementById('btn-mask').classList.contains('active'),
    );
    await Promise.all([tab.close(), fresh.close()]);
  });

  it('folds, turns translucent and pulses when opened again', async () => {
    const { tab: main } = await openPage(browser, server, 'index.html', { ready: true });
    await openStickyWindow(main, ITEMS.wallet);
    const tab = await openNote(ITEMS.wallet);
    const folds = recordCalls(tab, 'set_sticky_collapsed');
    const alphas = recordCalls(tab, 'set_window_opacity');

    await tab.click('#btn-fold');
    await tab.click('#btn-alpha');
    assert.equal(await tab.evaluate(() => document.body.classList.contains('collapsed')), true);
    assert.equal(await tab.isVisible('#btn-copy'), false);
    await tab.click('#btn-fold');
    await tab.click('#btn-alpha');
    await tab.waitForFunction(() => !document.body.classList.contains('collapsed'));
    assert.deepEqual(folds, [{ collapsed: true }, { collapsed: false }]);
    assert.deepEqual(alphas, [{ alphaPct: 72 }, { alphaPct: 100 }]);
    assert.equal(await tab.locator('.head-btn.active').count(), 0);

    await watchNode(tab, 'body');
    await openStickyWindow(main, ITEMS.wallet);
    await waitForSeen(tab, 'body', { className: 'pulse' });
    await tab.waitForFunction(() => !document.body.classList.contains('pulse'));

    await tab.click('#btn-close');
    await main.waitForFunction(
      async (id) => !(await window.tekamo.invoke('list_open_stickies')).includes(id),
      ITEMS.wallet,
    );
    await Promise.all([tab.close(), main.close()]);
  });

  it('closes itself when its item is purged', async () => {
    const { tab: main } = await openPage(browser, server, 'index.html', { ready: true });
    await openStickyWindow(main, ITEMS.hostile);
    const tab = await openNote(ITEMS.hostile);
    assert.ok((await openStickies(main)).includes(ITEMS.hostile));

    // Deleted but kept in the bin: the note stays.
    await main.evaluate((id) => window.tekamo.invoke('delete_item', { id }), ITEMS.hostile);
    await tab.evaluate(() => window.tekamo.emit('items-changed'));
    assert.equal((await readNote(tab)).title, HOSTILE);
    assert.ok((await openStickies(main)).includes(ITEMS.hostile));

    await main.evaluate(async (id) => {
      const bin = await window.tekamo.invoke('list_deleted', { cursor: null, limit: 50 });
      await window.tekamo.invoke('purge_deleted', { ids: [id], confirmToken: bin.confirm_token });
    }, ITEMS.hostile);
    await main.waitForFunction(
      async (id) => !(await window.tekamo.invoke('list_open_stickies')).includes(id),
      ITEMS.hostile,
    );
    await Promise.all([tab.close(), main.close()]);
  });

  it(
    'copies an api key as sensitive and shows the copied label for 1300 ms',
    async () => {
      const tab = await openNote(ITEMS.api, { clock: true });
      const copies = recordCalls(tab, 'copy_text');
      await tab.click('#btn-copy');
      assert.equal(await copyOutcome(tab), '已复制');
      assert.equal(await tab.getAttribute('#btn-copy', 'class'), 'copied');
      assert.deepEqual(copies, [{ text: API_KEY, sensitive: true }]);
      await tab.clock.runFor(1299);
      assert.equal(await tab.textContent('#copy-label'), '已复制');
      await tab.clock.runFor(1);
      assert.equal(await tab.textContent('#copy-label'), '一键复制');
      assert.equal(await tab.getAttribute('#btn-copy', 'class'), '');
      await tab.close();
    },
  );

  it('copies the most useful value of each type', async () => {
    const cases = [
      [ITEMS.card, { text: '4111111111111111', sensitive: true }],
      [ITEMS.unparsedCard, { text: 'not a number at all', sensitive: true }],
      [ITEMS.account, { text: 'hunter2secret', sensitive: true }],
      [ITEMS.oneLineAccount, { text: 'hunter2secret', sensitive: true }],
      [ITEMS.wallet, { text: WALLET, sensitive: true }],
      [ITEMS.url, { text: 'https://example.com/a', sensitive: false }],
      [ITEMS.longText, { text: LONG_TEXT, sensitive: false }],
    ];
    for (const [id, expected] of cases) {
      const tab = await openNote(id, { clock: true });
      const copies = recordCalls(tab, 'copy_text');
      // Two clicks within the time end at rest all the same.
      await tab.click('#btn-copy');
      await tab.clock.runFor(600);
      await tab.click('#btn-copy');
      assert.equal(await copyOutcome(tab), '已复制', `item ${id}`);
      await tab.clock.runFor(1300);
      assert.equal(await tab.textContent('#copy-label'), '一键复制');
      assert.deepEqual(copies, [expected, expected], `item ${id}`);
      await tab.close();
    }
  });
});
