// The pages say what they show through the dictionaries: no Han text is written into a page
// script, and the Chinese written into the page markup is only the fallback of a marked
// element, equal to its dictionary text. No browser needed: the sources are read as text.
import assert from 'node:assert/strict';
import { readdir, readFile } from 'node:fs/promises';
import path from 'node:path';
import { describe, it } from 'node:test';

import { repoRoot } from './harness.mjs';

const srcDir = path.join(repoRoot, 'src');
const HAN = /\p{Script=Han}/u;

// Literals with Han text that a script may hold, by file: words it matches or writes, never a
// label of its own.
const ALLOWED = {
  'ai_menu.js': {
    reason: 'words that mark content as a credential before it goes to the AI service',
    texts: ['密码', '密钥', '私钥', '助记词', '口令', '凭证'],
  },
  'api_text.js': {
    reason: 'words of the API text format: group names it writes and key words it reads',
    texts: ['公共配置', '密钥', '模型', '新分组'],
  },
  'detail_bodies.js': {
    reason: 'a card type word the backend stores, matched to pick the brand badge',
    texts: ['银联'],
  },
  'errors.js': {
    reason: "backend answers recognised by their words (the backend's own messages)",
    texts: [
      '请输入这个备份的口令',
      '口令不对，或者备份文件已损坏',
      '剪贴板里没有可粘贴的文字或图片',
      '剪贴板里没有可粘贴的图片',
      '剪贴板图片编码失败：',
    ],
  },
  'settings.js': {
    reason: "the default name of the backend's cloud folder, shown as the folder is named",
    texts: ['塔卡墨备份'],
  },
};

// A "/" starts a regular expression where no value stands before it.
function regexMayStart(source, at, lastSignificant) {
  return (
    lastSignificant === '' ||
    '(,=:[!&|?{};+-*%<>~^'.includes(lastSignificant) ||
    /\breturn\s*$/.test(source.slice(Math.max(0, at - 8), at))
  );
}

// The text pieces of string, template and regular-expression literals in `source`, with their
// line numbers; comments are skipped.
function scriptLiterals(source) {
  const found = [];
  let line = 1;
  let i = 0;
  let lastSignificant = '';
  const templateDepths = [];
  let braceDepth = 0;
  const take = (start, end, startLine) =>
    found.push({ text: source.slice(start, end), line: startLine });
  const advance = (to) => {
    for (; i < to; i += 1) {
      if (source[i] === '\n') {
        line += 1;
      }
    }
  };
  const readQuoted = (quote) => {
    const start = i + 1;
    const startLine = line;
    let j = start;
    while (j < source.length && source[j] !== quote) {
      j += source[j] === '\\' ? 2 : 1;
    }
    take(start, j, startLine);
    advance(j + 1);
  };
  // From just after a backtick or a closing "}" of a substitution to the end of the piece.
  const readTemplatePiece = () => {
    const start = i;
    const startLine = line;
    let j = start;
    const substitution = (at) => source[at] === '$' && source[at + 1] === '{';
    while (j < source.length && source[j] !== '`' && !substitution(j)) {
      j += source[j] === '\\' ? 2 : 1;
    }
    take(start, j, startLine);
    if (source[j] === '`') {
      advance(j + 1);
    } else {
      templateDepths.push(braceDepth);
      braceDepth += 1;
      advance(j + 2);
    }
  };
  const readRegex = () => {
    const start = i + 1;
    const startLine = line;
    let j = start;
    let inClass = false;
    while (j < source.length && (inClass || source[j] !== '/')) {
      if (source[j] === '\\') {
        j += 1;
      } else if (source[j] === '[') {
        inClass = true;
      } else if (source[j] === ']') {
        inClass = false;
      }
      j += 1;
    }
    take(start, j, startLine);
    advance(j + 1);
  };
  while (i < source.length) {
    const c = source[i];
    const next = source[i + 1];
    if (c === '/' && next === '/') {
      const end = source.indexOf('\n', i);
      advance(end < 0 ? source.length : end);
    } else if (c === '/' && next === '*') {
      advance(source.indexOf('*/', i + 2) + 2);
    } else if (c === "'" || c === '"') {
      readQuoted(c);
      lastSignificant = 'x';
    } else if (c === '`') {
      advance(i + 1);
      readTemplatePiece();
      lastSignificant = 'x';
    } else if (c === '/' && regexMayStart(source, i, lastSignificant)) {
      readRegex();
      lastSignificant = 'x';
    } else if (c === '{') {
      braceDepth += 1;
      lastSignificant = c;
      advance(i + 1);
    } else if (c === '}') {
      braceDepth -= 1;
      advance(i + 1);
      if (templateDepths.length > 0 && templateDepths.at(-1) === braceDepth) {
        templateDepths.pop();
        readTemplatePiece();
        lastSignificant = 'x';
      } else {
        lastSignificant = c;
      }
    } else {
      if (!/\s/.test(c)) {
        lastSignificant = c;
      }
      advance(i + 1);
    }
  }
  return found;
}

function attributes(text) {
  const found = {};
  for (const match of text.matchAll(/([a-zA-Z_:][-a-zA-Z0-9_:.]*)(?:\s*=\s*"([^"]*)")?/g)) {
    found[match[1]] = match[2] ?? '';
  }
  return found;
}

function attrPairs(spec) {
  return Object.fromEntries(
    (spec ?? '')
      .split(';')
      .map((part) => part.split(':').map((half) => half.trim()))
      .filter(([name, key]) => name && key),
  );
}

const VOID = new Set(['meta', 'link', 'input', 'br', 'img', 'hr']);

// Han texts and attribute values in `markup` that no dictionary key of their element stands
// for (the zh text of the key must be the very text written).
function unmarkedMarkupTexts(markup, zh) {
  const problems = [];
  const stack = [];
  const source = markup.replace(/<!--[\s\S]*?-->/g, '');
  for (const match of source.matchAll(/<(\/?)([a-zA-Z][a-zA-Z0-9-]*)([^>]*)>|([^<]+)/g)) {
    const [, closing, tag, attrText, text] = match;
    if (text !== undefined) {
      const shown = text.trim();
      if (HAN.test(shown)) {
        const key = stack.at(-1)?.attrs['data-i18n'];
        if (!key || zh[key] !== shown) {
          problems.push(`text "${shown}" (data-i18n: ${key ?? 'none'})`);
        }
      }
    } else if (closing) {
      stack.pop();
    } else {
      const attrs = attributes(attrText);
      const pairs = attrPairs(attrs['data-i18n-attr']);
      for (const [name, value] of Object.entries(attrs)) {
        if (HAN.test(value) && zh[pairs[name]] !== value) {
          problems.push(`<${tag}> ${name}="${value}" (key: ${pairs[name] ?? 'none'})`);
        }
      }
      if (!VOID.has(tag.toLowerCase()) && !attrText.trim().endsWith('/')) {
        stack.push({ tag, attrs });
      }
    }
  }
  return problems;
}

describe('page texts', () => {
  it('finds the literals of a script, and no comment', () => {
    const source = [
      "// 注释 'no'",
      "const a = '一'; /* 二 */ const b = \"三\";",
      'const c = `四${x ? `五${y}` : { z: 1 }.z}六`;',
      "const d = x / 2 / y; const e = /七[/]/.test(s); const f = '\\'八';",
    ].join('\n');
    const hanTexts = scriptLiterals(source)
      .filter(({ text }) => HAN.test(text))
      .map(({ text, line }) => `${line}:${text}`);
    assert.deepEqual(hanTexts, [
      '2:一', '2:三', '3:四', '3:五', '3:六', '4:七[/]', "4:\\'八",
    ]);
  });

  it('finds unmarked Chinese in markup', () => {
    const zh = { 'a.b': '甲', 'a.c': '乙' };
    const markup =
      '<p data-i18n="a.b">甲</p><p data-i18n="a.c">甲</p><p>丙<!-- 丁 --></p>' +
      '<input title="乙" data-i18n-attr="title:a.c">' +
      '<b title="乙" data-i18n-attr="aria-label:a.c"></b>';
    assert.deepEqual(unmarkedMarkupTexts(markup, zh), [
      'text "甲" (data-i18n: a.c)',
      'text "丙" (data-i18n: none)',
      '<b> title="乙" (key: none)',
    ]);
  });

  it('page scripts hold no Han text beyond their listed words', async () => {
    const files = (await readdir(srcDir)).filter((name) => name.endsWith('.js'));
    const unlisted = [];
    for (const file of files) {
      const source = await readFile(path.join(srcDir, file), 'utf8');
      const allowed = new Set(ALLOWED[file]?.texts ?? []);
      for (const { text, line } of scriptLiterals(source)) {
        if (HAN.test(text) && !allowed.has(text)) {
          unlisted.push(`${file}:${line}: ${text}`);
        }
      }
    }
    assert.deepEqual(unlisted, []);
  });

  it('page markup writes Chinese only as the fallback of a marked element', async () => {
    // Imported from its text: the package does not declare the pages' files as modules.
    const dictionary = await readFile(path.join(srcDir, 'locales/zh.js'), 'utf8');
    const { default: zh } = await import(
      `data:text/javascript,${encodeURIComponent(dictionary)}`
    );
    const files = (await readdir(srcDir)).filter((name) => name.endsWith('.html'));
    assert.deepEqual(files.sort(), ['index.html', 'quick.html', 'sticky.html']);
    const problems = [];
    for (const file of files) {
      const markup = await readFile(path.join(srcDir, file), 'utf8');
      problems.push(...unmarkedMarkupTexts(markup, zh).map((problem) => `${file}: ${problem}`));
    }
    assert.deepEqual(problems, []);
  });
});
