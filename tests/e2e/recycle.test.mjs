// The recycle-bin sheet in Chromium against the real backend: restore, permanent deletion under
// the confirmation token, the stale-token recovery and paging.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import {
  holdCommand,
  openPage,
  recordCalls,
  startBrowser,
  startServer,
  waitForToast,
} from './harness.mjs';

let browser;

before(async () => {
  browser = await startBrowser();
});

after(async () => {
  await browser?.stop();
});

// `live` items, then `trashed` more that are deleted (ids live+1 ... live+trashed).
function seed(live, trashed) {
  const lines = [];
  for (let i = 1; i <= live + trashed; i += 1) {
    lines.push({ cmd: 'create_item', args: { content: `note number ${i}` } });
  }
  for (let id = live + 1; id <= live + trashed; id += 1) {
    lines.push({ cmd: 'delete_item', args: { id } });
  }
  return lines;
}

async function withServer(lines, run) {
  const server = await startServer({ seed: lines });
  try {
    await run(server);
  } finally {
    await server.stop();
  }
}

async function openBin(server) {
  const { tab } = await openPage(browser, server, 'index.html', { ready: true });
  const dialogs = [];
  tab.on('dialog', (dialog) => {
    dialogs.push(dialog.message());
    if (tab.declineNext) {
      tab.declineNext = false;
      dialog.dismiss();
    } else {
      dialog.accept();
    }
  });
  await tab.click('#btn-recycle');
  await tab.waitForFunction(() =>
    document.getElementById('recycle-mask').classList.contains('show'),
  );
  return { tab, dialogs };
}

async function waitForRows(tab, n) {
  await tab.waitForFunction(
    (count) => document.querySelectorAll('#recycle-body .recycle-item').length === count,
    n,
  );
}

const EMPTY_BIN_QUESTION = (n) =>
  `确定清空回收站内的全部 ${n} 条记录？\n\n彻底删除后无法恢复（底层会自动创建回滚快照）。`;

describe('recycle bin', { timeout: 300000 }, () => {
  it('empties a bin of 3 after the exact question and reports the count', async () => {
    await withServer(seed(1, 3), async (server) => {
      const { tab, dialogs } = await openBin(server);
      await waitForRows(tab, 3);
      assert.equal(await tab.textContent('#recycle-count'), '共 3 条');
      assert.equal(await tab.isVisible('#btn-purge-all'), true);

      // Declining changes nothing.
      const purges = recordCalls(tab, 'purge_deleted');
      tab.declineNext = true;
      await tab.click('#btn-purge-all');
      assert.deepEqual(dialogs, [EMPTY_BIN_QUESTION(3)]);
      assert.equal(purges.length, 0);

      await tab.click('#btn-purge-all');
      await waitForToast(tab, '已清空回收站，彻底删除 3 项条目');
      await tab.waitForSelector('#recycle-body .recycle-empty');
      assert.equal(await tab.textContent('#recycle-body .empty-title'), '回收站是空的');
      assert.equal(await tab.textContent('#recycle-count'), '共 0 条');
      assert.equal(await tab.isVisible('#btn-purge-all'), false);
      assert.equal(purges.length, 1);
      assert.equal(purges[0].ids, null);
      // The live item stays.
      assert.equal(await tab.locator('#list-items .item').count(), 1);
      await tab.close();
    });
  });

  it('reloads after a delete elsewhere made the token stale, and the retry succeeds', async () => {
    await withServer(seed(2, 3), async (server) => {
      const { tab, dialogs } = await openBin(server);
      await waitForRows(tab, 3);
      const listings = recordCalls(tab, 'list_deleted');
      // Another window deletes the second live item behind the sheet.
      await tab.evaluate(() => window.tekamo.invoke('delete_item', { id: 2 }));

      await tab.click('#btn-purge-all');
      await waitForToast(tab, '回收站已发生变化，请重新确认');
      await waitForRows(tab, 4);
      assert.equal(listings.length, 1, 'the bin was read again for a new token');
      assert.equal(await tab.textContent('#recycle-count'), '共 4 条');

      await tab.click('#btn-purge-all');
      await waitForToast(tab, '已清空回收站，彻底删除 4 项条目');
      await tab.waitForSelector('#recycle-body .recycle-empty');
      assert.deepEqual(dialogs, [EMPTY_BIN_QUESTION(3), EMPTY_BIN_QUESTION(4)]);
      await tab.close();
    });
  });

  it('restores one item to the list and deletes another for good', async () => {
    await withServer(seed(1, 2), async (server) => {
      const { tab, dialogs } = await openBin(server);
      await waitForRows(tab, 2);
      await tab.click('#recycle-body .recycle-item[data-id="2"] .recycle-restore');
      await waitForToast(tab, '已恢复');
      await waitForRows(tab, 1);
      await tab.waitForSelector('#list-items .item[data-id="2"]');

      await tab.click('#recycle-body .recycle-item[data-id="3"] .recycle-purge');
      await waitForToast(tab, '已彻底删除');
      await tab.waitForSelector('#recycle-body .recycle-empty');
      assert.deepEqual(dialogs, ['确定彻底删除该条目？此操作不可逆。']);
      await tab.close();
    });
  });

  it('pages 120 items by 50 and empties them with the token of the last page read', async () => {
    await withServer(seed(0, 120), async (server) => {
      const { tab } = await openBin(server);
      await waitForRows(tab, 50);
      assert.equal(await tab.textContent('#recycle-more'), '加载更多 (50/120)');
      await tab.click('#recycle-more');
      await waitForRows(tab, 100);
      assert.equal(await tab.textContent('#recycle-more'), '加载更多 (100/120)');
      await tab.click('#recycle-more');
      await waitForRows(tab, 120);
      assert.equal(await tab.locator('#recycle-more').count(), 0);

      await tab.click('#btn-purge-all');
      await waitForToast(tab, '已清空回收站，彻底删除 120 项条目');
      // The list reloads after the toast.
      await waitForRows(tab, 0);
      await tab.close();
    });
  });

  it('shows a title that looks like markup as text and closes when the vault locks', async () => {
    const hostile = '<img src=x onerror=alert(1)>';
    await withServer(
      [
        { cmd: 'create_item', args: { content: 'kept' } },
        { cmd: 'create_item', args: { content: 'gone' } },
        { cmd: 'update_title', args: { id: 2, title: hostile } },
        { cmd: 'delete_item', args: { id: 2 } },
      ],
      async (server) => {
        const { tab, dialogs } = await openBin(server);
        await waitForRows(tab, 1);
        assert.equal(await tab.textContent('#recycle-body .recycle-title'), hostile);
        assert.equal(await tab.locator('#recycle-body img').count(), 0);

        const lists = await holdCommand(tab, 'list_items');
        await tab.evaluate(() => window.tekamo.emit('items-changed'));
        await lists.release(await lists.call(0), {
          ok: false,
          error: { code: 'LOCKED', message_key: '已锁定，请先输入口令解锁' },
        });
        await tab.waitForFunction(() => !document.getElementById('lock').hidden);
        assert.equal(
          await tab.evaluate(() =>
            document.getElementById('recycle-mask').classList.contains('show'),
          ),
          false,
        );
        assert.deepEqual(dialogs, []);
        await tab.close();
      },
    );
  });
});
