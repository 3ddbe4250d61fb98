// The pages under their content-security policy: styles come from the page folder's style
// sheets only, so a style block or a style attribute in markup does not apply, and no page
// (with the item bodies, the sheets, the notices and the image views it draws) runs into the
// policy anywhere.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { openPage, startServerAndBrowser } from './harness.mjs';

const PNG_BASE64 =
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwAD' +
  'hgGAWjR9awAAAABJRU5ErkJggg==';

const SEED = [
  { cmd: 'create_item', args: { content: '4111 1111 1111 1111 12/28 123' } },
  {
    cmd: 'create_item',
    args: { content: 'base_url: https://api.openai.com/v1\napi_key: sk-abcdefghijklmnop1234' },
  },
  { cmd: 'create_item', args: { content: 'user: alice@example.org\npassword: hunter2hunter2' } },
  { cmd: 'save_image', args: { data: PNG_BASE64 } },
];
const ID = { card: 1, api: 2, account: 3, image: 4 };

const { server, browser } = await startServerAndBrowser({ seed: SEED });
// Every report of the policy, from the page's first script on.
await browser.context.addInitScript(() => {
  window.policyReports = [];
  document.addEventListener('securitypolicyviolation', (event) => {
    window.policyReports.push(`${event.effectiveDirective} ${event.blockedURI}`.trim());
  });
});

// The reports of `tab` so far. A style block put in last is reported after every earlier
// violation, so once its report arrived none can still be on its way.
async function reportsOf(tab) {
  await tab.evaluate(() => {
    const marker = document.createElement('style');
    marker.textContent = 'html { --policy-marker: 1; }';
    document.head.append(marker);
  });
  await tab.waitForFunction(() => window.policyReports.some((r) => r.startsWith('style-src')));
  return tab.evaluate(() => window.policyReports.slice(0, -1));
}

describe('content-security policy', { timeout: 300000 }, () => {
  it('is sent without inline styles', async () => {
    const { response, tab } = await openPage(browser, server, 'quick.html');
    const policy = response.headers()['content-security-policy'];
    assert.match(policy, /style-src 'self';/);
    assert.doesNotMatch(policy, /unsafe-inline/);
    await tab.close();
  });

  it('applies no style block or style attribute from markup', async () => {
    const { tab } = await openPage(browser, server, 'index.html', { ready: true });
    const outlines = await tab.evaluate(() => {
      const block = document.createElement('style');
      block.textContent = '#stat-count { outline: 7px solid red; }';
      document.head.append(block);
      const holder = document.createElement('div');
      holder.innerHTML = '<span id="styled" style="outline: 7px solid red">x</span>';
      document.body.append(holder);
      return ['stat-count', 'styled'].map(
        (id) => getComputedStyle(document.getElementById(id)).outlineStyle,
      );
    });
    assert.deepEqual(outlines, ['none', 'none']);
    await tab.waitForFunction(() => window.policyReports.length >= 2);
    assert.deepEqual(await tab.evaluate(() => window.policyReports), [
      'style-src-elem inline',
      'style-src-attr inline',
    ]);
    await tab.close();
  });

  it('meets no refusal on the main page', async () => {
    const { tab } = await openPage(browser, server, 'index.html', { ready: true });
    for (const id of [ID.card, ID.api, ID.account, ID.image]) {
      await tab.click(`#list-items .item[data-id="${id}"]`);
      await tab.waitForFunction(
        (wanted) => document.querySelector('#list-items .item.selected')?.dataset.id === wanted,
        String(id),
      );
    }
    await tab.waitForFunction(() => document.getElementById('detail-img')?.naturalWidth > 0);
    await tab.hover('#list-items .item[data-id="1"]');
    await tab.click(`#list-items .item[data-id="${ID.card}"]`);
    await tab.hover('.credit-card');
    await tab.click('#btn-settings');
    await tab.waitForSelector('#set-body .set-group[data-sec="data"]');
    await tab.keyboard.press('Escape');
    await tab.click('#btn-recycle');
    await tab.waitForSelector('#recycle-body .recycle-empty');
    await tab.keyboard.press('Escape');
    // Long enough that a slow machine's polling sees it in.
    await tab.evaluate(async () => (await import('/notices.js')).toast('a notice', 60000));
    await tab.waitForSelector('#toast-stack .sonner-toast.in');
    assert.deepEqual(await reportsOf(tab), []);
    await tab.close();
  });

  it('meets no refusal on the quick-capture and sticky-note pages', async () => {
    const { tab: quick } = await openPage(browser, server, 'quick.html', { ready: true });
    await quick.fill('#input', '0x52908400098527886E0F7030069857D2E4169EE7');
    await quick.waitForFunction(() => document.getElementById('status').textContent !== '');
    await quick.click('#badge');
    await quick.waitForSelector('#type-menu.show');
    assert.deepEqual(await reportsOf(quick), []);
    await quick.close();
    for (const id of [ID.api, ID.image]) {
      const { tab } = await openPage(browser, server, `sticky.html?id=${id}`, { ready: true });
      if (id === ID.image) {
        await tab.waitForFunction(() => document.getElementById('sticky-img')?.naturalWidth > 0);
      }
      assert.deepEqual(await reportsOf(tab), [], `sticky ${id}`);
      await tab.close();
    }
  });
});
