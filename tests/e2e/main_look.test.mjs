// How the main page looks and behaves around the data it shows, where a user sees it: in
// Chromium against the real backend.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { nextPaint, openPage, pauseClock, startBrowser, startServer } from './harness.mjs';

const NOTES = 60;
const ACCOUNT = [
  'service: Example Mail',
  'username: alice@example.com',
  'password: Correct-Horse-Battery-9',
  '2fa: JBSWY3DPEHPK3PXP',
  'region: eu-west-1',
].join('\n');

// Ids follow the order of creation; the list shows the newest first.
const ID = {
  account: NOTES + 1,
  card: NOTES + 2,
  wallet: NOTES + 3,
  url: NOTES + 4,
  api: NOTES + 5,
};

const SEED = [
  ...Array.from({ length: NOTES }, (_, i) => `apple note number ${i + 1}`),
  ACCOUNT,
  '卡号 4111 1111 1111 1111\n有效期 12/28\nCVV 123',
  '0x52908400098527886E0F7030069857D2E4169EE7',
  'https://docs.example.org/a\nhttps://docs.example.org/b',
  'Moonshot\nbase_url: https://api.moonshot.cn/v1\napi_key: sk-moonabcdefghijklmnopqrstuvwxyz01',
].map((content) => ({ cmd: 'create_item', args: { content } }));

let server;
let browser;

before(async () => {
  server = await startServer({ seed: SEED });
  browser = await startBrowser();
});

after(async () => {
  await browser?.stop();
  await server?.stop();
});

async function openMain({ clock = false } = {}) {
  const tab = await browser.context.newPage();
  if (clock) {
    await tab.clock.install();
  }
  await tab.goto(`${server.url}/index.html`);
  await tab.waitForFunction(() => document.documentElement.dataset.ready !== undefined);
  await tab.waitForSelector('#list-items .item');
  return tab;
}

async function select(tab, id) {
  await tab.click(`#list-items .item[data-id="${id}"]`);
  await tab.waitForSelector(`#list-items .item.selected[data-id="${id}"]`);
}

// Every running animation that never ends, with whether its element can be seen.
function endlessAnimations(tab) {
  return tab.evaluate(() =>
    document
      .getAnimations()
      .filter((animation) => animation.effect.getComputedTiming().iterations === Infinity)
      .map((animation) => ({
        name: animation.animationName,
        visible: animation.effect.target.checkVisibility({ visibilityProperty: true }),
      })),
  );
}

describe('main page at rest', { timeout: 300000 }, () => {
  it('runs no endless animation, and a spinner only while it can be seen', async () => {
    const tab = await openMain();
    await nextPaint(tab);
    assert.deepEqual(await endlessAnimations(tab), []);
    await tab.evaluate(() => document.getElementById('ai-modal').classList.add('show'));
    await nextPaint(tab);
    assert.deepEqual(await endlessAnimations(tab), [{ name: 'ai-spin', visible: true }]);
    await tab.evaluate(() => document.getElementById('ai-modal').classList.remove('show'));
    await nextPaint(tab);
    assert.deepEqual(await endlessAnimations(tab), []);
    await tab.close();
  });
});

// Pictographs, dingbats, arrows and other symbols that only emoji or symbol fonts draw.
const FONT_SYMBOL =
  /[\p{Extended_Pictographic}\u2190-\u21ff\u2300-\u23ff\u25a0-\u27bf\u2900-\u2bff\ufe0f]/u;
const LABELS =
  'button, .checksum, .account-head, .platform-name, .split-tip, .corrupt-title, .hint, #badge';

function symbolLabels(tab) {
  return tab.evaluate(
    ([selector, pattern]) => {
      const symbol = new RegExp(pattern, 'u');
      return [...document.querySelectorAll(selector)]
        .map((node) => node.textContent.trim())
        .filter((text) => symbol.test(text));
    },
    [LABELS, FONT_SYMBOL.source],
  );
}

describe('icons', { timeout: 300000 }, () => {
  it('draws every icon of the detail and the quick page instead of taking a glyph', async () => {
    const tab = await openMain();
    for (const id of [ID.account, ID.card, ID.wallet, ID.url, ID.api]) {
      await select(tab, id);
      assert.deepEqual(await symbolLabels(tab), [], `item ${id}`);
      assert.ok((await tab.locator('#detail svg.icon').count()) > 0, `item ${id} has icons`);
    }
    // Revealed secrets show the other eye.
    await select(tab, ID.account);
    await tab.click('#btn-toggle-pwd');
    await tab.waitForSelector('#btn-toggle-pwd svg.icon-eye-off');
    assert.deepEqual(await symbolLabels(tab), []);
    await tab.close();

    const { tab: quick } = await openPage(browser, server, 'quick.html', { ready: true });
    assert.deepEqual(await symbolLabels(quick), []);
    assert.equal(await quick.locator('#badge-lock svg').count(), 1);
    await quick.close();
  });
});

const OPEN_TOASTS = '#toast-stack .sonner-toast:not([data-closing])';

function overlaps(a, b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

describe('notices', { timeout: 300000 }, () => {
  it('marks a failure as one, keeps it until read, and covers no detail button', async () => {
    const tab = await openMain({ clock: true });
    await select(tab, ID.wallet);
    await pauseClock(tab);
    await tab.evaluate(() => window.tekamo.invoke('e2e_set_clipboard', {}));
    await tab.keyboard.press('Control+v');
    const failure = tab.locator(OPEN_TOASTS, { hasText: '剪贴板里没有可粘贴的文字或图片' });
    await failure.waitFor();
    assert.equal(await failure.evaluate((node) => node.classList.contains('failure')), true);
    assert.equal(await failure.locator('.toast-icon circle[r="1.1"]').count(), 1, 'failure mark');

    await tab.evaluate(async () => (await import('/notices.js')).toast('done'));
    const success = tab.locator(OPEN_TOASTS, { hasText: 'done' });
    await success.waitFor();
    assert.equal(await success.evaluate((node) => node.classList.contains('failure')), false);

    const noticeBoxes = await tab.$$eval(`${OPEN_TOASTS}`, (nodes) =>
      nodes.map((node) => node.getBoundingClientRect().toJSON()),
    );
    const buttonBoxes = await tab.$$eval('#detail button', (nodes) =>
      nodes.map((node) => node.getBoundingClientRect().toJSON()),
    );
    assert.ok(buttonBoxes.length > 0);
    for (const notice of noticeBoxes) {
      for (const box of buttonBoxes) {
        assert.equal(overlaps(notice, box), false, JSON.stringify({ notice, box }));
      }
    }

    // A success goes after its time; a failure is still there after four seconds.
    await tab.clock.runFor(4000);
    await success.waitFor({ state: 'detached' });
    assert.equal(await failure.count(), 1);
    await failure.click();
    await tab.clock.runFor(1000);
    await failure.waitFor({ state: 'detached' });
    // The clock belongs to the whole browser: the other tests' pages need it flowing.
    await tab.clock.resume();
    await tab.close();
  });
});

describe('the list after a search', { timeout: 300000 }, () => {
  it('starts at its top with the selected row in view after a new search', async () => {
    const tab = await openMain();
    await tab.evaluate(() => {
      const list = document.getElementById('list');
      list.scrollTop = list.scrollHeight;
    });
    assert.ok((await tab.evaluate(() => document.getElementById('list').scrollTop)) > 0);
    await tab.fill('#search', 'apple');
    await tab.waitForFunction(
      (api) => !document.querySelector(`#list-items .item[data-id="${api}"]`),
      ID.api,
    );
    await nextPaint(tab);
    const view = await tab.evaluate(() => {
      const list = document.getElementById('list').getBoundingClientRect();
      const row = document.querySelector('#list-items .item.selected').getBoundingClientRect();
      return {
        top: document.getElementById('list').scrollTop,
        inView: row.top >= list.top && row.bottom <= list.bottom,
      };
    });
    assert.deepEqual(view, { top: 0, inView: true });
    await tab.close();
  });
});

describe('the context menu', { timeout: 300000 }, () => {
  it('holds the row tooltips back while the context menu is open', async () => {
    const tab = await openMain();
    const row = tab.locator(`#list-items .item[data-id="${ID.api}"]`);
    const titled = () => tab.locator('#list-items [title]').count();
    assert.ok((await titled()) > 0);
    await row.click({ button: 'right' });
    await tab.waitForSelector('#ctxmenu:not([hidden])');
    assert.equal(await titled(), 0);
    await tab.keyboard.press('Escape');
    await tab.waitForSelector('#ctxmenu', { state: 'hidden' });
    assert.equal(
      await row.locator('.title').getAttribute('title'),
      await row.locator('.title').textContent(),
    );
    await tab.close();
  });
});

describe('first frame', { timeout: 300000 }, () => {
  it("paints in the user's theme and language, whatever the page kept before", async () => {
    const own = await startServer({
      seed: [{ cmd: 'update_settings', args: { cfg: { theme: 'light', language: 'en' } } }],
    });
    try {
      const tab = await browser.context.newPage();
      // Each animation frame comes before a paint: the first one that shows the page's content
      // is what the user sees first.
      await tab.addInitScript(() => {
        const look = () => {
          const root = document.documentElement;
          const body = document.body;
          if (!body || getComputedStyle(body).visibility !== 'visible') {
            requestAnimationFrame(look);
            return;
          }
          window.firstFrame = {
            theme: root.dataset.theme,
            lang: root.lang,
            search: document.getElementById('search')?.placeholder,
          };
        };
        requestAnimationFrame(look);
      });
      await tab.goto(`${own.url}/index.html`);
      await tab.waitForFunction(() => window.firstFrame !== undefined);
      const first = await tab.evaluate(() => window.firstFrame);
      assert.deepEqual({ theme: first.theme, lang: first.lang }, { theme: 'light', lang: 'en' });
      assert.match(first.search, /^[\x20-\x7e]+$/, 'an English placeholder');
      await tab.close();
    } finally {
      await own.stop();
    }
  });
});

describe('account sheet', { timeout: 300000 }, () => {
  for (const language of ['zh', 'en']) {
    it(`masks only the password and the 2FA key, and shows whole labels (${language})`, async () => {
      const tab = await openMain();
      await tab.evaluate(async (lang) => (await import('/i18n.js')).setLanguage(lang), language);
      await select(tab, ID.account);
      const extra = tab.locator('#detail .extra-field');
      assert.equal(await extra.locator('.k').textContent(), 'region');
      assert.equal(await extra.locator('.v').textContent(), 'eu-west-1');
      assert.equal(await extra.locator('.eye-btn').count(), 0);
      const cut = await tab.$$eval('#detail .account-row .k', (nodes) =>
        nodes.filter((node) => node.scrollWidth > node.clientWidth).map((n) => n.textContent),
      );
      assert.deepEqual(cut, []);
      await tab.close();
    });
  }
});

describe('settings sheet', { timeout: 300000 }, () => {
  it('marks the section chosen in the sidebar, also one near the end', async () => {
    const tab = await openMain();
    await tab.click('#btn-settings');
    await tab.waitForSelector('#set-body .set-group[data-sec="data"]');
    // Each choice scrolls the sheet; the mark must settle on the section chosen.
    for (const key of ['cloud', 'backup', 'data']) {
      await tab.click(`#set-nav .set-nav-item[data-goto="${key}"]`);
      await tab.waitForFunction(
        (wanted) => document.querySelector('#set-nav .set-nav-item.active')?.dataset.goto === wanted,
        key,
      );
    }
    await tab.close();
  });
});
