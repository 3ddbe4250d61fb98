// The lock screen, unlocking and the passphrase dialog in Chromium against the real backend.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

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

const SEED = [
  { cmd: 'create_item', args: { content: 'first note' } },
  { cmd: 'create_item', args: { content: 'second note' } },
];

const { server: plain, browser } = await startServerAndBrowser({ seed: SEED });

async function openMain(server) {
  const { tab } = await openPage(browser, server, 'index.html', { ready: true });
  return tab;
}

function maskShown(tab, id, shown = true) {
  return tab.waitForFunction(
    ([mask, wanted]) => document.getElementById(mask).classList.contains('show') === wanted,
    [id, shown],
  );
}

async function openPass(tab, mode) {
  await tab.evaluate(async (purpose) => {
    const { openPass: open } = await import('/passphrase.js');
    open(purpose);
  }, mode);
  await maskShown(tab, 'pass-mask');
  // The dialog puts the caret in its first field a moment after it opens: typing before then
  // could land in the wrong field.
  await tab.waitForFunction(
    (first) => document.activeElement?.id === first,
    mode === 'set' ? 'pass-new' : 'pass-old',
  );
}

// A vault whose key this session does not hold: the backend starts locked.
function sealVault(appdata) {
  const db = path.join(appdata, 'Tekamo', 'data.db');
  execFileSync('sqlite3', [
    db,
    "INSERT OR REPLACE INTO settings(k, v) VALUES ('enc_salt', 'AAECAwQFBgcICQoLDA0ODw=='), " +
      "('enc_verifier', 'enc:v2:not-a-real-seal')",
  ]);
}

describe('passphrase dialog', { timeout: 300000 }, () => {
  it('shows the fields, box, button and note of each purpose', async () => {
    const tab = await openMain(plain);
    const cases = [
      ['set', '设置口令', null, true, true, '确认', true],
      ['change', '修改口令', '当前口令', true, true, '确认', false],
      ['disable', '关闭加密', '当前口令', false, false, '关闭加密', true],
      ['backup', '设置备份口令', '备份口令', false, false, '开始备份', true],
      ['restore', '输入备份口令', '备份口令', false, false, '开始恢复', true],
    ];
    for (const [mode, title, oldLabel, fresh, remember, ok, note] of cases) {
      await openPass(tab, mode);
      const seen = await tab.evaluate(() => {
        const text = (id) => document.getElementById(id).textContent;
        const shown = (id) => !document.getElementById(id).hidden;
        return {
          title: text('pass-title'),
          old: shown('pass-old-wrap') ? text('pass-old-label') : null,
          fresh: shown('pass-new-wrap') && shown('pass-new2-wrap'),
          remember: shown('pass-remember-wrap'),
          ok: document.getElementById('pass-ok').textContent,
          note: shown('pass-note') && document.getElementById('pass-note').textContent !== '',
        };
      });
      await tab.waitForFunction(
        (id) => document.activeElement?.id === id,
        oldLabel === null ? 'pass-new' : 'pass-old',
      );
      assert.deepEqual(seen, { title, old: oldLabel, fresh, remember, ok, note }, mode);
      await tab.click('#pass-cancel');
    }
    await tab.close();
  });

  it('refuses a short or mismatched passphrase in the page, forgets typing on close', async () => {
    const tab = await openMain(plain);
    const enables = recordCalls(tab, 'enable_encryption');
    await openPass(tab, 'set');
    // Five characters outside ASCII are still five.
    await tab.fill('#pass-new', '一二三四五');
    await tab.fill('#pass-new2', '一二三四五');
    await tab.click('#pass-ok');
    assert.equal(await tab.textContent('#pass-err'), '口令至少 6 个字符');
    assert.equal(await tab.evaluate(() => document.activeElement?.id), 'pass-new');

    await tab.fill('#pass-new', '一二三四五六');
    await tab.fill('#pass-new2', '一二三四五七');
    await tab.click('#pass-ok');
    assert.equal(await tab.textContent('#pass-err'), '两次输入的口令不一样');
    assert.equal(await tab.evaluate(() => document.activeElement?.id), 'pass-new2');
    await nextPaint(tab);
    assert.equal(enables.length, 0);

    await tab.keyboard.press('Escape');
    await maskShown(tab, 'pass-mask', false);
    await tab.waitForFunction(() =>
      ['pass-old', 'pass-new', 'pass-new2'].every((id) => document.getElementById(id).value === ''),
    );

    await openPass(tab, 'backup');
    await tab.fill('#pass-old', '12345');
    await tab.click('#pass-ok');
    assert.equal(await tab.textContent('#pass-err'), '备份口令至少 6 个字符');
    await tab.click('#pass-close');
    await tab.close();
  });

  it('restores the newest archive from the lock screen, keeps a refusal, tells of the key', async () => {
    const tab = await openMain(plain);
    const backups = await holdCommand(tab, 'backup_list');
    await tab.evaluate(async () => (await import('/vault.js')).markLocked());
    await tab.click('#lock-btn-restore');
    await backups.release(await backups.call(0), {
      ok: true,
      value: [
        { path: '/backups/塔卡墨-new.tkmbak', name: 'new', bytes: 10, created_at: '' },
        { path: '/backups/塔卡墨-old.tkmbak', name: 'old', bytes: 10, created_at: '' },
      ],
    });
    await maskShown(tab, 'pass-mask');
    assert.equal(await tab.textContent('#pass-title'), '输入备份口令');
    await backups.stop();
    const restores = await holdCommand(tab, 'backup_restore');
    await tab.fill('#pass-old', 'wrong pass');
    await tab.click('#pass-ok');
    const asked = await restores.call(0);
    assert.deepEqual(asked.args, { path: '/backups/塔卡墨-new.tkmbak', pass: 'wrong pass' });
    assert.equal(await tab.isDisabled('#pass-ok'), true, 'one restore at a time');
    await restores.release(asked, { ok: false, error: '口令不对，打不开这份备份' });
    await tab.waitForFunction(() => !document.getElementById('pass-ok').disabled);
    assert.equal(await tab.textContent('#pass-err'), '口令不对，打不开这份备份');
    assert.equal(await tab.inputValue('#pass-old'), 'wrong pass');
    assert.equal(await tab.textContent('#pass-ok'), '开始恢复');

    // A restore that brought the backup's vault key says so beside the count.
    await tab.fill('#pass-old', 'old pass');
    await tab.click('#pass-ok');
    const right = await restores.call(1);
    await restores.release(right, {
      ok: true,
      value: {
        items: 3,
        images: 0,
        created_at: '',
        old_kept_at: '/data/data.db.pre-restore-1',
        notice: '已恢复备份：保险库口令现在是这份备份的口令',
      },
    });
    await waitForToast(tab, '已恢复 3 条记录；恢复前的数据留在 /data/data.db.pre-restore-1');
    await waitForToast(tab, '已恢复备份：保险库口令现在是这份备份的口令');
    await restores.stop();
    await tab.close();
  });
});

describe('restore without a vault', { timeout: 300000 }, () => {
  const VAULT_GONE =
    '已恢复备份：这份备份没有开本地加密，库里的内容现在不再加密；可以在设置的“本地加密”里重新设置口令';
  let english;

  before(async () => {
    english = await startBrowser({ locale: 'en-US' });
  });

  after(async () => {
    await english?.stop();
  });

  // A backup made before the vault, restored over it, leaves the notebook unencrypted: the page
  // says so in its own language.
  for (const [language, shownIn, expected] of [
    ['Chinese', () => browser, VAULT_GONE],
    [
      'English',
      () => english,
      'Backup restored: this backup was made without local encryption, so the library is no ' +
        'longer encrypted; you can set a passphrase again under Local encryption in the settings',
    ],
  ]) {
    it(`tells in ${language} that the vault is gone`, async () => {
      const { tab } = await openPage(shownIn(), plain, 'index.html', { ready: true });
      const backups = await holdCommand(tab, 'backup_list');
      await tab.evaluate(async () => (await import('/vault.js')).markLocked());
      await tab.click('#lock-btn-restore');
      await backups.release(await backups.call(0), {
        ok: true,
        value: [{ path: '/backups/plain.tkmbak', name: 'plain', bytes: 10, created_at: '' }],
      });
      await backups.stop();
      await maskShown(tab, 'pass-mask');
      const restores = await holdCommand(tab, 'backup_restore');
      await tab.fill('#pass-old', 'archive pass');
      await tab.click('#pass-ok');
      await restores.release(await restores.call(0), {
        ok: true,
        value: {
          items: 2,
          images: 0,
          created_at: '',
          old_kept_at: '/data/data.db.pre-restore-1',
          notice: VAULT_GONE,
        },
      });
      await waitForToast(tab, expected);
      await restores.stop();
      await tab.close();
    });
  }
});

describe('locking', { timeout: 300000 }, () => {
  it('drops a list that was asked for before the lock and answers after it', async () => {
    const tab = await openMain(plain);
    const lists = await holdCommand(tab, 'list_items');
    await tab.evaluate(() => window.tekamo.emit('items-changed'));
    const late = await lists.call(0);
    await tab.evaluate(async () => (await import('/vault.js')).markLocked());
    await tab.waitForFunction(() => !document.getElementById('lock').hidden);
    // The backend answers with the items it had before the lock.
    await lists.release(late);
    await lists.stop();
    await nextPaint(tab);
    assert.equal(await tab.locator('#list-items .item').count(), 0);
    assert.equal(await tab.textContent('#stat-count'), '0 条');
    await tab.close();
  });
});

describe('locked vault', { timeout: 300000 }, () => {
  let sealed;

  before(async () => {
    sealed = await startServer({ seed: SEED, prepare: sealVault });
  });

  after(async () => {
    await sealed?.stop();
  });

  it('starts locked, asks for no list and stays locked after a refused unlock', async () => {
    const tab = await browser.context.newPage();
    const lists = recordCalls(tab, 'list_items');
    const unlocks = recordCalls(tab, 'unlock_vault');
    await tab.goto(`${sealed.url}/index.html`);
    await tab.waitForFunction(() => document.documentElement.dataset.ready === '1');
    assert.equal(await tab.isVisible('#lock'), true);
    assert.equal(await tab.textContent('#stat-count'), '0 条');
    await tab.waitForFunction(() => document.activeElement?.id === 'lock-pass');

    // An empty passphrase is not sent.
    await tab.click('#lock-ok');
    await nextPaint(tab);
    assert.equal(unlocks.length, 0);

    await tab.fill('#lock-pass', 'not the passphrase');
    await tab.click('#lock-ok');
    await tab.waitForFunction(() => document.getElementById('lock-err').textContent !== '');
    assert.equal(unlocks.length, 1);
    assert.equal(unlocks[0].pass, 'not the passphrase');
    assert.equal(unlocks[0].remember, false, 'the box follows the remembered state');
    assert.equal(await tab.isVisible('#lock'), true);
    assert.equal(await tab.textContent('#lock-ok'), '解锁');
    assert.equal(await tab.isDisabled('#lock-ok'), false);
    // Selected for retyping.
    assert.equal(
      await tab.evaluate(() => {
        const input = document.getElementById('lock-pass');
        return input.value.slice(input.selectionStart, input.selectionEnd);
      }),
      'not the passphrase',
    );

    // Changes elsewhere do not reach a locked page.
    await tab.evaluate(() => window.tekamo.emit('items-changed'));
    await nextPaint(tab);
    assert.equal(lists.length, 0);
    await tab.close();
  });
});

// Submits the open passphrase dialog and waits for it to close (setting up and changing derive
// keys and reseal the library: it may take a while).
async function submitPass(tab) {
  await tab.click('#pass-ok');
  await tab.waitForFunction(
    () =>
      !document.getElementById('pass-mask').classList.contains('show') ||
      document.getElementById('pass-err').textContent !== '',
    null,
    { timeout: 60000 },
  );
  assert.equal(await tab.textContent('#pass-err'), '');
}

describe('remembering the device', { timeout: 300000 }, () => {
  it('says so beside the success when the device key cannot be kept', async () => {
    // The test server has no keyring unless asked for one: the key cannot be protected.
    const server = await startServer({ seed: SEED });
    try {
      const tab = await openMain(server);
      await openPass(tab, 'set');
      await tab.fill('#pass-new', 'first-pass');
      await tab.fill('#pass-new2', 'first-pass');
      assert.equal(await tab.isChecked('#pass-remember'), true);
      await submitPass(tab);
      await waitForToast(tab, '已开启本地加密');
      await waitForToast(tab, '未能记住这台设备，下次启动要输口令');

      await tab.evaluate(() => document.getElementById('toast-stack').replaceChildren());
      await openPass(tab, 'change');
      await tab.fill('#pass-old', 'first-pass');
      await tab.fill('#pass-new', 'second-pass');
      await tab.fill('#pass-new2', 'second-pass');
      await tab.check('#pass-remember');
      await submitPass(tab);
      await waitForToast(tab, '口令已更新');
      await waitForToast(tab, '未能记住这台设备，下次启动要输口令');
      await tab.close();
    } finally {
      await server.stop();
    }
  });

  it('adds nothing when the device is remembered or was not to be', async () => {
    const server = await startServer({ seed: SEED, env: { TEKAMO_DATA_PROTECTION: 'memory' } });
    try {
      const tab = await openMain(server);
      for (const remember of [true, false]) {
        await tab.evaluate(() => document.getElementById('toast-stack').replaceChildren());
        await openPass(tab, remember ? 'set' : 'change');
        if (!remember) {
          await tab.fill('#pass-old', 'first-pass');
        }
        await tab.fill('#pass-new', 'first-pass');
        await tab.fill('#pass-new2', 'first-pass');
        await tab.setChecked('#pass-remember', remember);
        await submitPass(tab);
        // A notice about the device would come with the success, and stay until read.
        await waitForToast(tab, remember ? '已开启本地加密' : '口令已更新');
        assert.equal(await tab.locator('#toast-stack .failure').count(), 0, `remember ${remember}`);
      }
      await tab.close();
    } finally {
      await server.stop();
    }
  });
});

describe('vault round trip', { timeout: 300000 }, () => {
  it(
    'sets a passphrase, locks to an empty page and lists again only after unlocking',
    async () => {
      const server = await startServer({ seed: SEED });
      try {
        const tab = await openMain(server);
        await openPass(tab, 'set');
        await tab.fill('#pass-new', '一二三四五六');
        await tab.fill('#pass-new2', '一二三四五六');
        await tab.uncheck('#pass-remember');
        await submitPass(tab);
        assert.equal(await tab.isVisible('#lock'), false);

        // Locking closes the bin and empties the page.
        await tab.click('#btn-recycle');
        await maskShown(tab, 'recycle-mask');
        const lists = recordCalls(tab, 'list_items');
        await tab.evaluate(async () => (await import('/vault.js')).lock());
        await tab.waitForFunction(() => !document.getElementById('lock').hidden);
        assert.equal(await tab.textContent('#stat-count'), '0 条');
        assert.equal(await tab.locator('#list-items .item').count(), 0);
        assert.equal(
          await tab.evaluate(() =>
            document.getElementById('recycle-mask').classList.contains('show'),
          ),
          false,
        );

        await tab.evaluate(() => window.tekamo.emit('items-changed'));
        await tab.fill('#lock-pass', '一二三四五七');
        await tab.click('#lock-ok');
        await tab.waitForFunction(
          () => document.getElementById('lock-err').textContent !== '',
          null,
          { timeout: 60000 },
        );
        assert.equal(lists.length, 0, 'no list request while locked');

        await tab.fill('#lock-pass', '一二三四五六');
        await tab.click('#lock-ok');
        await tab.waitForFunction(() => document.getElementById('lock').hidden, null, {
          timeout: 60000,
        });
        await waitForToast(tab, '已解锁');
        await tab.waitForFunction(
          () => document.querySelectorAll('#list-items .item').length === 2,
        );
        assert.equal(lists.length, 1);
        assert.equal(await tab.inputValue('#lock-pass'), '');
        await tab.close();
      } finally {
        await server.stop();
      }
    },
  );
});
