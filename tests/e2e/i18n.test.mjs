// The language module and its two dictionaries, exercised inside a page of the test server.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';

import { openPage, repoRoot, startServerAndBrowser } from './harness.mjs';

const { server, browser } = await startServerAndBrowser();

// Runs `run` (a function of the language module and the two dictionaries) in a fresh page
// whose own script has started.
async function inPage(run) {
  const { tab } = await openPage(browser, server, 'sticky.html?id=0', { ready: true });
  try {
    await tab.evaluate(async () => {
      window.i18nParts = [
        await import('/i18n.js'),
        (await import('/locales/zh.js')).default,
        (await import('/locales/en.js')).default,
      ];
    });
    return await tab.evaluate(`(${run.toString()})(...window.i18nParts)`);
  } finally {
    await tab.close();
  }
}

// The keys of `groups` the page sources name as literal texts (t('…'), data-i18n="…",
// data-i18n-attr="title:…"), file names such as "quick.html" aside.
function keysNamedByPages(groups) {
  const folder = path.join(repoRoot, 'src');
  const named = new Set();
  for (const file of readdirSync(folder, { recursive: true })) {
    if (!/\.(js|html)$/.test(file) || file.startsWith('locales')) {
      continue;
    }
    const text = readFileSync(path.join(folder, file), 'utf8');
    for (const [, key] of text.matchAll(/['"`:\s]([a-z_]+\.[a-z0-9_]+)(?=['"`;])/g)) {
      if (groups.has(key.split('.')[0]) && !/\.(js|html|css|json|png|svg)$/.test(key)) {
        named.add(key);
      }
    }
  }
  return [...named].sort();
}

describe('dictionaries', { timeout: 300000 }, () => {
  it('hold the same keys in the same order, with the same placeholders', async () => {
    const { zhKeys, enKeys, placeholders, markup, prefixes } = await inPage((_, zh, en) => {
      const names = (text) => [...text.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]).sort();
      const keys = Object.keys(zh);
      return {
        zhKeys: keys,
        enKeys: Object.keys(en),
        placeholders: keys.filter((k) => names(zh[k]).join() !== names(en[k] ?? '').join()),
        markup: keys.filter((k) => /<[a-z]/i.test(zh[k]) || /<[a-z]/i.test(en[k])),
        // A zh prefix for an error text ends with "：", its en text with ": ".
        prefixes: keys.filter((k) => zh[k].endsWith('：') !== en[k].endsWith(': ')),
      };
    });
    assert.deepEqual(enKeys, zhKeys);
    // Every key a page names is in them (keys built at run time, like `types.${type}`, aside).
    const named = keysNamedByPages(new Set(zhKeys.map((key) => key.split('.')[0])));
    assert.ok(named.includes('app.name'), "the pages' keys were found");
    assert.deepEqual(named.filter((key) => !zhKeys.includes(key)), []);
    assert.ok(
      zhKeys.every((key) => /^[a-z_]+\.[a-z0-9_]+$/.test(key)),
      'group.snake_case keys',
    );
    assert.deepEqual(placeholders, []);
    assert.deepEqual(markup, [
      'detail.empty_title',
      'detail.empty_sub2',
      'settings.data_missing_warn',
    ]);
    assert.deepEqual(prefixes, []);
    // The one-form of a counted text stands right after the text it belongs to.
    const strayOnes = zhKeys.filter(
      (key, i) => key.endsWith('_one') && zhKeys[i - 1] !== key.slice(0, -'_one'.length),
    );
    assert.deepEqual(strayOnes, []);
  });
});

describe('counted texts', { timeout: 300000 }, () => {
  it('take the one-form for exactly one, in English only', async () => {
    const results = await inPage((i18n) => {
      const cases = [
        ['en', 'common.items_count', 1, { total: 1 }],
        ['en', 'common.items_count', 0, { total: 0 }],
        ['en', 'common.items_count', 2, { total: 2 }],
        ['en', 'common.items_count', '1', { total: '1' }],
        ['en', 'settings.interval_days', 1, { n: 1 }],
        ['en', 'settings.interval_days', 3, { n: 3 }],
        ['en', 'common.load_more', 1, { current: 1, total: 2 }],
        ['zh', 'common.items_count', 1, { total: 1 }],
        ['zh', 'settings.interval_days', 1, { n: 1 }],
        ['zh', 'settings.interval_days', 3, { n: 3 }],
      ];
      return cases.map(([lang, key, count, params]) => {
        i18n.setLanguage(lang, { notify: false, persist: false });
        return i18n.tn(key, count, params);
      });
    });
    assert.deepEqual(results, [
      '1 item total',
      '0 items total',
      '2 items total',
      '1 item total',
      'day',
      '3 days',
      'Load more (1/2)',
      '共 1 条',
      '1 天',
      '3 天',
    ]);
  });
});

describe('language module', { timeout: 300000 }, () => {
  it('looks texts up with fallbacks and fills only the placeholders it is given', async () => {
    const results = await inPage((i18n, zh) => {
      zh['test.only_zh'] = '只有中文';
      const cases = [
        ['zh', 'app.name', undefined],
        ['en', 'app.name', undefined],
        ['zh', 'quick.saved_continue', { msg: zh['quick.saved_toast'] }],
        ['en', 'quick.saved_continue', { msg: '✓ Saved' }],
        ['zh', 'common.load_more', { current: 50 }],
        ['zh', 'time.minutes_ago', undefined],
        ['zh', 'time.minutes_ago', {}],
        ['en', 'common.showing_items_count', { shown: 50, total: 120, unused: 1 }],
        ['en', 'test.only_zh', undefined],
        ['en', 'test.in_neither', { n: 1 }],
      ];
      return cases.map(([lang, key, params]) => {
        i18n.setLanguage(lang, { notify: false, persist: false });
        return i18n.t(key, params);
      });
    });
    assert.deepEqual(results, [
      '塔卡墨',
      'Parvilo',
      '✓ 已保存，可继续输入',
      '✓ Saved, ready for next input',
      '加载更多 (50/{total})',
      '{n} 分钟前',
      '{n} 分钟前',
      'Showing 50 of 120 items',
      '只有中文',
      'test.in_neither',
    ]);
  });

  it('resolves a setting through the system language', async () => {
    const results = await inPage((i18n) => {
      const cases = [
        ['zh', 'en-US'],
        ['en', 'zh-CN'],
        ['auto', 'zh-TW'],
        ['auto', 'ja-JP'],
        ['fr', 'ZH-hk'],
        ['', 'en-GB'],
        ['auto', ''],
      ];
      return cases.map(([setting, system]) => {
        Object.defineProperty(navigator, 'language', { value: system, configurable: true });
        return i18n.resolveLanguage(setting);
      });
    });
    assert.deepEqual(results, ['zh', 'en', 'zh', 'en', 'zh', 'en', 'en']);
  });

  it('takes the stored choice at start, and stores a change only when asked', async () => {
    const results = await inPage((i18n) => {
      Object.defineProperty(navigator, 'language', { value: 'zh-CN', configurable: true });
      const seen = [];
      localStorage.setItem('parvilo_lang', 'fr');
      i18n.initI18n();
      seen.push([i18n.getUserLangSetting(), i18n.getLang(), document.documentElement.lang]);
      i18n.setLanguage('en', { persist: false });
      seen.push([localStorage.getItem('parvilo_lang'), document.documentElement.lang]);
      i18n.setLanguage('', {});
      seen.push([localStorage.getItem('parvilo_lang'), i18n.getUserLangSetting()]);
      localStorage.removeItem('parvilo_lang');
      return seen;
    });
    assert.deepEqual(results, [
      ['fr', 'zh', 'zh-CN'],
      ['fr', 'en'],
      ['auto', 'auto'],
    ]);
  });

  it('fills marked elements: text, attribute pairs and dictionary markup', async () => {
    const filled = await inPage((i18n) => {
      const root = document.createElement('div');
      root.innerHTML =
        '<span id="a" data-i18n="app.quick_title"></span>' +
        '<input id="b" data-i18n-attr="title:quick.badge_title; placeholder:  ; nocolon; :app.name">' +
        '<p id="c" data-i18n-html="detail.empty_title"></p>' +
        '<span id="d" data-i18n="">kept</span>';
      document.body.append(root);
      i18n.setLanguage('en', { notify: false, persist: false });
      const b = root.querySelector('#b');
      return {
        a: root.querySelector('#a').textContent,
        title: b.getAttribute('title'),
        placeholder: b.getAttribute('placeholder'),
        c: root.querySelector('#c').innerHTML,
        d: root.querySelector('#d').textContent,
      };
    });
    assert.deepEqual(filled, {
      a: 'Quick Capture',
      title: 'Click to override type (Alt+0~7)',
      placeholder: null,
      c: 'Press <span class="hotkey">Ctrl+V</span> to paste a note',
      d: 'kept',
    });
  });

  it('tells every listener in order, even after one of them fails', async () => {
    const { calls, logged } = await inPage((i18n) => {
      const calls = [];
      const logged = [];
      const log = console.error;
      console.error = (...args) => logged.push(String(args[0]));
      i18n.onLanguageChange(() => {
        throw new Error('listener broke');
      });
      const stop = i18n.onLanguageChange((lang, setting) =>
        calls.push(`second ${lang} ${setting}`),
      );
      i18n.setLanguage('en', { persist: false });
      i18n.setLanguage('zh', { persist: false, notify: false });
      stop();
      i18n.setLanguage('auto', { persist: false });
      console.error = log;
      return { calls, logged };
    });
    assert.deepEqual(calls, ['second en en']);
    assert.deepEqual(logged, ['[i18n] listener error:', '[i18n] listener error:']);
  });
});
