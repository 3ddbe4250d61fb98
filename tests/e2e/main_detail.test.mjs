// The detail pane and its editors in Chromium against the real backend: card, wallet and URL
// bodies, title and content editing, damaged items, and the API group editor.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import {
  holdCommand,
  nextPaint,
  openPage,
  recordCalls,
  startBrowser,
  startServerAndBrowser,
  waitForToast,
} from './harness.mjs';

const WALLET = '0x52908400098527886E0F7030069857D2E4169EE7';
const urls = (n) =>
  Array.from({ length: n }, (_, i) => `https://site${i + 1}.example.com/p`).join('\n');
const TWO_PLATFORMS =
  'OpenAI\nbase_url: https://api.openai.com/v1\napi_key: sk-proj-abcdefghijklmnopqrstuvwxyz012345\n\n' +
  'DeepSeek\nbase_url: https://api.deepseek.com\napi_key: sk-deepseekabcdefghijklmnopqrstuv\n';

// Ids follow the order of creation.
const ID = {
  amex: 1,
  visa: 2,
  wallet: 3,
  sixUrls: 4,
  fiveUrls: 5,
  text: 6,
  moonshot: 7,
  bareKey: 8,
  platforms: 9,
  toSplit: 10,
  withCredentials: 11,
};

const SEED = [
  '378282246310005',
  '卡号 4111 1111 1111 1111\n有效期 12/28\nCVV 123',
  WALLET,
  urls(6),
  urls(5),
  'plain words for editing',
  'Moonshot\nbase_url: https://api.moonshot.cn/v1\napi_key: sk-moonabcdefghijklmnopqrstuvwxyz01',
  'sk-abcdefghijklmnopqrstuvwxyz0123456789',
  TWO_PLATFORMS,
  TWO_PLATFORMS,
  'https://user:secret@site.example.com/p',
].map((content) => ({ cmd: 'create_item', args: { content } }));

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

// Resolves once `calls` holds `n` entries (the page sent them).
async function sent(tab, calls, n) {
  while (calls.length < n) {
    await nextPaint(tab);
  }
  return calls;
}

describe('detail pane', { timeout: 300000 }, () => {
  it('groups card numbers by brand and hides the CVV again after reselecting', async () => {
    const tab = await openMain();
    const cases = [
      { id: ID.amex, number: '3782  822463  10005', brand: 'AMEX', cvv: '---' },
      { id: ID.visa, number: '4111  1111  1111  1111', brand: 'VISA', cvv: '•••' },
    ];
    for (const { id, number, brand, cvv } of cases) {
      await select(tab, id);
      assert.equal(await tab.textContent('#detail .card-number'), number);
      assert.equal(await tab.textContent('#detail .card-brand'), brand);
      assert.equal(await tab.textContent('#detail .card-cvv'), cvv);
    }
    assert.equal(await tab.locator('#btn-toggle-cvv').count(), 1);
    await tab.click('#btn-toggle-cvv');
    assert.equal(await tab.textContent('#detail .card-cvv'), '123');
    await select(tab, ID.amex);
    assert.equal(await tab.locator('#btn-toggle-cvv').count(), 0, 'no eye without a CVV');
    await select(tab, ID.visa);
    assert.equal(await tab.textContent('#detail .card-cvv'), '•••');

    const copies = recordCalls(tab, 'copy_text');
    await tab.click('#detail .card-number-row .inline-copy');
    assert.deepEqual((await sent(tab, copies, 1))[0], {
      text: '4111111111111111',
      sensitive: true,
    });
    await tab.close();
  });

  it('switches the explorer by chain in page memory only', async () => {
    const tab = await openMain();
    await select(tab, ID.wallet);
    assert.equal(await tab.locator('#detail .chain-pill').count(), 6);
    const head = await tab.$$eval('#detail .addr .head', (nodes) =>
      nodes.map((n) => n.textContent).join(''),
    );
    assert.equal(head, WALLET.slice(0, 6));
    const invokes = recordCalls(tab, 'list_items');
    const opens = recordCalls(tab, 'open_url');
    await tab.click('#detail .chain-pill[data-chain="polygon"]');
    assert.equal(await tab.textContent('#btn-open-explorer'), '在 Polygonscan 查看');
    assert.equal(invokes.length, 0, 'choosing a chain asks the backend nothing');
    await tab.click('#btn-open-explorer');
    assert.deepEqual((await sent(tab, opens, 1))[0], {
      url: `https://polygonscan.com/address/${WALLET}`,
    });
    await tab.reload();
    await tab.waitForFunction(() => document.documentElement.dataset.ready === '1');
    await select(tab, ID.wallet);
    assert.equal(await tab.textContent('#btn-open-explorer'), '在 Etherscan 查看');
    await tab.close();
  });

  it('asks before opening more than five links at once', async () => {
    const tab = await openMain();
    const dialogs = [];
    let accept = false;
    tab.on('dialog', (dialog) => {
      dialogs.push(dialog.message());
      return accept ? dialog.accept() : dialog.dismiss();
    });
    const opens = recordCalls(tab, 'open_url');
    await select(tab, ID.fiveUrls);
    await tab.click('#btn-open-all-urls');
    await sent(tab, opens, 5);
    assert.deepEqual(dialogs, []);

    await select(tab, ID.sixUrls);
    await tab.click('#btn-open-all-urls');
    await nextPaint(tab);
    assert.deepEqual(dialogs, ['即将打开 6 个网页链接，是否确认全部打开？']);
    assert.equal(opens.length, 5, 'a refused question opens nothing');
    accept = true;
    await tab.click('#btn-open-all-urls');
    await sent(tab, opens, 11);
    assert.equal(opens[10].url, 'https://site6.example.com/p');
    await tab.close();
  });

  it('names a link, not an image, when opening it fails', async () => {
    const tab = await openMain();
    await select(tab, ID.withCredentials);
    await tab.click('#btn-open');
    await waitForToast(tab, '打开链接失败：禁止在 URL 中携带凭据');
    await tab.close();
  });

  it('saves a title on Enter only when it changed; Escape restores it', async () => {
    const tab = await openMain();
    await select(tab, ID.text);
    const titles = recordCalls(tab, 'update_title');
    const title = tab.locator('#detail .detail-title');
    const stored = await title.textContent();
    await title.click();
    await tab.keyboard.type(' draft');
    await tab.keyboard.press('Escape');
    assert.equal(await title.textContent(), stored);
    await title.click();
    await tab.keyboard.press('Enter');
    await nextPaint(tab);
    assert.equal(titles.length, 0);

    await title.click();
    await tab.keyboard.press('Control+A');
    await tab.keyboard.type('  Renamed note  ');
    await tab.keyboard.press('Enter');
    assert.deepEqual((await sent(tab, titles, 1))[0], { id: ID.text, title: 'Renamed note' });
    await tab.waitForFunction(
      (id) =>
        document.querySelector(`#list-items .item[data-id="${id}"] .title`).textContent ===
        'Renamed note',
      ID.text,
    );
    await nextPaint(tab);
    assert.equal(titles.length, 1, 'leaving the field after Enter sends nothing more');
    await tab.close();
  });

  it('edits content in edit mode: blank refused, unchanged sends nothing, a change saves', async () => {
    const tab = await openMain();
    await select(tab, ID.text);
    const updates = recordCalls(tab, 'update_content');
    await tab.click('#btn-edit');
    assert.equal(await tab.evaluate(() => document.activeElement.id), 'edit-area');
    assert.equal(await tab.evaluate(() => document.getElementById('edit-area').selectionStart), 0);

    await tab.fill('#edit-area', '  \n ');
    await tab.press('#edit-area', 'Control+Enter');
    await waitForToast(tab, '内容不能为空');
    await tab.fill('#edit-area', 'plain words for editing');
    await tab.click('#btn-save');
    await tab.waitForSelector('#edit-area', { state: 'detached' });
    assert.equal(updates.length, 0);

    await tab.click('#btn-edit');
    await tab.fill('#edit-area', 'edited words');
    // A reload of the list while typing keeps what was typed.
    const reloaded = tab.waitForResponse((r) => r.request().postData()?.includes('"list_items"'));
    await tab.evaluate(() => window.tekamo.emit('items-changed'));
    await reloaded;
    await nextPaint(tab);
    assert.equal(await tab.inputValue('#edit-area'), 'edited words');
    await tab.press('#edit-area', 'Control+Enter');
    assert.deepEqual((await sent(tab, updates, 1))[0], { id: ID.text, content: 'edited words' });
    await waitForToast(tab, '已保存');
    await tab.waitForFunction(
      () => document.querySelector('#detail .body-text')?.textContent === 'edited words',
    );

    const types = recordCalls(tab, 'set_item_type');
    await tab.selectOption('#type-sel', 'prompt');
    await waitForToast(tab, '已改为「提示词」');
    assert.deepEqual(types, [{ id: ID.text, kind: 'prompt' }]);
    await tab.close();
  });

  it('keeps a damaged item read-only but lets it be deleted', async () => {
    const tab = await openMain();
    const gate = await holdCommand(tab, 'list_items');
    await tab.fill('#search', 'damaged');
    const call = await gate.call(0);
    const damaged = {
      id: 99,
      type: 'text',
      title: 'kept title',
      content: '',
      note: '',
      meta: {},
      pinned: false,
      secret: false,
      use_count: 0,
      created_at: new Date().toISOString(),
      field_status: [{ item_id: 99, field: 'content', kind: 'auth_failed' }],
    };
    await gate.release(call, {
      ok: true,
      value: { items: [damaged], total: 1, cursor: null, generation: call.args.generation },
    });
    await gate.stop();
    await tab.waitForSelector('#detail .corrupt-banner');
    assert.match(await tab.textContent('#detail .corrupt-banner'), /content \(auth_failed\)/);
    assert.match(await tab.textContent('#detail .field-corrupt-msg'), /auth_failed/);
    assert.equal(await tab.locator('#btn-edit, #btn-edit-title, #type-sel').count(), 0);
    assert.equal(await tab.isDisabled('#btn-pin'), true);
    assert.equal(await tab.isDisabled('#btn-stick-desktop'), true);
    assert.equal(await tab.isDisabled('#btn-del'), false);
    assert.equal(await tab.getAttribute('#detail .detail-title', 'contenteditable'), null);
    await tab.close();
  });
});

describe('link item in each language', { timeout: 300000 }, () => {
  let english;

  before(async () => {
    english = await startBrowser({ locale: 'en-US' });
  });

  after(async () => {
    await english?.stop();
  });

  const LANGUAGES = [
    {
      lang: 'zh',
      label: '链接',
      failure: '打开链接失败：系统里没有设置用来打开这类链接的程序',
    },
    {
      lang: 'en',
      label: 'Link',
      failure: 'Failed to open link: No program is set to open this kind of link',
    },
  ];

  for (const { lang, label, failure } of LANGUAGES) {
    it(`labels the link and says in the page's words that no program opens it (${lang})`, async () => {
      const { tab } = await openPage(lang === 'en' ? english : browser, server, 'index.html', {
        ready: true,
      });
      await select(tab, ID.withCredentials);
      assert.equal(await tab.textContent('.url-row .k'), label);
      // The desktop's answer when nothing is set to open web links.
      const opens = await holdCommand(tab, 'open_url');
      try {
        await tab.click('#btn-open');
        await opens.release(await opens.call(0), {
          ok: false,
          error: '系统里没有设置用来打开这类链接的程序',
        });
        await waitForToast(tab, failure);
      } finally {
        await opens.stop();
        await tab.close();
      }
    });
  }
});

describe('API editor', { timeout: 300000 }, () => {
  function savedFields(call, group = 0) {
    return call.patch.meta.groups[group].fields.map((f) => [f.key, f.value, f.sensitive]);
  }

  it('turns pasted lines into fields, numbers repeated keys and renumbers after a delete', async () => {
    const tab = await openMain();
    await select(tab, ID.moonshot);
    const updates = recordCalls(tab, 'update_item');
    await tab.click('#detail .btn-api-add-field');
    assert.equal(await tab.evaluate(() => document.activeElement.id), 'api-add-val-input');
    await tab.fill(
      '#api-add-val-input',
      'sk-newkeyabcdefghijklmnopqrstuvw\nhttps://api.example.com/v1\nmodel: kimi-k2\nappid: 12345\n',
    );
    await tab.click('#btn-api-submit-add-field');
    const [added] = await sent(tab, updates, 1);
    assert.deepEqual(savedFields(added), [
      ['base_url #1', 'https://api.moonshot.cn/v1', false],
      ['api_key #1', 'sk-moonabcdefghijklmnopqrstuvwxyz01', true],
      ['api_key #2', 'sk-newkeyabcdefghijklmnopqrstuvw', true],
      ['base_url #2', 'https://api.example.com/v1', false],
      ['model', 'kimi-k2', false],
      ['appid', '12345', false],
    ]);
    assert.deepEqual(Object.keys(added.patch.meta).sort(), [
      'api_key',
      'base_url',
      'groups',
      'model',
      'provider',
      'schema',
    ]);
    assert.equal(added.patch.meta.model, 'kimi-k2');
    // The bare key goes into the raw text as its value alone.
    assert.match(added.patch.content, /\nsk-newkeyabcdefghijklmnopqrstuvw\n/);
    await waitForToast(tab, '改动已保存');

    await tab.click('#detail .api-group .api-field:nth-of-type(3) .btn-api-del-field');
    const [, removed] = await sent(tab, updates, 2);
    assert.deepEqual(
      savedFields(removed).map(([key]) => key),
      ['base_url #1', 'api_key', 'base_url #2', 'model', 'appid'],
    );
    await tab.close();
  });

  it('reads a pasted line ending in a long run of punctuation without stalling', async () => {
    const tab = await openMain();
    const field = await tab.evaluate(async () => {
      const { fieldFromLine } = await import('./api_text.js');
      return fieldFromLine(`token: "abc${';'.repeat(200000)}x${'，'.repeat(200000)}`);
    });
    assert.equal(field.key, 'token');
    assert.equal(field.value.length, 'abc'.length + 200000 + 1);
    await tab.close();
  });

  it('refuses to delete the last group or the last field', async () => {
    const tab = await openMain();
    const updates = recordCalls(tab, 'update_item');
    await select(tab, ID.moonshot);
    await tab.click('#detail .btn-api-del-group');
    await waitForToast(tab, '至少保留一个非空分组，如需删除整条请点右上角删除');
    await select(tab, ID.bareKey);
    assert.equal(await tab.textContent('#detail .api-field .v'), 'sk-abc••••••••6789');
    await tab.click('#detail .btn-api-del-field');
    await waitForToast(tab, '至少保留一项配置内容');
    assert.equal(updates.length, 0);
    assert.equal(
      await tab.locator('#detail .api-field').count(),
      1,
      'the stored state is shown again',
    );

    // An item left with one empty group keeps it too.
    await tab.evaluate(async (id) => {
      const meta = { schema: 2, groups: [{ name: 'empty', fields: [] }] };
      await window.tekamo.invoke('update_item', { id, patch: { meta } });
      await window.tekamo.emit('items-changed');
    }, ID.bareKey);
    await tab.waitForFunction(() => document.querySelectorAll('#detail .api-field').length === 0);
    await tab.click('#detail .btn-api-del-group');
    await waitForToast(tab, '至少保留一个分组');
    assert.equal(updates.length, 1, 'only the set-up above wrote');
    await tab.close();
  });

  it('drops the split offer after an edit and splits an item per platform', async () => {
    const tab = await openMain();
    await select(tab, ID.platforms);
    assert.match(await tab.textContent('#detail .split-banner'), /检测到包含 2 个独立平台配置/);
    const updates = recordCalls(tab, 'update_item');
    await tab.click('#detail .api-group[data-gidx="1"] .btn-api-del-field');
    const [edited] = await sent(tab, updates, 1);
    assert.equal(edited.patch.meta.platforms, undefined);
    assert.ok(!edited.patch.content.includes('https://api.deepseek.com'));
    await tab.waitForSelector('#detail .split-banner', { state: 'detached' });

    await select(tab, ID.toSplit);
    await tab.click('#btn-split-api');
    await waitForToast(tab, '已成功拆分为 2 条独立记录');
    await tab.waitForFunction((old) => {
      const selected = document.querySelector('#list-items .item.selected');
      return selected && Number(selected.dataset.id) > old;
    }, ID.toSplit);
    assert.equal(await tab.locator(`#list-items .item[data-id="${ID.toSplit}"]`).count(), 0);
    assert.equal(await tab.textContent('#list-items .item.selected .title'), 'OpenAI');
    await tab.close();
  });
});
