// The backend answers in Chinese, whatever the page's language; the pages show its messages in
// the page's language (errors.js, with the English forms in locales/messages_en.js), never with
// the code a text answer begins with.
//
// Every Chinese text literal of the backend's sources must have an English form, or be named
// here as one that never reaches a page as a message: a new message without one fails.
import assert from 'node:assert/strict';
import { mkdtemp, readFile, readdir, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { headlessAnswers, openPage, repoRoot, startBrowser, startServer } from './harness.mjs';

const HAN = /\p{Script=Han}/u;
const BACKEND_FOLDERS = ['ai', 'backup', 'common', 'config', 'net', 'shell', 'store', 'vault'];

// Files whose Chinese literals are all names or texts outside the pages: windows, the tray
// menu, dialogs of the desktop, the crash report, standard error, the cloud folder, archive
// file names, and the vendor names the AI's answers are scrubbed of.
const NOT_MESSAGE_FILES = [
  'ai/scrub.cpp',
  'backup/drive_endpoints.h',
  'backup/interrupted_restore.h',
  'backup/writer.h',
  'config/app_config.cpp',
  'shell/crash_report.cpp',
  'shell/crash_report.h',
  'shell/hotkeys.h',
  'shell/setup.h',
  'shell/tray.h',
  'store/data_move.h',
  'vault/startup.cpp',
];

// Literals elsewhere that are no message, by their start: what the AI is asked, log lines,
// the browser page of the Drive sign-in, titles the backend gives new items or windows, and
// patterns it reads.
const NOT_MESSAGE_STARTS = [
  '你是一位', // the AI's instructions
  '请仔细分析这张图片',
  '请精炼以下',
  '请提炼以下',
  '请校对纠错以下',
  '请重构整理以下',
  '请为以下内容',
  '简介', // headings of a refined prompt
  '档案',
  '标题', // leads an AI title answer may start with
  '建议标题',
  '钱包地址: ',
  '\n相关上下文或备注',
  '【网页',
  '\n\n...(内容过长',
  ' 字符)...',
  '[Parvilo ', // log lines
  ') 连接 ',
  ' 失败，自动尝试直连兜底',
  ') 并调用成功',
  ' 故障转移接管调用成功',
  ' 次尝试)',
  ' 请求失败 (HTTP ',
  ', 可轮换: ',
  '检查搜索索引失败',
  '(?', // the vendor pattern
  '<!doctype html>', // the browser page of the Drive sign-in
  '<h2>',
  'API 平台', // titles of items and windows
  '公共配置',
  '图片 ',
  'Parvilo 便签',
];

function isNotMessage(file, text) {
  return NOT_MESSAGE_FILES.includes(file) || NOT_MESSAGE_STARTS.some((s) => text.startsWith(s));
}

// The string literals of a C++ source with a Han character, comments left out; literals that
// only blanks separate are one, as the compiler joins them.
function chineseLiterals(source) {
  const found = [];
  let current = null;
  let lastEnd = -1;
  const take = (text, start, end) => {
    if (current && /^\s*$/.test(source.slice(lastEnd, start))) {
      current.text += text;
    } else {
      current = { text, start };
      found.push(current);
    }
    lastEnd = end;
  };
  let i = 0;
  while (i < source.length) {
    if (source.startsWith('//', i)) {
      i = source.indexOf('\n', i) < 0 ? source.length : source.indexOf('\n', i);
    } else if (source.startsWith('/*', i)) {
      i = source.indexOf('*/', i) + 2;
    } else if (source[i] === "'") {
      let j = i + 1;
      while (source[j] !== "'") {
        j += source[j] === '\\' ? 2 : 1;
      }
      i = j + 1;
    } else if (source.startsWith('R"', i) && !/\w/.test(source[i - 1] ?? '')) {
      const open = source.indexOf('(', i);
      const closing = `)${source.slice(i + 2, open)}"`;
      const close = source.indexOf(closing, open);
      take(source.slice(open + 1, close), i, close + closing.length);
      i = close + closing.length;
    } else if (source[i] === '"') {
      let j = i + 1;
      let text = '';
      while (source[j] !== '"') {
        if (source[j] === '\\') {
          const escaped = source[j + 1];
          text += { n: '\n', t: '\t' }[escaped] ?? escaped;
          j += 2;
        } else {
          text += source[j];
          j += 1;
        }
      }
      take(text, i, j + 1);
      i = j + 1;
    } else {
      i += 1;
    }
  }
  return found.filter((literal) => HAN.test(literal.text));
}

async function sourcesBelow(folder) {
  const entries = await readdir(path.join(repoRoot, folder), { withFileTypes: true });
  const files = await Promise.all(
    entries.map((entry) => {
      const file = path.posix.join(folder, entry.name);
      if (entry.isDirectory()) {
        return sourcesBelow(file);
      }
      return /\.(cpp|h)$/.test(entry.name) ? [file] : [];
    }),
  );
  return files.flat();
}

// A literal as the dictionary writes it: without the code the page drops, and with printf and
// format fields ("%.1f", "%zu", "{}") all as "{}".
function asKey(text) {
  return text
    .replace(/^[A-Z][A-Z0-9_]*: /, '')
    .replace(/%[-+ #0]*\d*(?:\.\d+)?(?:ll|l|z|h)?[dufsx]|\{[^{}]*\}/g, '{}');
}

async function dictionary() {
  // The pages' modules are ES modules in a folder node reads as CommonJS; this one imports
  // nothing, so it loads as a data URL.
  const source = await readFile(path.join(repoRoot, 'src/locales/messages_en.js'), 'utf8');
  return import(`data:text/javascript,${encodeURIComponent(source)}`);
}

describe('English forms of the backend messages', () => {
  it('cover every Chinese literal the backend can answer with', async () => {
    const { default: english } = await dictionary();
    const keys = Object.keys(english);
    const missing = [];
    for (const file of (await Promise.all(BACKEND_FOLDERS.map(sourcesBelow))).flat()) {
      const source = await readFile(path.join(repoRoot, file), 'utf8');
      for (const { text, start } of chineseLiterals(source)) {
        const key = asKey(text);
        if (!isNotMessage(file, text) && !keys.some((known) => known.includes(key))) {
          const line = source.slice(0, start).split('\n').length;
          missing.push(`${file}:${line} ${JSON.stringify(text)}`);
        }
      }
    }
    assert.deepEqual(missing, [], 'backend messages without an English form');
  });

  it('are English and keep the fields of their Chinese text', async () => {
    const { default: english } = await dictionary();
    const fields = (text) => text.split('{}').length - 1;
    for (const [chinese, form] of Object.entries(english)) {
      assert.equal(HAN.test(form), false, `${chinese} -> ${form}`);
      assert.equal(fields(form), fields(chinese), `${chinese} -> ${form}`);
    }
  });
});

let browser;
let server;
let tab;

describe('a backend message as a page shows it', { timeout: 300000 }, () => {
  before(async () => {
    server = await startServer();
    browser = await startBrowser();
    ({ tab } = await openPage(browser, server, 'index.html'));
  });

  after(async () => {
    await browser?.stop();
    await server?.stop();
  });

  // [answer, Chinese page, English page]
  const CASES = [
    ['口令不对', '口令不对', 'Wrong passphrase'],
    [
      'LOCKED: 已锁定，请先输入口令解锁',
      '已锁定，请先输入口令解锁',
      'Locked. Enter the passphrase to unlock',
    ],
    [
      { code: 'LOCKED', message_key: '已锁定，请先输入口令解锁' },
      '已锁定，请先输入口令解锁',
      'Locked. Enter the passphrase to unlock',
    ],
    [
      'INVALID_URL_SCHEME: 禁止在 URL 中携带凭据',
      '禁止在 URL 中携带凭据',
      'Credentials in the URL are not allowed',
    ],
    // Variable parts (a file name, a count, a cause) stay as they came.
    [
      '剪贴板图片编码失败：out of memory',
      '剪贴板图片编码失败：out of memory',
      'Encoding the clipboard image failed: out of memory',
    ],
    [
      '图片文件不存在：/data/images/图片 7.png',
      '图片文件不存在：/data/images/图片 7.png',
      'The image file does not exist: /data/images/图片 7.png',
    ],
    [
      '有 3 张图片解不开，已中止，口令没有改动：a.png、b.png',
      '有 3 张图片解不开，已中止，口令没有改动：a.png、b.png',
      '3 image(s) cannot be decrypted; stopped, the passphrase is unchanged: a.png, b.png',
    ],
    [
      '图片太大（12.5MB），上限 10MB',
      '图片太大（12.5MB），上限 10MB',
      'The image is too large (12.5 MB); the limit is 10 MB',
    ],
    // A cause that is itself a message comes in English as well.
    [
      '开启加密失败，数据没有改动：系统随机数生成失败，未做任何改动：EIO',
      '开启加密失败，数据没有改动：系统随机数生成失败，未做任何改动：EIO',
      'Turning on encryption failed; the data is unchanged: ' +
        'The system random generator failed; nothing was changed: EIO',
    ],
    [
      { code: 'ITEM_INTEGRITY_FAILED', message_key: 'item_integrity_failed' },
      '这条记录有内容解不开，可能已损坏',
      'Part of this item cannot be opened; it may be damaged',
    ],
    // Without an English form: as it came, minus the code.
    ['DB_SWITCHING: 一条新消息', '一条新消息', '一条新消息'],
    ['disk I/O error', 'disk I/O error', 'disk I/O error'],
    // Never an empty text.
    ['', '未知错误', 'Unknown error'],
    ['LOCKED: ', '未知错误', 'Unknown error'],
    [null, '未知错误', 'Unknown error'],
  ];

  function shown(errors, lang) {
    return tab.evaluate(
      async ([list, language]) => {
        const { errorText } = await import('/errors.js');
        const { setLanguage } = await import('/i18n.js');
        setLanguage(language, { notify: false, persist: false });
        return list.map((error) => errorText(error));
      },
      [errors, lang],
    );
  }

  it('drops the code and follows the language', async () => {
    const answers = CASES.map(([answer]) => answer);
    assert.deepEqual(await shown(answers, 'zh'), CASES.map(([, zh]) => zh));
    assert.deepEqual(await shown(answers, 'en'), CASES.map(([, , en]) => en));
  });

  it('has an English form for what the backend really answers', async () => {
    const backups = await mkdtemp(path.join(tmpdir(), 'tekamo-e2e-messages-'));
    const garbage = path.join(backups, 'garbage.tkmbak');
    await writeFile(garbage, 'not an archive, only words that run long enough to be read');
    try {
      const lines = [
        { cmd: 'update_settings', args: { cfg: { backup_dir: backups } } },
        { cmd: 'backup_create', args: { pass: 'archive pass' } },
        { cmd: 'create_item', args: { content: 'a note' } },
        { cmd: 'delete_item', args: { id: 1 } },
        { cmd: 'enable_encryption', args: { pass: 'short', remember: false } },
        { cmd: 'backup_create', args: { pass: 'short' } },
        { cmd: 'purge_deleted', args: { ids: null, confirmToken: 'stale' } },
        { cmd: 'paste_new' },
        { cmd: 'open_url', args: { url: 'ftp://example.com/file' } },
        { cmd: 'open_url', args: { url: 'https://user:secret@example.com/' } },
        { cmd: 'backup_restore', args: { path: path.join(backups, 'none.tkmbak'), pass: null } },
        { cmd: 'backup_restore', args: { path: garbage, pass: null } },
        { cmd: 'change_data_dir', args: { path: 'not/absolute' } },
        { cmd: 'enable_encryption', args: { pass: 'vault pass 1', remember: false } },
        { cmd: 'change_passphrase', args: { old: 'not it', new: 'vault pass 2', remember: false } },
        { cmd: 'disable_encryption', args: { pass: 'not it' } },
        { cmd: 'lock_vault' },
        { cmd: 'unlock_vault', args: { pass: 'not it', remember: false } },
        { cmd: 'list_items' },
        { cmd: 'backup_create', args: { pass: null } },
      ];
      const answers = await headlessAnswers(lines);
      const archive = answers[1].value?.path;
      assert.ok(archive, JSON.stringify(answers[1]));
      const [restoreWrong, restoreLocked] = await headlessAnswers([
        { cmd: 'backup_restore', args: { path: archive, pass: 'wrong pass' } },
        { cmd: 'enable_encryption', args: { pass: 'vault pass 1', remember: false } },
        { cmd: 'lock_vault' },
        { cmd: 'backup_restore', args: { path: archive, pass: null } },
      ]).then((all) => [all[0], all[3]]);
      const errors = [...answers, restoreWrong, restoreLocked]
        .filter((answer) => !answer.ok)
        .map((answer) => answer.error);
      assert.equal(errors.length, 16, JSON.stringify(errors));
      const english = await shown(errors, 'en');
      english.forEach((text, i) => {
        const answer = JSON.stringify(errors[i]);
        assert.equal(HAN.test(text), false, `${answer} -> ${text}`);
        assert.doesNotMatch(text, /^[A-Z][A-Z0-9_]*: /, `${answer} -> ${text}`);
      });
      const chinese = await shown(errors, 'zh');
      chinese.forEach((text, i) => assert.doesNotMatch(text, /^[A-Z][A-Z0-9_]*: /, `${errors[i]}`));
    } finally {
      await rm(backups, { recursive: true, force: true });
    }
  });
});

// A vault under a passphrase this session does not remember: the page starts locked.
const SEALED = [
  { cmd: 'create_item', args: { content: 'a note' } },
  { cmd: 'enable_encryption', args: { pass: 'vault pass 1', remember: false } },
];

describe('the main page in English', { timeout: 300000 }, () => {
  let sealed;
  let english;
  let backups;

  before(async () => {
    backups = await mkdtemp(path.join(tmpdir(), 'tekamo-e2e-messages-'));
    sealed = await startServer({
      seed: [
        ...SEALED,
        { cmd: 'update_settings', args: { cfg: { backup_dir: backups } } },
        { cmd: 'backup_create', args: { pass: null } },
      ],
    });
    english = await startBrowser({ locale: 'en-US' });
  });

  after(async () => {
    await english?.stop();
    await sealed?.stop();
    await rm(backups, { recursive: true, force: true });
  });

  it('shows a refused unlock and a refused restore without Chinese', async () => {
    const { tab: page } = await openPage(english, sealed, 'index.html', { ready: true });
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
    assert.equal(await page.isVisible('#lock'), true);

    await page.fill('#lock-pass', 'not the passphrase');
    await page.click('#lock-ok');
    await page.waitForFunction(() => document.getElementById('lock-err').textContent !== '');
    assert.equal(await page.textContent('#lock-err'), 'Wrong passphrase');

    await page.click('#lock-btn-restore');
    await page.waitForFunction(() =>
      document.getElementById('pass-mask').classList.contains('show'),
    );
    await page.fill('#pass-old', 'wrong pass');
    await page.click('#pass-ok');
    await page.waitForFunction(() => document.getElementById('pass-err').textContent !== '');
    const refusal = await page.textContent('#pass-err');
    assert.equal(HAN.test(refusal), false, refusal);
    assert.equal(refusal, 'Wrong passphrase, or the backup file is damaged');
    await page.close();
  });
});
