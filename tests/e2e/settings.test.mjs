// The settings sheet in Chromium against the real backend: what it shows for the stored
// record, what it sends back, its navigation, and the folder actions.
import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import {
  holdCommand,
  openPage,
  recordCalls,
  startServer,
  startServerAndBrowser,
  waitForToast,
} from './harness.mjs';

const { server, browser } = await startServerAndBrowser({
    seed: [
      { cmd: 'create_item', args: { content: 'first words to keep' } },
      // 45 seconds is allowed by the backend but is none of the sheet's choices.
      { cmd: 'update_settings', args: { cfg: { clipboard_clear_secs: 45, autostart: false } } },
    ],
  });

async function openSettings(tab, { byKey = false } = {}) {
  if (byKey) {
    await tab.keyboard.press('Control+Comma');
  } else {
    await tab.click('#btn-settings');
  }
  await tab.waitForSelector('#set-body .set-group[data-sec="data"]');
}

async function openMain(target = server) {
  const { tab } = await openPage(browser, target, 'index.html', { ready: true });
  return tab;
}

// The user's answer to the next folder picker: a folder, or null for cancel.
function answerPicker(tab, folder) {
  return tab.evaluate((path) => window.tekamo.invoke('e2e_queue_folder', { path }), folder);
}

function storedSettings(tab) {
  return tab.evaluate(() => window.tekamo.invoke('get_settings'));
}

describe('settings sheet', { timeout: 300000 }, () => {
  it('shows the first option for a value it does not offer, and saves only a choice', async () => {
    const tab = await openMain();
    const saves = recordCalls(tab, 'update_settings');
    await openSettings(tab);
    const select = tab.locator('select[data-select="clipboard_clear_secs"]');
    assert.equal(await select.inputValue(), '0');
    assert.equal(saves.length, 0);
    assert.equal((await storedSettings(tab)).clipboard_clear_secs, 45);

    const saved = tab.waitForResponse((r) => r.request().postData()?.includes('update_settings'));
    await select.selectOption('30');
    await saved;
    assert.equal(saves.length, 1);
    // The whole record goes back, not the one key.
    assert.equal(Object.keys(saves[0].cfg).length, 16);
    assert.equal(saves[0].cfg.clipboard_clear_secs, 30);
    assert.equal(saves[0].cfg.close_to_tray, true);
    assert.equal((await storedSettings(tab)).clipboard_clear_secs, 30);
    await tab.close();
  });

  it('flips a switch and stores it; a failed save redraws from the stored record', async () => {
    const tab = await openMain();
    await openSettings(tab);
    const toggle = tab.locator('.switch[data-toggle="quick_hide_after_save"]');
    assert.equal(await toggle.getAttribute('aria-checked'), 'true');
    const saved = tab.waitForResponse((r) => r.request().postData()?.includes('update_settings'));
    await toggle.click();
    await saved;
    assert.equal((await storedSettings(tab)).quick_hide_after_save, false);
    assert.equal(await toggle.getAttribute('aria-checked'), 'false');

    const gate = await holdCommand(tab, 'update_settings');
    const reads = recordCalls(tab, 'get_settings');
    const closeToTray = tab.locator('.switch[data-toggle="close_to_tray"]');
    await closeToTray.click();
    const call = await gate.call(0);
    assert.equal(call.args.cfg.close_to_tray, false);
    await gate.release(call, { ok: false, error: 'the disk is full' });
    await waitForToast(tab, '保存失败：the disk is full', { prefix: true });
    await tab.waitForFunction(
      () =>
        document
          .querySelector('.switch[data-toggle="close_to_tray"]')
          ?.getAttribute('aria-checked') === 'true',
    );
    assert.equal(reads.length, 1);
    await gate.stop();
    await tab.close();
  });

  it('keeps automatic backups off and without an interval while there is no vault', async () => {
    const tab = await openMain();
    await openSettings(tab);
    const auto = tab.locator('.switch[data-toggle="backup_auto"]');
    assert.equal(await auto.isDisabled(), true);
    assert.equal(await tab.locator('select[data-select="backup_auto_hours"]').count(), 0);
    const saves = recordCalls(tab, 'update_settings');
    await auto.click({ force: true });
    assert.equal(saves.length, 0);
    await tab.close();
  });

  it('opens on Ctrl+, and highlights the section in view, the last one at the end', async () => {
    const tab = await openMain();
    await openSettings(tab, { byKey: true });
    const active = () => tab.getAttribute('.set-nav-item.active', 'data-goto');
    await tab.waitForSelector('.set-nav-item.active');
    assert.equal(await active(), 'sec');
    assert.equal(await tab.textContent('#set-head-title'), '安全');

    await tab.click('.set-nav-item[data-goto="clip"]');
    await tab.waitForFunction(
      () => document.querySelector('.set-nav-item.active')?.dataset.goto === 'clip',
    );
    assert.equal(await tab.textContent('#set-head-title'), '剪贴板');

    await tab.$eval('#set-body', (body) => {
      body.scrollTop = body.scrollHeight;
    });
    await tab.waitForFunction(
      () => document.querySelector('.set-nav-item.active')?.dataset.goto === 'data',
    );
    await tab.close();
  });

  it('marks each of the last sections when chosen while the sheet is already at its end', async () => {
    const tab = await openMain();
    await openSettings(tab);
    const atEnd = () =>
      tab.waitForFunction(() => {
        const body = document.getElementById('set-body');
        return body.scrollTop + body.clientHeight >= body.scrollHeight - 2;
      });
    for (const section of ['cloud', 'data', 'cloud']) {
      await tab.click(`.set-nav-item[data-goto="${section}"]`);
      await atEnd();
      await tab.waitForFunction(
        (wanted) => document.querySelector('.set-nav-item.active')?.dataset.goto === wanted,
        section,
      );
    }
    await tab.close();
  });

  it('switches every page to English from the language select', async () => {
    const tab = await openMain();
    const other = await openMain();
    await openSettings(tab);
    const saves = recordCalls(tab, 'update_settings');
    const saved = tab.waitForResponse((r) => r.request().postData()?.includes('update_settings'));
    await tab.selectOption('#set-lang', 'en');
    await saved;
    assert.equal(saves[0].cfg.language, 'en');
    await tab.waitForFunction(
      () => document.querySelector('.set-nav-item[data-goto="clip"]')?.textContent === 'Clipboard',
    );
    await other.waitForFunction(() => document.documentElement.lang === 'en');
    assert.equal(await tab.inputValue('#set-lang'), 'en');

    // The record is saved after the other windows are told: the next test's page reads it.
    const savedBack = tab.waitForResponse((r) =>
      r.request().postData()?.includes('update_settings'),
    );
    await tab.selectOption('#set-lang', 'zh');
    await other.waitForFunction(() => document.documentElement.lang === 'zh-CN');
    await savedBack;
    assert.equal((await storedSettings(tab)).language, 'zh');
    await other.close();
    await tab.close();
  });

  it('moves the data folder to a chosen folder; a cancelled picker does nothing', async () => {
    const target = await mkdtemp(path.join(tmpdir(), 'tekamo-e2e-move-'));
    const tab = await openMain();
    try {
      await openSettings(tab);
      const moves = recordCalls(tab, 'change_data_dir');
      const questions = [];
      tab.on('dialog', (dialog) => {
        questions.push(dialog.message());
        dialog.accept();
      });

      await answerPicker(tab, null);
      const picked = tab.waitForResponse((r) => r.request().postData()?.includes('pick_data_dir'));
      await tab.click('#change-dir');
      await picked;
      assert.deepEqual(questions, []);
      assert.equal(moves.length, 0);

      await answerPicker(tab, target);
      await tab.click('#change-dir');
      await waitForToast(tab, `数据已搬到 ${target}`, { prefix: true });
      assert.equal(questions.length, 1);
      assert.ok(questions[0].includes(target), questions[0]);
      assert.deepEqual(moves, [{ path: target }]);
      // The sheet was redrawn before the notice: it names the new folder.
      assert.equal(await tab.textContent('.set-group[data-sec="data"] .set-foot'), target);
      // The list still reads, now from the new folder.
      await tab.waitForSelector('#list-items .item');
    } finally {
      await tab.close();
      await rm(target, { recursive: true, force: true });
    }
  });

  it(
    'opens the folder picker for "back up now" without a folder, and stops when it is cancelled',
    async () => {
      const tab = await openMain();
      await openSettings(tab);
      const creates = recordCalls(tab, 'backup_create');
      const saves = recordCalls(tab, 'update_settings');
      const picks = recordCalls(tab, 'pick_backup_dir');

      await answerPicker(tab, null);
      const cancelled = tab.waitForResponse((r) =>
        r.request().postData()?.includes('pick_backup_dir'),
      );
      await tab.click('#backup-now');
      await cancelled;
      assert.equal(picks.length, 1);
      // The desktop's dialog is titled in the page's language.
      assert.equal(picks[0].title, '选择备份文件夹');
      assert.equal(saves.length, 0);

      const folder = await mkdtemp(path.join(tmpdir(), 'tekamo-e2e-backups-'));
      try {
        await answerPicker(tab, folder);
        await tab.click('#backup-now');
        // Without a vault the backup needs its own passphrase: the dialog asks for it.
        await tab.waitForSelector('#pass-mask.show');
        assert.equal(picks.length, 2);
        assert.equal(saves.at(-1).cfg.backup_dir, folder);
        assert.equal(creates.length, 0);
        assert.equal(await tab.textContent('.set-group[data-sec="backup"] .hint.path'), folder);
      } finally {
        await tab.close();
        await rm(folder, { recursive: true, force: true });
      }
    },
  );

});

describe('settings sheet of a portable copy', { timeout: 300000 }, () => {
  let portable;

  before(async () => {
    portable = await startServer({ portable: true });
  });

  after(async () => {
    await portable?.stop();
  });

  it('disables start at login and the data-folder change', async () => {
    const tab = await openMain(portable);
    await openSettings(tab);
    const autostart = tab.locator('.switch[data-toggle="autostart"]');
    assert.equal(await autostart.isDisabled(), true);
    assert.equal(await autostart.getAttribute('aria-checked'), 'false');
    assert.equal(await tab.isDisabled('#change-dir'), true);
    const rowText = await tab.textContent('.set-group[data-sec="bg"]');
    assert.ok(rowText.includes('便携模式下不能设开机自启'), rowText);
    const dataText = await tab.textContent('.set-group[data-sec="data"]');
    assert.ok(dataText.includes('便携模式：数据在程序旁边'), dataText);

    const saves = recordCalls(tab, 'update_settings');
    const picks = recordCalls(tab, 'pick_data_dir');
    await autostart.click({ force: true });
    await tab.click('#change-dir', { force: true });
    assert.equal(saves.length, 0);
    assert.equal(picks.length, 0);
    await tab.close();
  });
});

describe('settings sheet with a data folder that went missing', { timeout: 300000 }, () => {
  const MISSING = '/nonexistent/<b>gone</b> & "lost"';
  let moved;

  before(async () => {
    moved = await startServer({ appFiles: { 'location.txt': MISSING } });
  });

  after(async () => {
    await moved?.stop();
  });

  it('warns with the missing path shown as text', async () => {
    const tab = await openMain(moved);
    await openSettings(tab);
    const warn = tab.locator('.set-group[data-sec="data"] .set-foot.warn');
    assert.ok((await warn.textContent()).includes(MISSING));
    assert.equal(await warn.locator('b').count(), 0);
    assert.equal(await warn.locator('br').count(), 1);
    await tab.close();
  });
});
