// The pages act on what a failure is, read by errors.js: the backend's code, or for the few
// plain texts that call for their own reaction, the text itself. The failures here are the real
// answers of tekamo-headless, so a reworded backend message fails this test rather than
// silently turning a dialog or a notice into another.
import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, describe, it } from 'node:test';

import { headlessAnswers, openPage, startServerAndBrowser } from './harness.mjs';

const { server, browser } = await startServerAndBrowser();
const { tab } = await openPage(browser, server, 'index.html');
const backups = await mkdtemp(path.join(tmpdir(), 'tekamo-e2e-errors-'));
after(() => rm(backups, { recursive: true, force: true }));

const LOCK = [
  { cmd: 'enable_encryption', args: { pass: 'vault pass 1', remember: false } },
  { cmd: 'lock_vault' },
];

// The errors of the answers to `lines` after the first `setup` ones (which must succeed).
async function failures(lines, setup = 0) {
  const answers = await headlessAnswers(lines);
  answers
    .slice(0, setup)
    .forEach((answer, i) => assert.equal(answer.ok, true, JSON.stringify(lines[i])));
  return answers.slice(setup).map((answer, i) => {
    const line = JSON.stringify(lines[setup + i]);
    assert.equal(answer.ok, false, `${line} answered ${JSON.stringify(answer)}`);
    return answer.error;
  });
}

const F = false;
const T = true;

// What errors.js makes of each error: [code, locked, stale, quota, passphrase, clipboard].
function classify(errors) {
  return tab.evaluate(async (list) => {
    const e = await import('/errors.js');
    return list.map((error) => [
      e.errorCode(error),
      e.isLockedError(error),
      e.isStaleConfirmation(error),
      e.isQuotaExceeded(error),
      e.needsArchivePassphrase(error),
      e.isClipboardRefusal(error),
    ]);
  }, errors);
}

describe('failures read by their code', { timeout: 300000 }, () => {
  it('tells the backend answers apart', async () => {
    const [, made] = await headlessAnswers([
      { cmd: 'update_settings', args: { cfg: { backup_dir: backups } } },
      { cmd: 'backup_create', args: { pass: 'archive pass' } },
    ]);
    assert.equal(made.ok, true, JSON.stringify(made));
    const archive = made.value.path;

    const locked = await failures(
      [
        ...LOCK,
        { cmd: 'list_items' },
        { cmd: 'paste_new' },
        { cmd: 'backup_restore', args: { path: archive, pass: null } },
      ],
      LOCK.length,
    );
    const binned = [
      { cmd: 'create_item', args: { content: 'a note' } },
      { cmd: 'delete_item', args: { id: 1 } },
    ];
    const open = await failures(
      [
        ...binned,
        { cmd: 'purge_deleted', args: { ids: null, confirmToken: 'stale' } },
        { cmd: 'paste_new' },
        { cmd: 'backup_restore', args: { path: archive, pass: null } },
        { cmd: 'backup_restore', args: { path: archive, pass: 'wrong pass' } },
        { cmd: 'backup_restore', args: { path: path.join(backups, 'none.tkmbak'), pass: null } },
      ],
      binned.length,
    );
    assert.deepEqual(await classify([...locked, ...open]), [
      ['LOCKED', T, F, F, T, F], // list_items: an error object
      ['LOCKED', T, F, F, T, F], // paste_new: "LOCKED: ..."
      ['LOCKED', T, F, F, T, F], // backup_restore while locked
      ['CONFIRM_REQUIRED', F, T, F, F, F],
      ['', F, F, F, F, T], // nothing on the clipboard
      ['', F, F, F, T, F], // the archive is under another key
      ['', F, F, F, T, F], // a wrong passphrase
      ['', F, F, F, F, F], // no such archive
    ]);
  });

  it('reads the forms an answer can take', async () => {
    const quota = { code: 'AI_QUOTA_EXCEEDED', message_key: '今日免费次数已用完' };
    assert.deepEqual(
      await classify([
        quota,
        { message_key: 'no code' },
        'INVALID_URL_SCHEME: 只能打开 http、https、mailto 和 tel 链接',
        '恢复失败：LOCKED: 已锁定',
        'Locked: not a code',
        '剪贴板图片编码失败：out of memory',
        '请输入这个备份的口令。',
        null,
        undefined,
      ]),
      [
        ['AI_QUOTA_EXCEEDED', F, F, T, F, F],
        ['', F, F, F, F, F],
        ['INVALID_URL_SCHEME', F, F, F, F, F],
        ['', F, F, F, F, F], // a code only counts at the start
        ['', F, F, F, F, F],
        ['', F, F, F, F, T],
        ['', F, F, F, F, F], // known texts are matched whole
        ['', F, F, F, F, F],
        ['', F, F, F, F, F],
      ],
    );
  });
});
