// The AI menu in Chromium against the real backend, whose AI endpoint is a fake service in
// this process: the result dialog and what its actions write, the AI title and its revert,
// the quota refusal, and the AI section of the settings sheet.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { startFakeAi } from './fake_ai.mjs';
import {
  holdCommand,
  nextPaint,
  openPage,
  recordCalls,
  startBrowser,
  startServer,
  startServerAndBrowser,
  waitForToast,
} from './harness.mjs';

const PROXYLESS = { NO_PROXY: '127.0.0.1,localhost', no_proxy: '127.0.0.1,localhost' };
const WALLET = '0x52908400098527886E0F7030069857D2E4169EE7';
const STORED_KEY = 'sk-test-0123456789abcdef';

function ownEndpoint(baseUrl, key = STORED_KEY) {
  return {
    cmd: 'update_ai_config',
    args: {
      config: { channel: 'byok', byok_base_url: baseUrl, byok_api_key: key, byok_model: 'm-1' },
      clearByokKey: false,
    },
  };
}

const fake = await startFakeAi();
const { server, browser } = await startServerAndBrowser({
  env: PROXYLESS,
  seed: [
    ownEndpoint(fake.baseUrl),
    { cmd: 'create_item', args: { content: 'notes from the weekly meeting', typeHint: 'text' } },
    { cmd: 'update_title', args: { id: 1, title: 'Meeting' } },
    { cmd: 'create_item', args: { content: 'router password is hunter2', typeHint: 'text' } },
    { cmd: 'create_item', args: { content: WALLET } },
  ],
}).catch(async (error) => {
  await fake.stop();
  throw error;
});
// After the server and the browser, which may still be talking to it.
after(() => fake.stop());

async function openMain(target = server) {
  const { tab } = await openPage(browser, target, 'index.html', { ready: true });
  return tab;
}

async function select(tab, id) {
  await tab.click(`#list-items .item[data-id="${id}"]`);
  await tab.waitForFunction(
    (wanted) => document.querySelector('#list-items .item.selected')?.dataset.id === String(wanted),
    id,
  );
}

function toastTexts(tab) {
  return tab.$$eval(`${OPEN_TOASTS} .toast-msg`, (nodes) =>
    nodes.map((node) => node.textContent),
  );
}

const OPEN_TOASTS = '#toast-stack .sonner-toast:not([data-closing])';

// Resolves once the page has the backend's answer to its next call of `command`.
function answered(tab, command) {
  return tab.waitForResponse((response) => response.request().postData()?.includes(`"${command}"`));
}

function rowTitle(tab, id) {
  return tab.textContent(`#list-items .item[data-id="${id}"] .title`);
}

async function waitForRowTitle(tab, id, title) {
  await tab.waitForFunction(
    ([itemId, wanted]) =>
      document.querySelector(`#list-items .item[data-id="${itemId}"] .title`)?.textContent ===
      wanted,
    [id, title],
  );
}

function dialogClosed(tab) {
  return tab.waitForFunction(() => !document.getElementById('ai-modal').classList.contains('show'));
}

function stored(tab, id) {
  return tab.evaluate((itemId) => window.tekamo.invoke('get_item', { id: itemId }), id);
}

function dialogShown(tab) {
  return tab.evaluate(() => document.getElementById('ai-modal').classList.contains('show'));
}

async function resultShown(tab) {
  await tab.waitForSelector('#ai-modal.show #ai-modal-content-wrap:not([hidden])');
}

function actionLabels(tab) {
  return tab.$$eval('#ai-modal-actions button', (nodes) =>
    nodes.map((node) => ({
      label: node.textContent,
      primary: node.classList.contains('btn-primary'),
    })),
  );
}

describe('AI result dialog', { timeout: 300000 }, () => {
  it('reads a fenced wallet answer and writes the chain and a note line', async () => {
    const tab = await openMain();
    await select(tab, 3);
    fake.answer(
      '```json\n{"primary_chain":"polygon","chains":["polygon","ethereum"],' +
        '"confidence":0.87,"reason":"EVM address"}\n```',
    );
    await tab.click('#btn-ai-wallet-chain');
    await resultShown(tab);
    const labels = await actionLabels(tab);
    assert.deepEqual(labels[0], { label: '采用', primary: true });
    const sent = fake.requests.at(-1).body.messages.map((m) => m.content).join('\n');
    assert.ok(sent.includes(WALLET), sent);

    await tab.click('#ai-modal-actions button.btn-primary');
    await waitForToast(tab, '已采用 AI 判断的链');
    assert.equal(await dialogShown(tab), false);
    const item = await stored(tab, 3);
    assert.equal(item.meta.chain, 'polygon');
    assert.deepEqual(item.meta.chains, ['polygon', 'ethereum']);
    assert.equal(item.note, '[AI: polygon (87%)] EVM address');
    await tab.waitForFunction(() =>
      document.querySelector('#detail .detail-note')?.textContent.includes('(87%)'),
    );
    await tab.close();
  });

  it('offers only the note and copy for a wallet answer that is not JSON', async () => {
    const tab = await openMain();
    await select(tab, 3);
    fake.answer('Probably Ethereum mainnet.');
    await tab.click('#btn-ai-wallet-chain');
    await resultShown(tab);
    assert.deepEqual(await actionLabels(tab), [
      { label: '存到备注', primary: true },
      { label: '复制结果', primary: false },
      { label: '关闭', primary: false },
    ]);
    // The edited text is what gets applied.
    await tab.fill('#ai-modal-result-text', 'Ethereum, checked by hand');
    await tab.click('#ai-modal-actions button.btn-primary');
    await waitForToast(tab, '已存到备注');
    const note = (await stored(tab, 3)).note;
    assert.ok(note.endsWith('\n\nEthereum, checked by hand'), note);
    await tab.close();
  });

  it('asks before sending a text that reads like a credential; a no sends nothing', async () => {
    const tab = await openMain();
    await select(tab, 2);
    const sends = recordCalls(tab, 'ai_reformat_text');
    const questions = [];
    let accept = false;
    tab.on('dialog', (dialog) => {
      questions.push(dialog.message());
      return accept ? dialog.accept() : dialog.dismiss();
    });
    const before = fake.requests.length;
    await tab.click('#btn-ai-reformat');
    await nextPaint(tab);
    assert.equal(questions.length, 1);
    assert.ok(questions[0].includes('敏感凭据'), questions[0]);
    assert.equal(sends.length, 0);
    assert.equal(await dialogShown(tab), false);

    accept = true;
    fake.answer('router password: hunter2');
    await tab.click('#btn-ai-reformat');
    await resultShown(tab);
    assert.equal(sends.length, 1);
    assert.equal(fake.requests.length, before + 1);
    await tab.close();
  });

  it('leaves the dialog closed when the answer comes after Escape', async () => {
    const tab = await openMain();
    await select(tab, 1);
    const release = fake.hold();
    const count = fake.requests.length;
    const replied = answered(tab, 'ai_proofread_text');
    await tab.click('#btn-ai-proofread');
    await tab.waitForSelector('#ai-modal.show #ai-modal-loading:not([hidden])');
    await fake.waitForRequests(count + 1);
    await tab.keyboard.press('Escape');
    await dialogClosed(tab);
    fake.answer('Notes from the weekly meeting.');
    release();
    await replied;
    await nextPaint(tab);
    assert.equal(await dialogShown(tab), false);
    await tab.close();
  });

  it('replaces the content with the refined answer', async () => {
    const tab = await openMain();
    await select(tab, 1);
    fake.answer('Notes from the weekly meeting, tidied.');
    await tab.click('#btn-ai-reformat');
    await resultShown(tab);
    await tab.click('#ai-modal-actions button.btn-primary');
    await waitForToast(tab, '已替换原文');
    assert.equal((await stored(tab, 1)).content, 'Notes from the weekly meeting, tidied.');
    await tab.waitForFunction(() =>
      document.querySelector('#detail .detail-view')?.textContent.includes('tidied'),
    );
    await tab.close();
  });

  it(
    'copies a result about a secret item as sensitive',
    async () => {
      const tab = await openMain();
      await select(tab, 3);
      const copies = recordCalls(tab, 'copy_text');
      fake.answer('Probably Ethereum mainnet.');
      await tab.click('#btn-ai-wallet-chain');
      await resultShown(tab);
      await tab.click('#ai-modal-actions button:has-text("复制结果")');
      await waitForToast(tab, '结果已复制');
      assert.deepEqual(copies, [{ text: 'Probably Ethereum mainnet.', sensitive: true }]);
      await tab.close();
    },
  );
});

describe('AI title', { timeout: 300000 }, () => {
  it('puts the generated title on the item and takes it back within the notice', async () => {
    const tab = await openMain();
    await select(tab, 1);
    const oldTitle = (await stored(tab, 1)).title;
    // The notice stays while the checks below run, however slow the machine: page timers move
    // only with the test's clock until the revert is clicked.
    await tab.clock.install();
    await tab.clock.pauseAt(Date.now() + 60000);
    fake.answer('  Weekly sync notes  ');
    await tab.click('#btn-ai-title');
    await waitForToast(tab, '已换上 AI 生成的标题');
    assert.equal((await stored(tab, 1)).title, 'Weekly sync notes');
    assert.equal(await rowTitle(tab, 1), 'Weekly sync notes');
    assert.equal(await tab.isDisabled('#btn-ai-title'), false);

    await tab.click('#toast-stack .toast-action-btn');
    await tab.clock.resume();
    await waitForToast(tab, '已换回原标题');
    assert.equal((await stored(tab, 1)).title, oldTitle);
    await waitForRowTitle(tab, 1, oldTitle);
    await tab.close();
  });

  it('offers the revert for 6 seconds', async () => {
    const tab = await openMain();
    await select(tab, 1);
    // Page timers move only with the test's clock (it flows again at the end).
    await tab.clock.install();
    await tab.clock.pauseAt(Date.now() + 60000);
    try {
      fake.answer('Another title');
      await tab.click('#btn-ai-title');
      await waitForToast(tab, '已换上 AI 生成的标题');
      const revert = tab.locator(`${OPEN_TOASTS} .toast-action-btn`);
      await tab.clock.runFor(5900);
      assert.equal(await revert.count(), 1);
      await tab.clock.runFor(200);
      assert.equal(await revert.count(), 0);
    } finally {
      await tab.clock.resume();
      await tab.close();
    }
  });

  it('draws the title button as before after a success and after a failure', async () => {
    const tab = await openMain();
    await select(tab, 1);
    const drawn = () =>
      tab.$eval('#btn-ai-title', (node) => ({
        markup: node.innerHTML,
        classes: node.className,
        disabled: node.disabled,
      }));
    const idle = await drawn();
    assert.equal(await tab.locator('#btn-ai-title svg.icon-sparkles').count(), 1);
    const held = await holdCommand(tab, 'ai_generate_title');
    try {
      await tab.click('#btn-ai-title');
      await held.release(await held.call(0), { ok: true, value: 'Sync notes' });
      await waitForToast(tab, '已换上 AI 生成的标题');
      assert.deepEqual(await drawn(), idle);

      await tab.click('#btn-ai-title');
      await held.release(await held.call(1), {
        ok: false,
        error: { code: 'INTERNAL_ERROR', message_key: 'no answer' },
      });
      await waitForToast(tab, 'AI 操作失败：no answer');
      assert.deepEqual(await drawn(), idle);
    } finally {
      await held.stop();
      await tab.close();
    }
  });

  it('asks for a secret item even without keywords', async () => {
    const tab = await openMain();
    await select(tab, 3);
    const sends = recordCalls(tab, 'ai_generate_title');
    const questions = [];
    tab.on('dialog', (dialog) => {
      questions.push(dialog.message());
      dialog.dismiss();
    });
    await tab.click('#btn-ai-title');
    await nextPaint(tab);
    assert.equal(questions.length, 1);
    assert.equal(sends.length, 0);
    await tab.close();
  });
});

describe('AI section of the settings sheet', { timeout: 300000 }, () => {
  async function openAiSettings(tab) {
    await tab.click('#btn-settings');
    await tab.waitForSelector('#set-ai-key');
  }

  it('keeps stored keys on a save with an empty key box; the clear button removes them', async () => {
    const tab = await openMain();
    await openAiSettings(tab);
    assert.equal(await tab.inputValue('#set-ai-key'), '');
    assert.equal(await tab.inputValue('#set-ai-base-url'), fake.baseUrl);
    const hint = await tab.textContent('.set-group[data-sec="ai"]');
    assert.ok(!hint.includes(STORED_KEY), 'the stored key is never shown');

    await tab.fill('#set-ai-model', 'm-2');
    await tab.click('#save-ai-cfg');
    await waitForToast(tab, 'AI 配置已保存');
    let status = await tab.evaluate(() => window.tekamo.invoke('get_ai_status'));
    assert.equal(status.has_byok_key, true);
    assert.equal(status.byok_model, 'm-2');
    assert.equal(status.channel, 'byok');

    await tab.click('#clear-ai-key');
    await waitForToast(tab, 'Key 已清除');
    status = await tab.evaluate(() => window.tekamo.invoke('get_ai_status'));
    assert.equal(status.has_byok_key, false);
    assert.equal(await tab.locator('#clear-ai-key').count(), 0);

    await tab.fill('#set-ai-key', STORED_KEY);
    await tab.click('#save-ai-cfg');
    await waitForToast(tab, 'AI 配置已保存');
    await tab.close();
  });

  it('lists the endpoint models as text and filters them as the user types', async () => {
    const tab = await openMain();
    await openAiSettings(tab);
    const hostile = '<img src=x onerror=alert(1)>';
    fake.listModels(['m-1', 'gpt-small', hostile]);
    await tab.fill('#set-ai-model', 'm-1');
    await tab.click('#btn-fetch-models');
    await waitForToast(tab, '已拉取 3 个可用模型，点击选择即可');
    const shown = await tab.$$eval('#ai-model-pop .model-opt .model-id', (nodes) =>
      nodes.map((node) => node.textContent),
    );
    assert.deepEqual([...shown].sort(), ['m-1', 'gpt-small', hostile].sort());
    assert.equal(await tab.locator('#ai-model-pop img').count(), 0);
    const active = tab.locator('#ai-model-pop .model-opt.active .model-id');
    assert.equal(await active.textContent(), 'm-1');

    await tab.fill('#set-ai-model', 'GPT');
    const filtered = await tab.$$eval('#ai-model-pop .model-opt .model-id', (nodes) =>
      nodes.map((node) => node.textContent),
    );
    assert.deepEqual(filtered, ['gpt-small']);
    await tab.click('#ai-model-pop .model-opt');
    assert.equal(await tab.inputValue('#set-ai-model'), 'gpt-small');
    assert.equal(await tab.isHidden('#ai-model-pop'), true);
    await tab.close();
  });

  it('reports a working connection', async () => {
    const tab = await openMain();
    await openAiSettings(tab);
    fake.answer('pong');
    const tests = recordCalls(tab, 'test_ai_connection');
    await tab.click('#test-ai-conn');
    await waitForToast(tab, '连接正常', { prefix: true });
    assert.equal(tests[0].config.channel, 'byok');
    assert.equal(tests[0].config.byok_base_url, fake.baseUrl);
    assert.equal(await tab.isDisabled('#test-ai-conn'), false);
    await tab.close();
  });
});

describe('hosted channel at its daily limit', { timeout: 300000 }, () => {
  let gateway;
  let hosted;

  before(async () => {
    gateway = await startFakeAi();
    gateway.answer('a title');
    // The day's hundred calls, made through the real command.
    const uses = Array.from({ length: 100 }, () => ({
      cmd: 'ai_generate_title',
      args: { content: 'some words' },
    }));
    hosted = await startServer({
      env: { ...PROXYLESS, PARVILO_OFFICIAL_GATEWAY_URL: gateway.baseUrl },
      seed: [{ cmd: 'create_item', args: { content: 'plain words', typeHint: 'text' } }, ...uses],
    });
  });

  after(async () => {
    await hosted?.stop();
    await gateway?.stop();
  });

  it('shows the backend sentence alone for 6 seconds', async () => {
    const tab = await openMain(hosted);
    await select(tab, 1);
    const before = gateway.requests.length;
    // Page timers move only with the test's clock (it flows again at the end).
    await tab.clock.install();
    await tab.clock.pauseAt(Date.now() + 60000);
    try {
      const replied = answered(tab, 'ai_extract_text_points');
      await tab.click('#btn-ai-extract');
      await replied;
      await dialogClosed(tab);
      const texts = await toastTexts(tab);
      assert.equal(texts.length, 1);
      assert.match(texts[0], /^今日官方 AI 通道调用次数已达上限 \(100\/100\)/);
      assert.equal(gateway.requests.length, before);
      await tab.clock.runFor(5900);
      assert.deepEqual(await toastTexts(tab), texts);
      await tab.clock.runFor(200);
      assert.deepEqual(await toastTexts(tab), []);
    } finally {
      await tab.clock.resume();
      await tab.close();
    }
  });
});

describe('hosted channel in a build without a gateway', { timeout: 300000 }, () => {
  let bare;
  let english;
  const NO_GATEWAY = { PARVILO_OFFICIAL_GATEWAY_URL: '', PARVILO_OFFICIAL_AI_URL: '' };
  // The refusal in each language, naming the section and the channels as the sheet shows them.
  const REFUSAL = {
    zh: '此版本没有内置 AI 网关，「内置服务」通道用不了。请到「设置 → AI 辅助」把服务通道换成「自己的 Key」，填上自己的接口地址和 Key；或设置环境变量 PARVILO_OFFICIAL_GATEWAY_URL 指向可用的网关。',
    en: 'This build has no built-in AI gateway, so the Built-in service cannot be used. Under Settings → AI Assistant, switch the service to Own key and enter your own service address and key, or set the environment variable PARVILO_OFFICIAL_GATEWAY_URL to a working gateway.',
  };
  const LANGUAGES = [
    { lang: 'zh', aiFailed: 'AI 操作失败：', testFailed: '连接测试失败：' },
    { lang: 'en', aiFailed: 'AI operation failed: ', testFailed: 'Connection failed: ' },
  ];

  before(async () => {
    bare = await startServer({
      env: { ...PROXYLESS, ...NO_GATEWAY },
      seed: [{ cmd: 'create_item', args: { content: 'plain words', typeHint: 'text' } }],
    });
    english = await startBrowser({ locale: 'en-US' });
  });

  after(async () => {
    await english?.stop();
    await bare?.stop();
  });

  async function openBare(lang) {
    const { tab } = await openPage(lang === 'en' ? english : browser, bare, 'index.html', {
      ready: true,
    });
    return tab;
  }

  for (const { lang, aiFailed, testFailed } of LANGUAGES) {
    it(`refuses the first AI click naming the AI section (${lang})`, async () => {
      const tab = await openBare(lang);
      await select(tab, 1);
      await tab.click('#btn-ai-title');
      await waitForToast(tab, aiFailed + REFUSAL[lang]);
      await tab.close();
    });

    it(`tests the hosted channel when it is the chosen one (${lang})`, async () => {
      const tab = await openBare(lang);
      await tab.click('#btn-settings');
      await tab.waitForSelector('#set-ai-channel');
      assert.equal(await tab.inputValue('#set-ai-channel'), 'official');
      const tests = recordCalls(tab, 'test_ai_connection');
      await tab.click('#test-ai-conn');
      await waitForToast(tab, testFailed + REFUSAL[lang]);
      assert.equal(tests[0].config.channel, 'official');
      await tab.close();
    });
  }

  it('shows the daily quota for the hosted channel only', async () => {
    const tab = await openBare('zh');
    await tab.click('#btn-settings');
    await tab.waitForSelector('#set-ai-channel');
    assert.equal(await tab.locator('.badge-ai-quota').count(), 1);
    await tab.selectOption('#set-ai-channel', 'byok');
    await tab.waitForSelector('.badge-ai-quota', { state: 'detached' });
    assert.equal(await tab.inputValue('#set-ai-channel'), 'byok');
    await tab.selectOption('#set-ai-channel', 'official');
    await tab.waitForSelector('.badge-ai-quota');
    await tab.close();
  });
});
