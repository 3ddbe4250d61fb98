// Every window in one language: with English chosen, the main page, its sheets, the AI result
// dialog, the quick page and a sticky note show no Chinese beyond the items' own data, also in
// the common notices; with Chinese chosen, no dictionary key shows in place of its text.
// TEKAMO_E2E_SHOTS=<folder> keeps a screenshot of each English window there for a look by eye.
import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { startFakeAi } from './fake_ai.mjs';
import {
  openPage,
  startBrowser,
  startServer,
  waitForSeen,
  waitForToast,
  watchNode,
} from './harness.mjs';

const PROXYLESS = { NO_PROXY: '127.0.0.1,localhost', no_proxy: '127.0.0.1,localhost' };
const HAN = /\p{Script=Han}/gu;
const shotsDir = process.env.TEKAMO_E2E_SHOTS ?? '';
const EN_TEXTS = {
  'settings.lang_opt_auto': 'Auto (System) / 自动',
  'settings.lang_opt_zh': '简体中文 (Chinese)',
};

// Ids in seed order: a text, a card (its title made by the backend, in Chinese), an API item
// with one group of one field, and an account.
const ID = { text: 1, card: 2, api: 3, account: 4 };
const SEED = (aiUrl) => [
  {
    cmd: 'update_ai_config',
    args: {
      config: {
        channel: 'byok',
        byok_base_url: aiUrl,
        // A pool of three keys: the key hint names it in the page's words.
        byok_api_key: 'sk-one-0123456789abcdef\nsk-two-0123456789abcdef\nsk-three-0123456789abc',
        byok_model: 'm-1',
      },
      clearByokKey: false,
    },
  },
  { cmd: 'create_item', args: { content: 'notes from the weekly meeting', typeHint: 'text' } },
  { cmd: 'create_item', args: { content: '4111111111111111' } },
  { cmd: 'create_item', args: { content: 'OPENAI_API_KEY=sk-abcdefghijklmnopqrstuvwx' } },
  {
    cmd: 'create_item',
    args: { content: 'user: someone@example.com\npassword: hunter2hunter2', typeHint: 'account' },
  },
];

let fake;
let server;

before(async () => {
  fake = await startFakeAi();
  fake.answer('The meeting agreed on the plan.');
  server = await startServer({ env: PROXYLESS, seed: SEED(fake.baseUrl) });
});

after(async () => {
  await server?.stop();
  await fake?.stop();
});

// What a window shows: its text, the titles, placeholders and labels of its elements, the
// window title and every notice since the page opened (the tests' browser keeps them, as notices
// go away by themselves).
function shownTexts(tab) {
  return tab.evaluate(() => {
    const texts = [document.title, document.body.innerText];
    for (const node of document.querySelectorAll('[title], [placeholder], [aria-label]')) {
      texts.push(node.title, node.placeholder ?? '', node.getAttribute('aria-label') ?? '');
    }
    const notices = window.noticesShown.map((node) => node.textContent);
    return [...texts, ...notices].filter(Boolean).join('\n');
  });
}

// The items' own data (titles, contents, names the backend gave at detection) may be in any
// language.
async function itemData(tab) {
  const items = await tab.evaluate(
    (ids) => Promise.all(ids.map((id) => window.tekamo.invoke('get_item', { id }))),
    Object.values(ID),
  );
  return items.flatMap((item) => [
    item.title,
    item.content,
    item.note,
    item.meta?.card_type,
    ...(item.meta?.platforms ?? []).map((platform) => platform.name),
    ...(item.meta?.groups ?? []).map((group) => group.name),
  ]);
}

// Besides item data, a window may show backup file names (named by the backend) and the
// language choices, each named in its own language so that anyone finds theirs.
function hanOutsideData(text, data) {
  let rest = text.replace(/\S+\.tkmbak\b/g, ' ');
  for (const choice of ['settings.lang_opt_auto', 'settings.lang_opt_zh']) {
    rest = rest.split(EN_TEXTS[choice]).join(' ');
  }
  for (const piece of data.filter(Boolean).sort((a, b) => b.length - a.length)) {
    rest = rest.split(piece).join(' ');
  }
  return rest
    .split('\n')
    .filter((line) => line.match(HAN))
    .map((line) => line.trim());
}

async function shot(tab, name) {
  if (shotsDir) {
    // Shown once the entrance animations are over (the endless ones aside).
    await tab.waitForFunction(() =>
      document
        .getAnimations()
        .every(
          (animation) =>
            animation.playState !== 'running' ||
            animation.effect?.getTiming().iterations === Infinity,
        ),
    );
    await tab.screenshot({ path: path.join(shotsDir, `${name}.png`) });
  }
}

async function select(tab, id) {
  await tab.click(`#list-items .item[data-id="${id}"]`);
  await tab.waitForSelector(`#list-items .item.selected[data-id="${id}"]`);
}

async function openSettings(tab) {
  await tab.click('#btn-settings');
  await tab.waitForSelector('#set-body .set-group[data-sec="data"] .set-row');
}

describe('English windows', { timeout: 300000 }, () => {
  let browser;
  let backups;

  before(async () => {
    browser = await startBrowser({ locale: 'en-US' });
    backups = await mkdtemp(path.join(tmpdir(), 'tekamo-e2e-lang-backups-'));
  });

  after(async () => {
    await browser?.stop();
    await rm(backups, { recursive: true, force: true });
  });

  it('main page, its sheets and its notices show no Chinese beyond item data', async () => {
    const { tab } = await openPage(browser, server, 'index.html', { ready: true });
    tab.on('dialog', (dialog) => dialog.accept());
    await tab.setViewportSize({ width: 1100, height: 720 });
    await tab.waitForSelector('#list-items .item');
    assert.equal(await tab.getAttribute('html', 'lang'), 'en');
    const data = await itemData(tab);
    const problems = [];
    const look = async (where) => {
      for (const line of hanOutsideData(await shownTexts(tab), data)) {
        problems.push(`${where}: ${line}`);
      }
      await shot(tab, where);
    };

    for (const [name, id] of Object.entries(ID)) {
      await select(tab, id);
      await look(`detail-${name}`);
    }

    // Create, copy, delete and undo, the theme and keep-on-top.
    await tab.evaluate(() => window.tekamo.invoke('e2e_set_clipboard', { text: 'pasted words' }));
    await tab.keyboard.press('Control+v');
    await waitForToast(tab, 'New Text created', { prefix: true });
    await select(tab, ID.text);
    await tab.keyboard.press('Control+c');
    await waitForToast(tab, 'Copied', { prefix: true });
    await tab.keyboard.press('Delete');
    await waitForToast(tab, 'Moved to the recycle bin', { prefix: true });
    await tab.click('.toast-action-btn');
    await waitForToast(tab, 'Item restored', { prefix: true });
    await tab.click('#btn-theme-toggle');
    await waitForToast(tab, 'Switched to the light', { prefix: true });
    await tab.click('#btn-theme-toggle');
    await waitForToast(tab, 'Switched to the dark', { prefix: true });
    await tab.keyboard.press('Alt+t');
    await waitForToast(tab, 'Main window kept on top', { prefix: true });
    await tab.keyboard.press('Alt+t');
    await waitForToast(tab, 'Main window no longer on top', { prefix: true });
    await look('main-after-notices');

    // The AI result dialog.
    await select(tab, ID.text);
    await tab.click('#btn-ai-proofread');
    await tab.waitForSelector('#ai-modal.show #ai-modal-content-wrap:not([hidden])');
    await look('ai-dialog');
    await tab.keyboard.press('Escape');

    // The recycle bin, with one item in it.
    await select(tab, ID.account);
    await tab.keyboard.press('Delete');
    await tab.click('#btn-recycle');
    await tab.waitForSelector('#recycle-body .recycle-item');
    await tab.waitForFunction(() => /1 item total/.test(document.body.innerText));
    await look('recycle-bin');
    await tab.keyboard.press('Escape');

    // The settings sheet, and a backup made by hand with its own passphrase.
    await openSettings(tab);
    await tab.evaluate(
      (folder) => window.tekamo.invoke('e2e_queue_folder', { path: folder }),
      backups,
    );
    await tab.click('#backup-now');
    await tab.waitForSelector('#pass-mask.show');
    await look('backup-passphrase');
    await tab.fill('#pass-old', 'backup-pass-1');
    await tab.click('#pass-ok');
    await waitForToast(tab, 'Backed up ', { prefix: true });
    for (const section of ['sec', 'bg', 'backup', 'data', 'ai']) {
      await tab.click(`.set-nav-item[data-goto="${section}"]`);
      await look(`settings-${section}`);
    }
    const sheet = await tab.textContent('#set-body');
    assert.match(sheet, /3-key rotating pool \(/);
    assert.match(sheet, /\d+ items · database /);

    assert.deepEqual(problems, []);
    await tab.close();
  });

  it('quick page and sticky note show no Chinese beyond item data', async () => {
    const { tab: quick } = await openPage(browser, server, 'quick.html', { ready: true });
    await quick.fill('textarea', 'a few words');
    const { tab: sticky } = await openPage(browser, server, `sticky.html?id=${ID.card}`, {
      ready: true,
    });
    const data = await itemData(sticky);
    await watchNode(sticky, '#copy-label');
    await sticky.click('#btn-copy');
    await waitForSeen(sticky, '#copy-label', { text: 'Copied' });
    const problems = [];
    for (const [name, tab] of [
      ['quick', quick],
      ['sticky', sticky],
    ]) {
      const lines = hanOutsideData(await shownTexts(tab), data);
      problems.push(...lines.map((line) => `${name}: ${line}`));
      await shot(tab, name);
    }
    assert.deepEqual(problems, []);
    assert.equal(await sticky.textContent('#foot-meta'), 'Card · on desktop');
    await Promise.all([quick.close(), sticky.close()]);
  });
});

describe('Chinese windows', { timeout: 300000 }, () => {
  let browser;

  before(async () => {
    browser = await startBrowser({ locale: 'zh-CN' });
  });

  after(async () => {
    await browser?.stop();
  });

  it('show no dictionary key in place of its text', async () => {
    const { tab } = await openPage(browser, server, 'index.html', { ready: true });
    await tab.waitForSelector('#list-items .item');
    const keys = await tab.evaluate(async () =>
      Object.keys((await import('/locales/zh.js')).default),
    );
    const shown = [];
    await select(tab, ID.api);
    shown.push(await shownTexts(tab));
    await tab.click('#btn-theme-toggle');
    await waitForToast(tab, '已切换', { prefix: true });
    await openSettings(tab);
    shown.push(await shownTexts(tab));
    await tab.keyboard.press('Escape');
    const { tab: sticky } = await openPage(browser, server, `sticky.html?id=${ID.account}`, {
      ready: true,
    });
    shown.push(await shownTexts(sticky));
    const { tab: quick } = await openPage(browser, server, 'quick.html', { ready: true });
    shown.push(await shownTexts(quick));
    const text = shown.join('\n');
    assert.deepEqual(
      keys.filter((key) => text.includes(key)),
      [],
    );
    assert.match(text, /1 个分组 · 共 1 项/);
    await Promise.all([tab.close(), sticky.close(), quick.close()]);
  });
});
