// The main page's list against the real backend with 120 items: counts, paging by button and by
// scrolling, search replies that arrive out of order, and the empty states.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import {
  holdCommand,
  nextPaint,
  openPage,
  pauseClock,
  recordCalls,
  startServer,
  startServerAndBrowser,
} from './harness.mjs';

const ITEMS = 120;

// Item n (1..120) reads "note n odd" or "note n even", so each word finds exactly 60.
function seedItems() {
  return Array.from({ length: ITEMS }, (_, i) => ({
    cmd: 'create_item',
    args: { content: `note ${i + 1} ${(i + 1) % 2 ? 'odd' : 'even'}` },
  }));
}

const { server, browser } = await startServerAndBrowser({ seed: seedItems() });

async function openMain() {
  const { tab } = await openPage(browser, server, 'index.html', { ready: true });
  await tab.waitForSelector('#list-items .item');
  return tab;
}

function rowCount(tab) {
  return tab.locator('#list-items .item').count();
}

function listText(tab) {
  return tab.evaluate(() => ({
    count: document.getElementById('stat-count').textContent,
    more: document.getElementById('btn-load-more')?.textContent ?? null,
  }));
}

// Scrolls the list to `gap` px above its end and waits for the scroll event to reach the page.
function scrollNearEnd(tab, gap) {
  return tab.evaluate(
    (distance) =>
      new Promise((resolve) => {
        const list = document.getElementById('list');
        list.addEventListener('scroll', () => resolve(), { once: true });
        list.scrollTop = list.scrollHeight - list.clientHeight - distance;
      }),
    gap,
  );
}

describe('main list', { timeout: 300000 }, () => {
  it('pages by button and by scrolling, one page per pair of fast scrolls', async () => {
    const tab = await openMain();
    assert.equal(await rowCount(tab), 50);
    assert.deepEqual(await listText(tab), {
      count: '显示 50 / 共 120 条',
      more: '加载更多 (50/120)',
    });
    // The newest item comes first and is selected.
    assert.equal(await tab.textContent('#list-items .item.selected .title'), 'note 120 even');

    const gate = await holdCommand(tab, 'list_items');
    await scrollNearEnd(tab, 30);
    const append = await gate.call(0);
    await scrollNearEnd(tab, 0);
    await nextPaint(tab);
    assert.equal(gate.held.length, 1, 'a second scroll while a page is on its way asks again');
    assert.equal(append.args.limit, 50);
    assert.notEqual(append.args.cursor, null);
    await gate.release(append);
    await tab.waitForFunction(() => document.querySelectorAll('#list-items .item').length === 100);
    assert.deepEqual(await listText(tab), {
      count: '显示 100 / 共 120 条',
      more: '加载更多 (100/120)',
    });
    await gate.stop();

    // Clicked in the page: a pointer click can find the button under the scroll it just caused.
    await tab.$eval('#btn-load-more', (button) => button.click());
    await tab.waitForFunction(() => document.querySelectorAll('#list-items .item').length === 120);
    assert.deepEqual(await listText(tab), { count: '共 120 条', more: null });
    // Appending kept the rows already there: the first row is still the one built first.
    assert.equal(await tab.textContent('#list-items .item .title'), 'note 120 even');
    assert.equal(await tab.locator('#list-items .item .title').last().textContent(), 'note 1 odd');
    await tab.close();
  });

  it('shows only the newest search, whatever order the replies come in', async () => {
    const tab = await openMain();
    const gate = await holdCommand(tab, 'list_items');
    await tab.fill('#search', 'even');
    const older = await gate.call(0);
    await tab.fill('#search', 'odd');
    const newer = await gate.call(1);
    assert.deepEqual([older.args.query, newer.args.query], ['even', 'odd']);
    assert.ok(newer.args.generation > older.args.generation);

    await gate.release(newer);
    await tab.waitForFunction(
      () => document.getElementById('stat-count').textContent === '显示 50 / 共 60 条',
    );
    await gate.release(older);
    await nextPaint(tab);
    const titles = await tab.$$eval('#list-items .item .title', (nodes) =>
      nodes.map((node) => node.textContent),
    );
    assert.equal(titles.length, 50);
    assert.ok(
      titles.every((title) => title.endsWith(' odd')),
      titles.join(', '),
    );
    assert.equal(await tab.textContent('#stat-count'), '显示 50 / 共 60 条');
    await gate.stop();
    await tab.close();
  });

  it('sends one search per pause in typing, 80 ms after the last key', async () => {
    const tab = await openMain();
    // The page's timers run only when the test moves the clock (which is the whole browser's:
    // it flows again at the end, for the tests after this one).
    await tab.clock.install();
    await tab.clock.pauseAt(Date.now() + 60000);
    try {
      const calls = recordCalls(tab, 'list_items');
      for (const key of ['o', 'd', 'd']) {
        await tab.press('#search', key);
        await tab.clock.runFor(79);
      }
      const sent = tab.waitForRequest((request) => request.postData()?.includes('"list_items"'));
      await tab.clock.runFor(1);
      await sent;
      assert.deepEqual(
        calls.map((args) => args.query),
        ['odd'],
      );
    } finally {
      await tab.clock.resume();
      await tab.close();
    }
  });

  it('offers to create an item from a search that finds nothing', async () => {
    const tab = await openMain();
    await tab.fill('#search', 'zzqx <b>bold</b>');
    await tab.waitForSelector('.no-result');
    assert.equal(await tab.textContent('.no-result div'), '没有匹配「zzqx <b>bold</b>」');
    assert.equal(await tab.textContent('#mk'), '以「zzqx <b>bold</b>」新建一条');
    assert.equal(await tab.locator('.no-result b').count(), 0);
    assert.equal(await tab.textContent('#stat-count'), '共 0 条');
    assert.equal(await tab.isHidden('#list-slider'), true);
    await tab.close();
  });

  it('cuts a pasted search at 1000 characters, the most the backend searches for', async () => {
    const tab = await openMain();
    await tab.focus('#search');
    await tab.keyboard.insertText('q'.repeat(1500));
    assert.equal((await tab.inputValue('#search')).length, 1000);
    await tab.waitForSelector('.no-result');
    assert.equal(await tab.textContent('#stat-count'), '共 0 条');
    await tab.close();
  });

  it('ages the relative times of the rows in view without reloading the list', async () => {
    // The page's timers are the test's from the start, so the page's minute timer is too.
    const tab = await browser.context.newPage();
    await tab.clock.install();
    try {
      await tab.goto(`${server.url}/index.html`);
      await tab.waitForSelector('#list-items .item');
      await pauseClock(tab);
      const firstTime = () => tab.textContent('#list-items .item .time');
      const seeded = await firstTime();
      assert.match(seeded, /^(刚刚|\d+ 分钟前)$/);
      const reloads = recordCalls(tab, 'list_items');
      await tab.clock.runFor(60 * 60 * 1000);
      assert.equal(await firstTime(), '1 小时前');
      assert.equal(reloads.length, 0);
    } finally {
      await tab.clock.resume();
      await tab.close();
    }
  });

  it('offers every type again when a filter finds nothing', async () => {
    const tab = await openMain();
    await tab.click('.chip[data-type="wallet"]');
    await tab.waitForSelector('#mk-all');
    assert.equal(await tab.textContent('.no-result div'), '还没有钱包记录');
    assert.equal(await tab.textContent('#mk-all'), '查看全部');
    await tab.click('#mk-all');
    await tab.waitForFunction(() => document.querySelectorAll('#list-items .item').length === 50);
    assert.equal(await tab.getAttribute('.chip.active', 'data-type'), 'all');
    await tab.close();
  });
});

// Rows of every height: plain, with a note, a picture, a picture with a note. Enough of them
// that the lower ones are not drawn until scrolled near.
const PICTURES = [
  'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACAQMAAABIeJ9nAAAAA1BMVEX/ZjOVlaQAAAAADElEQVQI12NgYGAA' +
    'AAAEAAEnNCcKAAAAAElFTkSuQmCC',
  'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACAQMAAABIeJ9nAAAAA1BMVEUzZv+f8kW/AAAADElEQVQI12NgYGAA' +
    'AAAEAAEnNCcKAAAAAElFTkSuQmCC',
];
const MIXED = 40;

function seedMixedRows() {
  const lines = [];
  for (let id = 1; id <= MIXED; id += 1) {
    const picture = id === 4 || id === 6;
    lines.push(
      picture
        ? { cmd: 'save_image', args: { data: PICTURES[id === 4 ? 0 : 1] } }
        : { cmd: 'create_item', args: { content: `row ${id}` } },
    );
  }
  for (let id = 1; id <= MIXED; id += 3) {
    lines.push({ cmd: 'update_item', args: { id, patch: { note: `note of ${id}` } } });
  }
  return lines;
}

describe('main list rows', { timeout: 120000 }, () => {
  let mixedServer;

  before(async () => {
    mixedServer = await startServer({ seed: seedMixedRows() });
  });

  after(async () => {
    await mixedServer?.stop();
  });

  it('gives a row not drawn yet the height it has once drawn', async () => {
    const { tab } = await openPage(browser, mixedServer, 'index.html', { ready: true });
    const heights = await tab.evaluate(() => {
      const rows = [...document.querySelectorAll('#list-items .item')];
      // A row not drawn yet hides its own lines, not itself.
      const drawn = (row) => row.lastChild.checkVisibility({ contentVisibilityAuto: true });
      const undrawn = rows.filter((row) => !drawn(row)).length;
      const before = rows.map((row) => `${row.className} ${row.offsetHeight}`);
      // Every row drawn now; set through the CSSOM, as the pages' policy refuses a style block.
      for (const node of document.querySelectorAll('#list-items .item, #list-items .list-page')) {
        node.style.setProperty('content-visibility', 'visible', 'important');
      }
      const after = rows.map((row) => `${row.className} ${row.offsetHeight}`);
      return { undrawn, undrawnAfter: rows.filter((row) => !drawn(row)).length, before, after };
    });
    assert.ok(heights.undrawn > 10, `${heights.undrawn} rows waited to be drawn`);
    assert.equal(heights.undrawnAfter, 0);
    assert.deepEqual(heights.before, heights.after);
    for (const kind of ['has-note', 'has-thumb', 'has-note has-thumb']) {
      assert.ok(heights.after.some((row) => row.includes(kind)), kind);
    }
    await tab.close();
  });

  it('lays the highlight over the selected row once it has slid in', async () => {
    const { tab } = await openPage(browser, mixedServer, 'index.html', { ready: true });
    await tab.fill('#search', 'row');
    await tab.waitForFunction(
      () => document.getElementById('stat-count').textContent === '共 38 条',
    );
    const boxes = await tab.evaluate(async () => {
      const row = document.querySelector('#list-items .item.selected');
      const slider = document.getElementById('list-slider');
      await Promise.all([...row.getAnimations(), ...slider.getAnimations()].map((a) => a.finished));
      const box = (node) => {
        const { top, height } = node.getBoundingClientRect();
        return { top, height };
      };
      return { row: box(row), slider: box(slider) };
    });
    assert.deepEqual(boxes.slider, boxes.row);
    await tab.close();
  });
});
