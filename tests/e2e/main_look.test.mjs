// How the main page looks and behaves around the data it shows, where a user sees it: in
// Chromium against the real backend.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { nextPaint, openPage, startBrowser, startServer } from './harness.mjs';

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
